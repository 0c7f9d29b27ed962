#include "platform/rt/signal.h"

#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::rt {

struct ShutdownSignal::Impl {
  explicit Impl(const asio::any_io_executor& executor) : set(executor) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      // Ignored by whoever started us (nohup, a script's background job):
      // the user asked that it not end the Server, and catching it would.
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      set.add(sig);
    }
  }
  asio::signal_set set;
};

asio::awaitable<int> ShutdownSignal::wait_in(std::shared_ptr<Impl> impl) {
  co_return co_await impl->set.async_wait(asio::use_awaitable);
}

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& executor) : impl_(std::make_shared<Impl>(executor)) {}

ShutdownSignal::~ShutdownSignal() = default;

asio::awaitable<int> ShutdownSignal::wait() const { return wait_in(impl_); }

}  // namespace vemor::rt
