#include "platform/rt/signal.h"

#include <gtest/gtest.h>

#include <csignal>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"

namespace vemor::rt {
namespace {

asio::awaitable<void> catch_both() {
  ShutdownSignal signals(co_await asio::this_coro::executor);
  std::raise(SIGTERM);  // before the wait: kept for it
  EXPECT_EQ(co_await signals.wait(), SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(co_await signals.wait(), SIGINT);
}

TEST(ShutdownSignal, CompletesOnSigintAndSigterm) {
  Runtime runtime(2);
  runtime.block_on(catch_both());
}

// A signal ignored when the Server started (nohup ignores the hang-up, a
// script's background job the interrupt) stays ignored: the user said the
// Server is not to end of it.
asio::awaitable<void> skip_ignored(int ignored) {
  ShutdownSignal signals(co_await asio::this_coro::executor);
  struct sigaction now {};
  ::sigaction(ignored, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  std::raise(ignored);
  std::raise(SIGTERM);
  EXPECT_EQ(co_await signals.wait(), SIGTERM);
}

TEST(ShutdownSignal, LeavesASignalIgnoredAtTheStartIgnored) {
  for (int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(ignored);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(ignored, &ignore, &before);
    {
      Runtime runtime(2);
      runtime.block_on(skip_ignored(ignored));
    }
    ::sigaction(ignored, &before, nullptr);
  }
}

}  // namespace
}  // namespace vemor::rt
