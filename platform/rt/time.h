// Timers for tasks.
//
//   co_await rt::sleep(std::chrono::seconds(30));
//   Result<Frame> frame = co_await rt::timeout(std::chrono::seconds(5), read_frame(stream));
//   if (!frame && frame.error().kind() == ErrorKind::timed_out) ...
//
// rt::timeout runs the body as a child coroutine (on a strand of its own) and,
// when the limit passes first, cancels the operation the body is waiting in
// (asio's terminal cancellation). The body's outcome is always awaited and
// never dropped: when a value arrives together with the deadline, the value
// wins. The result is "timed out" (ErrorKind::timed_out) only when the body
// ended by that cancellation. Any other exception of the body is rethrown.
// Waits in rt primitives and asio's own timers and sockets honour the
// cancellation; a body that ignores it simply runs to its end. timeout()
// returns only once the body has ended, so the body may use the caller's
// locals. Cancelling the caller of timeout cancels the body as well, so
// timeouts nest.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/error.h"
#include "platform/rt/oneshot.h"

namespace vemor::rt {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

namespace detail {

// How a body ended: its value (monostate for void) or its exception.
template <class T>
using Outcome = std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

template <class T>
asio::awaitable<void> run_limited(asio::awaitable<T> body, typename Oneshot<Outcome<T>>::Sender done) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      done.send(Outcome<T>(std::in_place));
    } else {
      done.send(Outcome<T>(std::in_place, co_await std::move(body)));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  done.send(Outcome<T>(std::unexpect, std::move(failure)));
}

// A fresh strand over `executor`: the body of a timeout runs there, so the
// cancellation can be delivered without racing the body.
asio::any_io_executor new_strand(const asio::any_io_executor& executor);

// Emits terminal cancellation into `signal` on `strand` once `limit` has
// passed, unless destroyed first.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, const asio::any_io_executor& strand, Clock::duration limit,
           std::shared_ptr<asio::cancellation_signal> signal);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  bool expired() const;
  // Delivers the cancellation now (the caller itself was cancelled).
  void cancel_body();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

bool is_operation_aborted(std::exception_ptr failure);
Error timed_out();
Error body_lost();

}  // namespace detail

template <class T>
asio::awaitable<Result<T>> timeout(Clock::duration limit, asio::awaitable<T> body) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = detail::new_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto [done, outcome_rx] = Oneshot<detail::Outcome<T>>::make();
  asio::co_spawn(strand, detail::run_limited<T>(std::move(body), std::move(done)),
                 asio::bind_cancellation_slot(signal->slot(), asio::detached));
  detail::Deadline deadline(executor, strand, limit, signal);

  std::optional<detail::Outcome<T>> outcome;
  std::exception_ptr cancelled;
  try {
    outcome = co_await outcome_rx.recv();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // Our caller was cancelled: so is the body, and it is waited for all the
    // same, since it may use what the caller owns.
    deadline.cancel_body();
    co_await asio::this_coro::reset_cancellation_state();
    try {
      (void)co_await outcome_rx.recv();
    } catch (...) {
    }
    std::rethrow_exception(cancelled);
  }
  if (!outcome) co_return std::unexpected(detail::body_lost());
  if (!outcome->has_value()) {
    if (deadline.expired() && detail::is_operation_aborted(outcome->error())) {
      co_return std::unexpected(detail::timed_out());
    }
    std::rethrow_exception(outcome->error());
  }
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return Result<T>(std::in_place, std::move(**outcome));
  }
}

}  // namespace vemor::rt
