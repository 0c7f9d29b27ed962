#include "platform/rt/time.h"

#include <atomic>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::rt {

asio::awaitable<void> sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

asio::any_io_executor new_strand(const asio::any_io_executor& executor) { return asio::make_strand(executor); }

struct Deadline::Impl {
  Impl(const asio::any_io_executor& executor, const asio::any_io_executor& strand,
       std::shared_ptr<asio::cancellation_signal> signal)
      : timer(executor), strand(strand), signal(std::move(signal)) {}

  void emit() {
    asio::dispatch(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  asio::steady_timer timer;
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::atomic<bool> expired{false};
};

Deadline::Deadline(const asio::any_io_executor& executor, const asio::any_io_executor& strand,
                   Clock::duration limit, std::shared_ptr<asio::cancellation_signal> signal)
    : impl_(std::make_shared<Impl>(executor, strand, std::move(signal))) {
  impl_->timer.expires_after(limit);
  impl_->timer.async_wait([impl = impl_](std::error_code ec) {
    if (ec) return;  // disarmed
    impl->expired = true;
    impl->emit();
  });
}

Deadline::~Deadline() { impl_->timer.cancel(); }

bool Deadline::expired() const { return impl_->expired; }

void Deadline::cancel_body() { impl_->emit(); }

bool is_operation_aborted(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Error timed_out() { return Error("timed out", ErrorKind::timed_out); }

Error body_lost() { return Error("the operation was dropped unfinished", ErrorKind::closed); }

}  // namespace detail

}  // namespace vemor::rt
