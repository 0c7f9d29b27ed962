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

}  // namespace
}  // namespace vemor::rt
