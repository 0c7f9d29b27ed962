#include "kernel/src/pacer.h"

#include <gtest/gtest.h>

namespace vemor::pacer {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

const Clock::time_point kStart = Clock::time_point(1000s);

std::shared_ptr<Pacer> pacer_with_rtt(std::shared_ptr<Clock::duration> rtt) {
  return Pacer::create([rtt] { return duration_cast<nanoseconds>(*rtt); }, kStart);
}

TEST(Pacer, FreshPacerSendsAtOnceThenSpacesPieces) {
  auto rtt = std::make_shared<Clock::duration>(20ms);
  auto pacer = pacer_with_rtt(rtt);
  EXPECT_EQ(pacer->reserve(kPieceSize, kStart), Clock::duration::zero());
  // 4,096 bytes at 1,250,000 B/s take 3.2768 ms.
  EXPECT_EQ(duration_cast<nanoseconds>(pacer->reserve(kPieceSize, kStart)), nanoseconds(3'276'800));
}

TEST(Pacer, IdlePacerLetsTheBurstThroughThenPaces) {
  auto rtt = std::make_shared<Clock::duration>(20ms);
  auto pacer = pacer_with_rtt(rtt);
  const auto now = kStart + 200ms;
  // The burst allowance is 128,000 bytes' worth of time (102.4 ms): 32 pieces
  // fit it, the 33rd waits for its slot.
  std::size_t free_pieces = 0;
  while (pacer->reserve(kPieceSize, now) == Clock::duration::zero()) ++free_pieces;
  EXPECT_EQ(free_pieces, 32u);
  auto a = pacer->reserve(kPieceSize, now);
  auto b = pacer->reserve(kPieceSize, now);
  EXPECT_EQ(duration_cast<nanoseconds>(b - a), nanoseconds(3'276'800));
  EXPECT_TRUE(pacer->state().limited);
}

TEST(Pacer, RateFallsWithTheRoundTripTime) {
  struct Case {
    Clock::duration sample;
    bool start;
    double rate_after;
  };
  // min_rtt 20 ms: the threshold is 25 ms + 15 ms.
  const Case cases[] = {
      {40ms, false, 1'250'000.0},       // not above the threshold
      {50ms, false, 1'250'000.0 * 0.8}, // 40/50
      {50ms, true, 1'250'000.0 * 0.5},  // the start phase cuts deeper
      {200ms, false, 1'250'000.0 * 0.4},
      {200ms, true, 1'250'000.0 * 0.4},
  };
  for (const auto& c : cases) {
    PaceState state;
    state.min_rtt = 20ms;
    state.min_rtt_at = kStart;
    state.last_update = kStart;
    state.start = c.start;
    update_rate(state, c.sample, kStart + 1s);
    EXPECT_DOUBLE_EQ(state.rate, c.rate_after) << "sample " << duration_cast<std::chrono::milliseconds>(c.sample).count()
                                               << " ms, start " << c.start;
    const bool cut = c.rate_after < 1'250'000.0;
    EXPECT_EQ(state.hold, cut);
    EXPECT_EQ(state.start, c.start && !cut);
  }
}

TEST(Pacer, RightAfterACutTheNextUpdateChangesNothing) {
  PaceState state;
  state.min_rtt = 20ms;
  state.min_rtt_at = kStart;
  state.last_update = kStart;
  update_rate(state, 200ms, kStart + 1s);
  const double cut = state.rate;
  state.limited = true;
  update_rate(state, 200ms, kStart + 2s);
  EXPECT_DOUBLE_EQ(state.rate, cut);
  EXPECT_FALSE(state.hold);
  EXPECT_FALSE(state.limited);
  update_rate(state, 200ms, kStart + 3s);
  EXPECT_DOUBLE_EQ(state.rate, cut * 0.4);
}

TEST(Pacer, StartPhaseDoublesUpToTheCeiling) {
  PaceState state;
  state.min_rtt = 20ms;
  state.last_update = kStart;
  std::vector<double> rates;
  auto now = kStart;
  for (int i = 0; i < 12; ++i) {
    state.limited = true;
    now += 50ms;
    update_rate(state, 20ms, now);
    rates.push_back(state.rate);
  }
  EXPECT_DOUBLE_EQ(rates[0], 2'500'000.0);
  EXPECT_DOUBLE_EQ(rates[1], 5'000'000.0);
  EXPECT_DOUBLE_EQ(rates[2], 10'000'000.0);
  EXPECT_DOUBLE_EQ(rates.back(), 125'000'000.0);
  // Outside the start phase growth is 3 % per update.
  state.start = false;
  state.rate = 1'000'000.0;
  state.limited = true;
  update_rate(state, 20ms, now + 50ms);
  EXPECT_DOUBLE_EQ(state.rate, 1'030'000.0);
}

TEST(Pacer, RateNeverFallsBelowItsFloor) {
  PaceState state;
  state.min_rtt = 20ms;
  state.rate = 12'500.0;
  state.start = false;
  state.last_update = kStart;
  update_rate(state, 2s, kStart + 10s);
  EXPECT_DOUBLE_EQ(state.rate, 12'500.0);
}

TEST(Pacer, UpdatesComeOncePerIntervalOfAtLeast50msAndOneRtt) {
  struct Case {
    Clock::duration rtt, too_soon, late_enough;
  };
  const Case cases[] = {{30ms, 49ms, 50ms}, {120ms, 119ms, 120ms}};
  for (const auto& c : cases) {
    PaceState state;
    state.min_rtt = c.rtt;
    state.last_update = kStart;
    state.limited = true;
    update_rate(state, c.rtt, kStart + c.too_soon);
    EXPECT_DOUBLE_EQ(state.rate, 1'250'000.0);
    EXPECT_TRUE(state.limited);
    update_rate(state, c.rtt, kStart + c.late_enough);
    EXPECT_DOUBLE_EQ(state.rate, 2'500'000.0);
  }
}

TEST(Pacer, MinimumRttIsRenewedOnlyAfterSixtySecondsWithoutWaiting) {
  PaceState state;
  state.min_rtt = 20ms;
  state.min_rtt_at = kStart;
  state.last_update = kStart;
  update_rate(state, 30ms, kStart + 60s);  // 60 s and not a nanosecond more
  EXPECT_EQ(state.min_rtt, 20ms);
  state.limited = true;
  update_rate(state, 30ms, kStart + 61s);  // pieces waited: kept
  EXPECT_EQ(state.min_rtt, 20ms);
  update_rate(state, 30ms, kStart + 62s);
  EXPECT_EQ(state.min_rtt, 30ms);
  update_rate(state, 10ms, kStart + 63s);  // a lower sample always wins
  EXPECT_EQ(state.min_rtt, 10ms);
}

TEST(Pacer, ReserveReadsTheRttOfItsSource) {
  auto rtt = std::make_shared<Clock::duration>(20ms);
  auto pacer = pacer_with_rtt(rtt);
  EXPECT_EQ(pacer->state().min_rtt, 20ms);
  *rtt = 500ms;
  pacer->reserve(kPieceSize, kStart + 1s);
  EXPECT_DOUBLE_EQ(pacer->state().rate, 1'250'000.0 * 0.4);
}

}  // namespace
}  // namespace vemor::pacer
