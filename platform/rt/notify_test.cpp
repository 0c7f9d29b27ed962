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
  woken = co_await notify->wait_for(60s);
  EXPECT_TRUE(woken);
  woken = co_await notify->wait_for(20ms);
  EXPECT_FALSE(woken);

  // Given while the waiter waits: it wakes then, not at its limit (an hour:
  // a wait that ran to it would end the test by the test runner's limit).
  spawn(executor, notify_later(notify));
  woken = co_await notify->wait_for(std::chrono::hours(1));
  EXPECT_TRUE(woken);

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
