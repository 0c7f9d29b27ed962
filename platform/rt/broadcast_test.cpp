#include "platform/rt/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

using IntCast = Broadcast<int>;

// What a subscriber reads until the end: values, and -n for "lagged by n".
asio::awaitable<std::vector<int>> read_all(IntCast::Receiver rx) {
  std::vector<int> got;
  for (;;) {
    auto next = co_await rx.recv();
    if (next) {
      got.push_back(*next);
    } else if (next.error().kind == BroadcastError::lagged) {
      got.push_back(-static_cast<int>(next.error().skipped));
    } else {
      co_return got;
    }
  }
}

asio::awaitable<void> lag_and_close() {
  IntCast cast(3);
  auto early = cast.subscribe();
  EXPECT_EQ(cast.send(1), 1u);
  auto late = cast.subscribe();  // sees only what comes after
  EXPECT_EQ(cast.subscriber_count(), 2u);
  for (int i = 2; i <= 7; ++i) EXPECT_EQ(cast.send(i), 2u);
  cast.close();
  EXPECT_EQ(cast.send(8), 0u);
  // early fell 7 - 3 = 4 values behind the 3 kept, late 6 - 3 = 3.
  auto from_early = co_await read_all(std::move(early));
  auto from_late = co_await read_all(std::move(late));
  EXPECT_EQ(from_early, (std::vector<int>{-4, 5, 6, 7}));
  EXPECT_EQ(from_late, (std::vector<int>{-3, 5, 6, 7}));
}

TEST(Broadcast, LaggingSubscriberLearnsHowManyItMissedAndGoesOn) {
  Runtime runtime(2);
  runtime.block_on(lag_and_close());
}

asio::awaitable<void> no_subscribers() {
  IntCast cast(2);
  EXPECT_EQ(cast.send(1), 0u);  // dropped: nobody listens
  auto rx = cast.subscribe();
  EXPECT_EQ(cast.send(2), 1u);
  {
    IntCast copy = cast;  // a second sending handle; its going does not close
  }
  EXPECT_EQ(cast.send(3), 1u);
  auto got = co_await rx.recv();
  CO_ASSERT(got.has_value());
  EXPECT_EQ(*got, 2);
}

TEST(Broadcast, ValuesWithoutSubscribersAreDropped) {
  Runtime runtime(2);
  runtime.block_on(no_subscribers());
}

// Subscribers on several threads each see every value in order while a
// sender keeps going; the last sending handle going away ends them all.
asio::awaitable<void> check_stream(IntCast::Receiver rx, int count, std::shared_ptr<std::atomic<int>> ok) {
  auto got = co_await read_all(std::move(rx));
  int expected = 0;
  for (int v : got) {
    if (v < 0) {
      expected += -v;  // a lag skips exactly the missed values
      continue;
    }
    if (v != expected) co_return;
    ++expected;
  }
  if (expected == count) ++*ok;
}

asio::awaitable<void> send_range(IntCast cast, int count) {
  for (int i = 0; i < count; ++i) {
    cast.send(i);
    if (i % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> fan_out() {
  auto executor = co_await asio::this_coro::executor;
  constexpr int kCount = 5000, kSubscribers = 12;
  auto ok = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> readers;
  {
    IntCast cast(8);
    for (int i = 0; i < kSubscribers; ++i) readers.push_back(spawn(executor, check_stream(cast.subscribe(), kCount, ok)));
    spawn(executor, send_range(cast, kCount));
  }
  for (auto& r : readers) EXPECT_TRUE(co_await r.join());
  EXPECT_EQ(ok->load(), kSubscribers);
}

TEST(Broadcast, StressManySubscribersOnManyThreads) {
  Runtime runtime(8);
  runtime.block_on(fan_out());
}

}  // namespace
}  // namespace vemor::rt
