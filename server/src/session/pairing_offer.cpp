#include "server/src/session/pairing_offer.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>

#include "platform/fs.h"

namespace vemor::session {

std::filesystem::path pairing_offer_path(const std::filesystem::path& state_dir) {
  return state_dir / "pairing.json";
}

void write_pairing_offer(const std::filesystem::path& state_dir, const std::optional<PairingOffer>& offer) {
  auto path = pairing_offer_path(state_dir);
  if (!offer || offer->expires_unix != 0) {
    // The removal is flushed: an offer that was used or withdrawn must not
    // come back after a power loss and pair another device with its code.
    if (::unlink(path.c_str()) == 0) (void)fs::sync_dir(state_dir);
    return;
  }
  auto text = json::to_pretty(*offer);
  if (!text) return;
  (void)fs::write_file_atomic(path, *text, {.mode = 0600});
}

std::optional<PairingOffer> load_pairing_offer(const std::filesystem::path& state_dir) {
  auto text = fs::read_file(pairing_offer_path(state_dir));
  if (!text) return std::nullopt;
  auto offer = json::from_text<PairingOffer>(*text);
  if (!offer) return std::nullopt;
  return *offer;
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace vemor::session
