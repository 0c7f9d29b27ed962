#include "kernel/src/pacer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vemor::pacer {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The sender may run ahead of the rate by this many bytes' worth of time.
constexpr double kBurstBytes = 128'000.0;
constexpr auto kMinInterval = 50ms;
constexpr auto kRttSlack = 15ms;
constexpr auto kMinRttLifetime = 60s;
constexpr double kMinRate = 12'500.0;
constexpr double kMaxRate = 125'000'000.0;
constexpr double kStartGrowth = 2.0, kGrowth = 1.03;
constexpr double kStartCut = 0.5, kLargestCut = 0.85, kSmallestCut = 0.4;

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(Seconds(s)); }
double in_seconds(Clock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

}  // namespace

void update_rate(PaceState& state, Clock::duration rtt, Clock::time_point now) {
  Clock::duration elapsed = std::max(now - state.last_update, Clock::duration::zero());
  if (elapsed < std::max<Clock::duration>(rtt, kMinInterval)) return;
  state.last_update = now;

  if (rtt < state.min_rtt) {
    state.min_rtt = rtt;
    state.min_rtt_at = now;
  } else if (!state.limited && now - state.min_rtt_at > kMinRttLifetime) {
    state.min_rtt = rtt;
    state.min_rtt_at = now;
  }
  Clock::duration target = seconds(in_seconds(state.min_rtt) * 1.25);
  Clock::duration threshold = target + kRttSlack;

  if (state.hold) {
    state.hold = false;
  } else if (rtt > threshold) {
    // A queue is building up on the path: cut in proportion to how far the
    // round-trip time is above the threshold.
    double ratio = in_seconds(threshold) / in_seconds(rtt);
    double factor = std::max(std::min(ratio, state.start ? kStartCut : kLargestCut), kSmallestCut);
    state.rate = std::max(state.rate * factor, kMinRate);
    state.start = false;
    state.hold = true;
  } else if (state.limited) {
    state.rate = std::min(state.rate * (state.start ? kStartGrowth : kGrowth), kMaxRate);
  }
  state.limited = false;
}

Pacer::Pacer(RttSource rtt, Clock::time_point now, ClockSource clock)
    : rtt_(std::move(rtt)), clock_(std::move(clock)) {
  state_.next_send = now;
  state_.min_rtt = rtt_();
  state_.min_rtt_at = now;
  state_.last_update = now;
}

std::shared_ptr<Pacer> Pacer::create(quic::Connection connection) {
  return create([connection] { return connection.smoothed_rtt(); }, Clock::now());
}

std::shared_ptr<Pacer> Pacer::create(RttSource rtt, Clock::time_point now, ClockSource clock) {
  return std::make_shared<Pacer>(std::move(rtt), now, std::move(clock));
}

Clock::duration Pacer::reserve(std::size_t len) { return reserve(len, clock_ ? clock_() : Clock::now()); }

Clock::duration Pacer::reserve(std::size_t len, Clock::time_point now) {
  std::lock_guard lock(mu_);
  update_rate(state_, rtt_(), now);
  Clock::duration burst = seconds(kBurstBytes / state_.rate);
  Clock::time_point earliest = now.time_since_epoch() >= burst ? now - burst : now;
  Clock::time_point slot = std::max(state_.next_send, earliest);
  state_.next_send = slot + seconds(static_cast<double>(len) / state_.rate);
  if (slot > now) {
    state_.limited = true;
    return slot - now;
  }
  return Clock::duration::zero();
}

PaceState Pacer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool background_pacing_off() {
  static const bool off = [] {
    const char* value = std::getenv("VEMOR_BACKGROUND_PACE");
    return value && std::strcmp(value, "off") == 0;
  }();
  return off;
}

}  // namespace vemor::pacer
