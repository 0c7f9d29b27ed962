#include "server/src/update/check.h"

#include <cstdlib>

#include "platform/log.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/cli/cli.h"
#include "server/src/session/shared.h"
#include "server/src/update/feed.h"

namespace vemor::update {

namespace {

log::Logger& check_logger() {
  static auto& l = log::get("server::aktualizace");
  return l;
}

}  // namespace

CheckTiming check_timing() {
  CheckTiming timing{.address = std::string(main::kReleaseFeed)};
  if (const char* feed = std::getenv("VEMOR_TEST_UPDATE_FEED"); feed && *feed) timing.address = feed;
  if (const char* value = std::getenv("VEMOR_TEST_UPDATE_PAUSE_MS")) {
    char* end = nullptr;
    unsigned long long ms = std::strtoull(value, &end, 10);
    // Only ever shorter than the day.
    if (end != value && *end == '\0' && ms > 0) {
      timing.pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(ms), timing.pause);
    }
  }
  return timing;
}

void spawn_update_check(const asio::any_io_executor& executor, const std::shared_ptr<session::SessionShared>& shared) {
  if (shared->settings->no_update_check) return;
  rt::spawn(executor, check_for_update(check_timing(), shared->new_version), "update check");
}

asio::awaitable<void> check_for_update(CheckTiming timing, rt::Watch<std::string> value) {
  while (true) {
    auto fetched = co_await fetch_release(timing.address);
    if (!fetched) {
      check_logger().debug("the version check did not get through: {}", fetched.error().joined());
    } else if (is_newer_version(own_version(), fetched->verze)) {
      // The feed's text as a log line shows texts: it cannot drive the terminal.
      check_logger().info("a newer Server is available nase={} nova={}", own_version(), text::quoted(fetched->verze));
      value.send(fetched->verze);
    } else {
      value.send(std::string());
    }
    // Counted from the end of the check.
    co_await rt::sleep(timing.pause);
  }
}

}  // namespace vemor::update
