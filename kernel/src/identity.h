// The Server's long-lived key pair and self-signed certificate, kept as
// identity.key and identity.cert in the state directory. Clients know the
// Server by the SHA-256 fingerprint of the certificate.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::identity {

struct ServerIdentity {
  Bytes key;   // PKCS#8 DER
  Bytes cert;  // X.509 DER
  bool created = false;
};

// A fingerprint as it travels in Service messages.
using Identity = std::array<std::uint8_t, 32>;

Result<ServerIdentity> load_or_create(const std::filesystem::path& state_dir, std::string_view name);
// Writes a handed-over identity; false when either file exists already.
Result<bool> write_files(const std::filesystem::path& state_dir, ByteView key, ByteView cert);

std::string fingerprint_hex(ByteView cert);
inline std::string fingerprint_hex(const ServerIdentity& identity) { return fingerprint_hex(identity.cert); }
std::string short_hex(const Identity& identity);
Result<Identity> identity_from_slice(ByteView bytes);

// A fresh Ed25519 key pair and self-signed certificate for `name` (also what
// a test Client presents).
Result<ServerIdentity> generate(std::string_view name);

}  // namespace vemor::identity
