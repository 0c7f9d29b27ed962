// rt::Notify: a wake-up for one waiting task that is not lost when nobody
// waits. A notify() while the waiter is busy leaves one permit behind, and the
// next wait ends at once on it; further notifies before that add nothing.
//
//   rt::Notify changed;
//   changed.notify();                                  // from any task
//   bool woken = co_await changed.wait_for(20s);       // false: the time passed
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "platform/rt/queue.h"
#include "platform/rt/time.h"

namespace vemor::rt {

class Notify {
 public:
  Notify() {
    auto [tx, rx] = Queue<Permit>::bounded(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the waiter, or leaves the one permit for the next wait.
  void notify() const { (void)tx_.try_send(Permit{}); }

  // Takes the permit, waiting for one when none is left.
  asio::awaitable<void> wait() const { return take(rx_.recv()); }

  // The same within `limit`: true when a permit was taken, false when the time
  // passed first (a permit that comes with the deadline is still taken).
  asio::awaitable<bool> wait_for(Clock::duration limit) const { return take_within(rx_.recv(), limit); }

 private:
  struct Permit {};

  // The receive holds the queue's state, so no reference outlives a caller.
  static asio::awaitable<void> take(asio::awaitable<std::optional<Permit>> receive) {
    (void)co_await std::move(receive);
  }

  static asio::awaitable<bool> take_within(asio::awaitable<std::optional<Permit>> receive, Clock::duration limit) {
    auto taken = co_await timeout(limit, std::move(receive));
    co_return taken.has_value();
  }

  Queue<Permit>::Sender tx_;
  Queue<Permit>::Receiver rx_;
};

}  // namespace vemor::rt
