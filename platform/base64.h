// base64url (RFC 4648, section 5: A-Z, a-z, 0-9, "-" and "_").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace vemor::base64 {

enum class Padding { none, with };

std::string encode_url(ByteView bytes, Padding padding = Padding::none);

// Forgiving reading of unpadded text: every character must be in the alphabet
// ("=" included is refused), a final group of n characters gives n - 1 bytes,
// a single left-over character gives none, and unused bits are ignored.
std::optional<Bytes> decode_url_lenient(std::string_view text);

// Canonical unpadded text only: besides the alphabet, a length that leaves a
// single character over and unused bits that are not zero are refused.
std::optional<Bytes> decode_url_strict(std::string_view text);

}  // namespace vemor::base64
