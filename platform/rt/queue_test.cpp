#include "platform/rt/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;
using IntQueue = Queue<int>;

asio::awaitable<std::vector<int>> drain(IntQueue::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

asio::awaitable<void> ordered_then_closed() {
  auto [tx, rx] = IntQueue::unbounded();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await tx.send(i));
  tx.close();
  EXPECT_FALSE(co_await tx.send(100));
  EXPECT_EQ(tx.try_send(101), TrySend::closed);
  auto got = co_await drain(std::move(rx));
  CO_ASSERT(got.size() == 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, KeepsOrderAndEndsAfterDrainingWhenClosed) {
  Runtime runtime(4);
  runtime.block_on(ordered_then_closed());
}

asio::awaitable<void> send_all(IntQueue::Sender tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    bool sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

asio::awaitable<void> last_sender_gone() {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = IntQueue::bounded(3);
  // Two producers; the queue ends when both are done and the original sender is gone.
  auto a = spawn(executor, send_all(tx, 0, 50));
  auto b = spawn(executor, send_all(tx, 1000, 50));
  tx = IntQueue::Sender();
  auto got = co_await drain(std::move(rx));
  EXPECT_EQ(got.size(), 100u);
  int last_a = -1, last_b = 999;
  for (int v : got) {
    int& last = v < 1000 ? last_a : last_b;
    EXPECT_EQ(v, last + 1);  // each producer's values in its order
    last = v;
  }
  EXPECT_TRUE(co_await a.join());
  EXPECT_TRUE(co_await b.join());
}

TEST(Queue, LastSenderGoneEndsTheQueue) {
  Runtime runtime(4);
  runtime.block_on(last_sender_gone());
}

asio::awaitable<void> backpressure() {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = IntQueue::bounded(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  int kept = 3;
  EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::full);
  EXPECT_EQ(rx.size(), 2u);

  // Two senders wait for room; they get in in the order they came.
  auto first = spawn(executor, send_all(tx, 3, 1));
  co_await sleep(20ms);
  auto second = spawn(executor, send_all(tx, 4, 1));
  co_await sleep(20ms);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(tx.try_send(9), TrySend::full);  // no overtaking the waiting senders

  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*co_await rx.recv());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(co_await first.join());
  EXPECT_TRUE(co_await second.join());
  EXPECT_FALSE(rx.try_recv());
}

TEST(Queue, BoundedSendWaitsForRoomInOrder) {
  Runtime runtime(1);  // one thread: the two senders surely park in the order they were spawned
  runtime.block_on(backpressure());
}

asio::awaitable<bool> send_one(IntQueue::Sender tx, int v) { co_return co_await tx.send(v); }

asio::awaitable<void> receiver_gone() {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = IntQueue::bounded(1);
  EXPECT_TRUE(co_await tx.send(1));
  auto blocked = spawn(executor, send_one(tx, 2));
  co_await sleep(20ms);
  rx = IntQueue::Receiver();  // the receiver goes away
  auto outcome = co_await blocked.join();
  CO_ASSERT(outcome);
  EXPECT_FALSE(*outcome);  // the waiting sender learns the queue is closed
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), TrySend::closed);
}

TEST(Queue, ReceiverGoneFailsSenders) {
  Runtime runtime(4);
  runtime.block_on(receiver_gone());
}

TEST(Queue, DroppedReceiverReleasesQueuedValues) {
  auto [tx, rx] = Queue<std::shared_ptr<int>>::unbounded();
  auto value = std::make_shared<int>(7);
  EXPECT_EQ(tx.try_send(value), TrySend::sent);
  EXPECT_EQ(value.use_count(), 2);
  rx = Queue<std::shared_ptr<int>>::Receiver();
  EXPECT_EQ(value.use_count(), 1);
}

asio::awaitable<void> receiver_close_keeps_queued() {
  auto [tx, rx] = IntQueue::unbounded();
  EXPECT_TRUE(co_await tx.send(1));
  rx.close();
  EXPECT_FALSE(co_await tx.send(2));
  EXPECT_EQ(*co_await rx.recv(), 1);
  EXPECT_FALSE(co_await rx.recv());
}

TEST(Queue, ReceiverCloseRefusesSendsButDrains) {
  Runtime runtime(2);
  runtime.block_on(receiver_close_keeps_queued());
}

asio::awaitable<void> send_slowly(IntQueue::Sender tx, int count) {
  for (int i = 0; i < count; ++i) {
    co_await tx.send(i);
    if (i % 2 == 0) co_await sleep(std::chrono::microseconds(i % 200));
  }
}

// A receive that times out takes nothing: a value sent afterwards is still
// there for the next receive, and none is lost when the two race.
asio::awaitable<void> timed_out_receives_lose_nothing() {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = IntQueue::unbounded();
  auto empty = co_await timeout(10ms, rx.recv());
  CO_ASSERT(!(empty));
  EXPECT_EQ(empty.error().kind(), ErrorKind::timed_out);

  constexpr int kCount = 2000;
  auto producer = spawn(executor, send_slowly(tx, kCount));
  std::vector<int> got;
  int timeouts = 0;
  while (got.size() < kCount) {
    auto next = co_await timeout(20us, rx.recv());
    if (next) {
      CO_ASSERT(*next);
      got.push_back(**next);
    } else {
      ++timeouts;
    }
  }
  for (int i = 0; i < kCount; ++i) CO_ASSERT(got[i] == i);
  EXPECT_TRUE(co_await producer.join());
  ::testing::Test::RecordProperty("timeouts", timeouts);
}

TEST(Queue, TimedOutReceiveLosesNothing) {
  Runtime runtime(4);
  runtime.block_on(timed_out_receives_lose_nothing());
}

// Many producers and consumers on many threads; every value arrives once.
asio::awaitable<void> consume(IntQueue::Receiver* rx, std::shared_ptr<std::atomic<long>> sum,
                              std::shared_ptr<std::atomic<int>> count) {
  while (auto v = co_await rx->recv()) {
    *sum += *v;
    ++*count;
  }
}

asio::awaitable<void> stress() {
  auto executor = co_await asio::this_coro::executor;
  constexpr int kProducers = 16, kPerProducer = 2000, kConsumers = 4;
  auto [tx, rx] = IntQueue::bounded(8);
  auto sum = std::make_shared<std::atomic<long>>(0);
  auto count = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> consumers;
  for (int c = 0; c < kConsumers; ++c) consumers.push_back(spawn(executor, consume(&rx, sum, count)));
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(executor, send_all(tx, p * kPerProducer, kPerProducer)));
  for (auto& p : producers) EXPECT_TRUE(co_await p.join());
  tx.close();
  for (auto& c : consumers) EXPECT_TRUE(co_await c.join());
  long n = long{kProducers} * kPerProducer;
  EXPECT_EQ(count->load(), n);
  EXPECT_EQ(sum->load(), n * (n - 1) / 2);
}

TEST(Queue, StressManyProducersAndConsumers) {
  Runtime runtime(8);
  runtime.block_on(stress());
}

std::size_t length(const std::string& s) { return s.size(); }

asio::awaitable<void> weighed() {
  auto [tx, rx] = Queue<std::string>::bounded(2, length);
  EXPECT_EQ(tx.try_send(std::string("abc")), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::string("de")), TrySend::sent);
  EXPECT_EQ(tx.queued_weight(), 5u);
  auto executor = co_await asio::this_coro::executor;
  // A sender waiting for room is weighed once its value is queued.
  auto blocked = spawn(executor, tx.send(std::string("fghi")));
  auto first = co_await rx.recv();
  EXPECT_EQ(*first, "abc");
  EXPECT_TRUE(co_await blocked.join());
  EXPECT_EQ(tx.queued_weight(), 6u);
  (void)co_await rx.recv();
  (void)co_await rx.recv();
  EXPECT_EQ(tx.queued_weight(), 0u);
  // A value handed straight to a waiting receiver is never queued.
  auto waiting = spawn(executor, rx.recv());
  co_await sleep(std::chrono::milliseconds(10));
  EXPECT_EQ(tx.try_send(std::string("xyz")), TrySend::sent);
  EXPECT_EQ(tx.queued_weight(), 0u);
  auto got = co_await waiting.join();
  EXPECT_EQ(**got, "xyz");
  auto [plain, plain_rx] = IntQueue::unbounded();
  EXPECT_EQ(plain.try_send(5), TrySend::sent);
  EXPECT_EQ(plain.queued_weight(), 0u);
}

TEST(Queue, WeighsWhatItHolds) {
  Runtime runtime(2);
  runtime.block_on(weighed());
}

}  // namespace
}  // namespace vemor::rt
