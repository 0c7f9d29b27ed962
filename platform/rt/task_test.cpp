#include "platform/rt/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer(int x) {
  co_await sleep(1ms);
  co_return x * 2;
}

asio::awaitable<int> sleep_long() {
  co_await sleep(std::chrono::hours(1));
  co_return 0;
}

asio::awaitable<int> explode(std::string what) {
  co_await sleep(1ms);
  throw std::runtime_error(what);
}

asio::awaitable<void> results_and_failures() {
  auto executor = co_await asio::this_coro::executor;
  auto good = spawn(executor, answer(21), "answer");
  auto bad = spawn(executor, explode("boom"), "explode");
  spawn(executor, explode("ignored"), "detached");  // logged, swallowed, nothing else happens

  auto value = co_await good.join();
  CO_ASSERT(value.has_value());
  EXPECT_EQ(*value, 42);
  auto failure = co_await bad.join();
  CO_ASSERT(!failure.has_value());
  EXPECT_EQ(failure.error().joined(), "the task explode failed: boom");
  co_await sleep(5ms);
}

TEST(Spawn, JoinGivesTheValueOrTheFailure) {
  Runtime runtime(4);
  runtime.block_on(results_and_failures());
}

TEST(Spawn, JoinReportsATaskDroppedUnfinished) {
  // The task is still sleeping when its runtime shuts down.
  auto runtime = std::make_unique<Runtime>(2);
  auto handle = spawn(runtime->executor(), sleep_long(), "sleeper");
  Runtime other(2);
  auto joiner = spawn(other.executor(), handle.join());
  runtime.reset();
  auto outcome = other.block_on(joiner.join());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().joined(), "the task sleeper ended without a result");
}

asio::awaitable<void> offload() {
  auto io_thread = std::this_thread::get_id();
  auto other = co_await blocking([] {
    std::this_thread::sleep_for(5ms);
    return std::this_thread::get_id();
  });
  EXPECT_NE(other, io_thread);
  int ran = 0;
  co_await blocking([&ran] { ran = 1; });
  EXPECT_EQ(ran, 1);
  bool thrown = false;
  try {
    (void)co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  } catch (const std::runtime_error& e) {
    thrown = std::string(e.what()) == "disk on fire";
  }
  EXPECT_TRUE(thrown);
}

TEST(Blocking, RunsOffTheIoThreadsAndHandsBackValueOrException) {
  Runtime runtime(1);
  runtime.block_on(offload());
}

}  // namespace
}  // namespace vemor::rt
