// An open pairing offer lets one new device pair by presenting its token.
// An offer without expiry is also kept in pairing.json, so that it survives
// a restart; an offer with an expiry lives in memory only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vemor::session {

struct PairingOffer {
  // The bytes of the token text the device presents in Hello.
  std::vector<std::uint8_t> token;
  // 0: never expires.
  std::uint64_t expires_unix = 0;
  // The pairing-code text shown to the user.
  std::string code;
};
constexpr auto json_record(PairingOffer*) {
  return json::record("PairingOffer", json::required("token", &PairingOffer::token),
                      json::required("expires_unix", &PairingOffer::expires_unix),
                      json::required("code", &PairingOffer::code));
}

std::filesystem::path pairing_offer_path(const std::filesystem::path& state_dir);

// Keeps pairing.json in step with the open offer: written (0600) for an offer
// without expiry, removed for any other offer or none. Failures are dropped:
// the offer then lives in memory only.
void write_pairing_offer(const std::filesystem::path& state_dir, const std::optional<PairingOffer>& offer);

// The offer kept in pairing.json; nothing when there is none or it does not read.
std::optional<PairingOffer> load_pairing_offer(const std::filesystem::path& state_dir);

// Whole seconds since 1970 (0 for a clock set before it).
std::uint64_t unix_now();

// Free bytes on the volume that holds the path; nothing when unknown.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

}  // namespace vemor::session
