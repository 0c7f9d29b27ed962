#include "platform/rt/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/rt/runtime.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> slow(std::chrono::milliseconds delay, int value) {
  co_await sleep(delay);
  co_return value;
}

asio::awaitable<void> slow_void(std::chrono::milliseconds delay) { co_await sleep(delay); }

asio::awaitable<int> refuse(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  throw std::logic_error("refused");
}

// Catches the cancellation and carries on: the body's own answer is kept.
asio::awaitable<int> stubborn() {
  try {
    co_await sleep(1s);
  } catch (const std::system_error&) {
  }
  co_return 7;
}

asio::awaitable<void> limits() {
  auto start = Clock::now();
  co_await sleep(20ms);
  EXPECT_GE(Clock::now() - start, 20ms);

  auto fast = co_await timeout(1s, slow(1ms, 5));
  CO_ASSERT(fast.has_value());
  EXPECT_EQ(*fast, 5);

  start = Clock::now();
  auto late = co_await timeout(20ms, slow(10s, 5));
  CO_ASSERT(!late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(late.error().joined(), "timed out");
  EXPECT_LT(Clock::now() - start, 5s);

  EXPECT_TRUE(co_await timeout(1s, slow_void(1ms)));
  EXPECT_FALSE(co_await timeout(5ms, slow_void(10s)));

  bool rethrown = false;
  try {
    (void)co_await timeout(1s, refuse(1ms));
  } catch (const std::logic_error&) {
    rethrown = true;
  }
  EXPECT_TRUE(rethrown);

  auto kept = co_await timeout(5ms, stubborn());
  CO_ASSERT(kept.has_value());
  EXPECT_EQ(*kept, 7);
}

TEST(Time, SleepAndTimeout) {
  Runtime runtime(4);
  runtime.block_on(limits());
}

}  // namespace
}  // namespace vemor::rt
