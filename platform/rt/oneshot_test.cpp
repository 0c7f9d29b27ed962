#include "platform/rt/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;
using StringShot = Oneshot<std::string>;

asio::awaitable<void> reply_later(StringShot::Sender tx, std::string text) {
  co_await sleep(10ms);
  EXPECT_TRUE(tx.send(std::move(text)));
}

asio::awaitable<void> drop_later(StringShot::Sender tx) {
  co_await sleep(10ms);
  (void)tx;
}

asio::awaitable<void> exchanges() {
  auto executor = co_await asio::this_coro::executor;
  {  // sent before the receiver looks
    auto [tx, rx] = StringShot::make();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_FALSE(tx.send("twice"));
    EXPECT_EQ(co_await rx.recv(), "early");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // handed over once
  }
  {  // the receiver waits for it
    auto [tx, rx] = StringShot::make();
    spawn(executor, reply_later(std::move(tx), "late"));
    EXPECT_EQ(co_await rx.recv(), "late");
  }
  {  // the sender goes away unsent, while the receiver waits
    auto [tx, rx] = StringShot::make();
    spawn(executor, drop_later(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  Runtime runtime(4);
  runtime.block_on(exchanges());
}

TEST(Oneshot, SendToAGoneReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = Oneshot<std::shared_ptr<int>>::make();
  auto value = std::make_shared<int>(1);
  EXPECT_FALSE(tx.is_closed());
  rx = Oneshot<std::shared_ptr<int>>::Receiver();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);

  auto [tx2, rx2] = Oneshot<std::shared_ptr<int>>::make();
  EXPECT_TRUE(tx2.send(value));
  EXPECT_EQ(value.use_count(), 2);
  rx2 = Oneshot<std::shared_ptr<int>>::Receiver();  // a value nobody took is released with the receiver
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace vemor::rt
