// Files that hold a secret can be kept encrypted at rest under a store key.
// A sealed file starts with a header line; the reader takes plain and sealed
// files alike. No store key is set by the Server, so its files stay plain.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::at_rest {

inline constexpr std::string_view kHeader = "vemor-sealed-1\n";
using StoreKey = std::array<std::uint8_t, 32>;

// The store key for a path: set, and the path lies in its directory or below.
std::optional<StoreKey> store_key_for(const std::filesystem::path& path);
// Sets (or clears) the process-wide store key. Nothing in the Server calls it;
// it exists so the sealed form can be exercised.
void set_store_key(std::optional<std::pair<std::filesystem::path, StoreKey>> key);

Bytes seal(const StoreKey& key, ByteView plaintext);
Result<Bytes> open(const std::optional<StoreKey>& key, ByteView file);

// Writes the file whole and private (0600), sealed when a store key applies.
// With `no_replace` an existing file stays and the error's kind is
// already_exists.
Result<void> write_sealed(const std::filesystem::path& path, ByteView bytes, bool no_replace = false);
// The plaintext; a system read error unchanged, an open error as invalid data.
Result<Bytes> read_sealed(const std::filesystem::path& path);

}  // namespace vemor::at_rest
