// rt::ShutdownSignal: SIGINT, SIGTERM and SIGHUP (the terminal the Server
// runs in was closed) as an event for the run loop.
//
//   rt::ShutdownSignal signals(co_await asio::this_coro::executor);  // caught from here on
//   int which = co_await signals.wait();                             // SIGINT, SIGTERM, SIGHUP
//
// From construction on, the three signals no longer end the process; one that
// arrives before wait() is called is kept and completes the next wait(). One
// that was ignored at construction (nohup) stays ignored. One wait at a time.
// Destroying the object gives the signals back their default action (ending
// the process): keep it for as long as they must be caught.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vemor::rt {

class ShutdownSignal {
 public:
  explicit ShutdownSignal(const asio::any_io_executor& executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // The number of the signal that arrived.
  asio::awaitable<int> wait() const;

 private:
  struct Impl;
  static asio::awaitable<int> wait_in(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemor::rt
