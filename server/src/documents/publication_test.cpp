#include "server/src/documents/publication.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vemor::documents {
namespace {

// The configuration file takes any unsigned 64-bit interval. Whatever it
// says, the next rescan has to lie ahead of the clock: a tick in the past
// would make the watch rescan the whole project without a pause.
TEST(Publication, ScanPeriodLiesAheadForEveryInterval) {
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t interval_s;
    Clock::duration at_least;
  };
  const Case cases[] = {
      {0, seconds(1)},
      {1, seconds(1)},
      {5, seconds(5)},
      {86'400, seconds(86'400)},
      // Past what the clock's nanoseconds can hold.
      {10'000'000'000, seconds(3'000'000'000)},
      {std::uint64_t{1} << 63, seconds(3'000'000'000)},
      {kMax, seconds(3'000'000'000)},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    auto period = scan_period(c.interval_s);
    EXPECT_GE(period, c.at_least) << c.interval_s;
    EXPECT_GT(now + period, now) << c.interval_s;
    // Small intervals are kept exactly.
    if (c.interval_s >= 1 && c.interval_s <= 86'400) {
      EXPECT_EQ(period, seconds(c.interval_s)) << c.interval_s;
    }
  }
}

}  // namespace
}  // namespace vemor::documents
