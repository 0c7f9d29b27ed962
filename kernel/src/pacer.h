// The background pacer of a Client connection: document transfers are handed
// sending times for pieces of at most 4,096 bytes at an adaptive rate, so that
// the path's queue stays short and Conversation events and Control answers
// keep their latency. The rate falls when the round-trip time grows past
// 1.25 times its minimum plus 15 ms, and rises while pieces wait and the
// round-trip time stays low.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/quic/quic.h"

namespace vemor::pacer {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kPieceSize = 4096;

struct PaceState {
  Clock::time_point next_send;  // earliest sending time of the next piece
  Clock::duration min_rtt{};    // base round-trip time
  Clock::time_point min_rtt_at;
  Clock::time_point last_update;
  double rate = 1'250'000.0;  // bytes per second
  bool limited = false;       // a piece waited for its slot since the last update
  bool start = true;          // start phase: faster growth, deeper first cut
  bool hold = false;          // the update after a cut changes nothing
};

// The rate update, done at most once per update interval (the longer of the
// round-trip time and 50 ms).
void update_rate(PaceState& state, Clock::duration rtt, Clock::time_point now);

// One per connection, shared by the connection's Documents streams.
class Pacer {
 public:
  using RttSource = std::function<std::chrono::nanoseconds()>;
  using ClockSource = std::function<Clock::time_point()>;

  // Reads the connection's smoothed round-trip time.
  static std::shared_ptr<Pacer> create(quic::Connection connection);
  // With another round-trip-time source and creation time, and the clock
  // reserve(len) reads (tests; the monotonic clock when empty).
  static std::shared_ptr<Pacer> create(RttSource rtt, Clock::time_point now, ClockSource clock = {});

  // Books a piece of `len` bytes: how long to wait before sending it.
  Clock::duration reserve(std::size_t len);
  Clock::duration reserve(std::size_t len, Clock::time_point now);

  PaceState state() const;

  Pacer(RttSource rtt, Clock::time_point now, ClockSource clock = {});

 private:
  RttSource rtt_;
  ClockSource clock_;
  mutable std::mutex mu_;
  PaceState state_;
};

// VEMOR_BACKGROUND_PACE=off, read once per process.
bool background_pacing_off();

}  // namespace vemor::pacer
