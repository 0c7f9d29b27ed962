#include "platform/rt/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

asio::awaitable<void> guarded_sleep(std::shared_ptr<bool> ended) {
  struct MarkEnd {
    std::shared_ptr<bool> ended;
    ~MarkEnd() { *ended = true; }
  } mark{ended};
  co_await sleep(10s);
}

asio::awaitable<void> limits() {
  auto start = Clock::now();
  co_await sleep(20ms);
  EXPECT_GE(Clock::now() - start, 20ms);

  auto fast = co_await timeout(60s, slow(1ms, 5));
  CO_ASSERT(fast.has_value());
  EXPECT_EQ(*fast, 5);

  // A body of an hour: a timeout that waited for it would end the test by
  // the test runner's limit.
  auto late = co_await timeout(20ms, slow(std::chrono::hours(1), 5));
  CO_ASSERT(!late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(late.error().joined(), "timed out");

  EXPECT_TRUE(co_await timeout(60s, slow_void(1ms)));
  EXPECT_FALSE(co_await timeout(5ms, slow_void(std::chrono::hours(1))));

  bool rethrown = false;
  try {
    (void)co_await timeout(60s, refuse(1ms));
  } catch (const std::logic_error&) {
    rethrown = true;
  }
  EXPECT_TRUE(rethrown);

  auto kept = co_await timeout(5ms, stubborn());
  CO_ASSERT(kept.has_value());
  EXPECT_EQ(*kept, 7);
}

// The outer limit passes first: it cancels the inner timeout, whose body is
// cancelled and waited for; the inner body's locals were never left behind.
asio::awaitable<int> inner_limit(std::shared_ptr<bool> body_ended) {
  auto inner = co_await timeout(10s, guarded_sleep(body_ended));
  co_return inner ? 1 : 2;
}

asio::awaitable<void> nested() {
  auto body_ended = std::make_shared<bool>(false);
  auto outer = co_await timeout(20ms, inner_limit(body_ended));
  CO_ASSERT(!outer.has_value());
  EXPECT_EQ(outer.error().kind(), ErrorKind::timed_out);
  EXPECT_TRUE(*body_ended);  // the inner body had ended before timeout returned
}

TEST(Time, TimeoutsNest) {
  Runtime runtime(4);
  runtime.block_on(nested());
}

TEST(Time, SleepAndTimeout) {
  Runtime runtime(4);
  runtime.block_on(limits());
}

}  // namespace
}  // namespace vemor::rt
