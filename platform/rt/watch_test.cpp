#include "platform/rt/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

asio::awaitable<void> latest_value() {
  Watch<std::string> published("a");
  auto rx = published.subscribe();
  EXPECT_EQ(rx.get(), "a");
  published.send("b");
  published.send("c");  // two sends before a look: one change, the newest value
  EXPECT_TRUE(co_await rx.changed());
  EXPECT_EQ(rx.get(), "c");

  auto copy = rx;  // starts from what rx had seen
  published.send("d");
  EXPECT_EQ(rx.get(), "d");  // get marks seen...
  EXPECT_TRUE(co_await copy.changed());  // ...for rx only
  EXPECT_EQ(copy.get(), "d");

  published.send("e");
  published.close();
  EXPECT_TRUE(co_await rx.changed());  // the last value is still reported
  EXPECT_EQ(rx.get(), "e");
  EXPECT_FALSE(co_await rx.changed());
  bool copy_changed = co_await copy.changed();  // "e"
  EXPECT_TRUE(copy_changed);
  copy_changed = co_await copy.changed();
  EXPECT_FALSE(copy_changed);
}

TEST(Watch, FollowersSeeTheNewestValueAndTheEnd) {
  Runtime runtime(2);
  runtime.block_on(latest_value());
}

// A follower on another thread ends up with the last value, however the
// sends and its looks interleave; the end wakes it.
asio::awaitable<void> follow(Watch<int>::Receiver rx, std::shared_ptr<std::vector<int>> seen) {
  for (;;) {
    bool more = co_await rx.changed();
    if (!more) break;
    seen->push_back(rx.get());
  }
}

asio::awaitable<void> publish(Watch<int> watch, int count) {
  for (int i = 1; i <= count; ++i) {
    watch.send(i);
    if (i % 8 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> racing() {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<std::vector<int>>> seen;
  std::vector<JoinHandle<void>> followers;
  {
    Watch<int> watch(0);
    for (int i = 0; i < 8; ++i) {
      seen.push_back(std::make_shared<std::vector<int>>());
      followers.push_back(spawn(executor, follow(watch.subscribe(), seen.back())));
    }
    spawn(executor, publish(watch, 3000));
  }
  for (auto& f : followers) EXPECT_TRUE(co_await f.join());
  for (auto& s : seen) {
    CO_ASSERT(!s->empty());
    EXPECT_EQ(s->back(), 3000);
    EXPECT_TRUE(std::is_sorted(s->begin(), s->end()));
  }
}

TEST(Watch, StressFollowersEndWithTheLastValue) {
  Runtime runtime(8);
  runtime.block_on(racing());
}

}  // namespace
}  // namespace vemor::rt
