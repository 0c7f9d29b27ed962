// A new pairing offer, as `pair` makes it on request and `start` makes it
// for a Server without Clients: the code a phone reads, its QR drawing and
// the offer the session keeps until the phone presents the token.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "server/src/control/protocol.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/cli/settings.h"

namespace vemor::control {

inline constexpr std::uint64_t kMinPairingValidity = 30;
inline constexpr std::uint64_t kMaxPairingValidity = 3600;

// The validity a `pair` request gets: 0 (no expiry) stays 0, anything else
// is held to 30..3600 seconds.
std::uint64_t granted_validity(std::uint64_t requested_s);

struct NewPairing {
  // For session::write_pairing_offer and the session's offer slot.
  session::PairingOffer offer;
  // For the command line: the code, its QR drawing, the validity (0: none).
  response::Pairing answer;
};

// The code carries the Server's fingerprint (64 hex digits), the Service
// address when the settings hold one (else the direct address), the Service
// secret and certificate fingerprint (empty without a Service), the token,
// the expiry (`now` + validity, 0 without expiry) and the display name.
// Fails only when the QR drawing cannot be made ("building the QR code").
Result<NewPairing> make_pairing(const main::Settings& settings, std::string_view server_fingerprint,
                                std::uint64_t validity_s, std::uint64_t now,
                                const std::array<std::uint8_t, 32>& token);

}  // namespace vemor::control
