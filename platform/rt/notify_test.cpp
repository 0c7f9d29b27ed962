#include "platform/rt/notify.h"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> notify_later(std::shared_ptr<Notify> notify) {
  co_await sleep(20ms);
  notify->notify();
}

asio::awaitable<void> permits() {
  auto executor = co_await asio::this_coro::executor;
  auto notify = std::make_shared<Notify>();

  // Nothing given: the wait runs out.
  bool woken = co_await notify->wait_for(20ms);
  EXPECT_FALSE(woken);

  // Given while nobody waits: kept for the next wait, but only once.
  notify->notify();
  notify->notify();
  notify->notify();
  woken = co_await notify->wait_for(5s);
  EXPECT_TRUE(woken);
  woken = co_await notify->wait_for(20ms);
  EXPECT_FALSE(woken);

  // Given while the waiter waits: it wakes well before its limit.
  spawn(executor, notify_later(notify));
  auto before = Clock::now();
  woken = co_await notify->wait_for(10s);
  EXPECT_TRUE(woken);
  EXPECT_LT(Clock::now() - before, 5s);

  spawn(executor, notify_later(notify));
  co_await notify->wait();
  woken = co_await notify->wait_for(1ms);
  EXPECT_FALSE(woken);
}

TEST(Notify, KeepsOnePendingPermit) {
  Runtime rt(2);
  rt.block_on(permits());
}

}  // namespace
}  // namespace vemor::rt
