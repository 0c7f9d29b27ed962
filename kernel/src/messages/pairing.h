// The pairing code: what a phone reads (as text or as a QR code of the
// pairing link) to find the Server, recognise its certificate, sign in to the
// Service and present its one-time token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::messages {

// The product's web site, which opens the app with the code from the link's
// fragment.
inline constexpr std::string_view kPairingSite = "https://vemor.app";
inline constexpr std::string_view kPairingScheme = "vmpair:1:";

struct PairingCode {
  std::uint64_t version = 1;
  std::string fingerprint;      // the Server's certificate, 64 hex characters
  std::string address;          // host:port where the phone reaches the Server
  Bytes service_secret;         // the Service's shared secret; empty without one
  Bytes token;                  // the offer's one-time pairing token
  std::uint64_t expires_unix = 0;  // 0: the offer does not expire
  std::string name;             // the Server's display name
  std::string service_fingerprint;  // the Service's certificate, or empty
  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// "vmpair:1:" and the unpadded base64url of the code's body (all eight keys).
std::string build_pairing_code(const PairingCode& code);
// The site, "/p#" and the code.
std::string pairing_link(std::string_view code);
// Takes the bare code, the code with white space inside, or the whole link.
Result<PairingCode> parse_pairing_code(std::string_view text);

// The code for log lines, its secrets masked.
std::string describe(const PairingCode& code);

}  // namespace vemor::messages
