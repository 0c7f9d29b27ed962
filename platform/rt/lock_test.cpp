#include "platform/rt/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "tests/support/coro.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

struct Counter {
  int value = 0;
  int holders = 0;
  int most_holders = 0;
};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Read, suspend, write: without exclusion across co_await increments get lost.
asio::awaitable<void> increment(Mutex<Counter>* counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await counter->lock();
    guard->most_holders = std::max(guard->most_holders, ++guard->holders);
    int seen = guard->value;
    co_await yield();
    guard->value = seen + 1;
    --guard->holders;
  }
}

asio::awaitable<void> exclusion() {
  auto executor = co_await asio::this_coro::executor;
  Mutex<Counter> counter;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) tasks.push_back(spawn(executor, increment(&counter, 200)));
  for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  auto guard = counter.try_lock();
  CO_ASSERT(guard.has_value());
  EXPECT_EQ((*guard)->value, 16 * 200);
  EXPECT_EQ((*guard)->most_holders, 1);
  EXPECT_FALSE(counter.try_lock());  // held by `guard`
  guard->unlock();
  EXPECT_TRUE(counter.try_lock());
}

TEST(Mutex, ExcludesAcrossSuspension) {
  Runtime runtime(8);
  runtime.block_on(exclusion());
}

using Log = std::vector<std::string>;

asio::awaitable<void> read_for(RwLock<Log>* lock, Mutex<Log>* order, std::string name, std::chrono::milliseconds hold) {
  auto guard = co_await lock->read();
  (co_await order->lock())->push_back(name + " in");
  co_await sleep(hold);
  (co_await order->lock())->push_back(name + " out");
}

asio::awaitable<void> write_for(RwLock<Log>* lock, Mutex<Log>* order, std::string name) {
  auto guard = co_await lock->write();
  (co_await order->lock())->push_back(name + " in");
  guard->push_back(name);
  co_await sleep(5ms);
  (co_await order->lock())->push_back(name + " out");
}

asio::awaitable<void> writer_preference() {
  auto executor = co_await asio::this_coro::executor;
  RwLock<Log> lock;
  Mutex<Log> order;
  // Two readers share the lock; a writer comes and waits; a reader that comes
  // after the writer waits behind it instead of joining the first two.
  auto r1 = spawn(executor, read_for(&lock, &order, "r1", 40ms));
  auto r2 = spawn(executor, read_for(&lock, &order, "r2", 40ms));
  co_await sleep(10ms);
  auto w = spawn(executor, write_for(&lock, &order, "w"));
  co_await sleep(10ms);
  auto r3 = spawn(executor, read_for(&lock, &order, "r3", 1ms));
  for (auto* t : {&r1, &r2, &w, &r3}) EXPECT_TRUE(co_await t->join());

  auto log = *co_await order.lock();
  auto at = [&](const std::string& event) { return std::find(log.begin(), log.end(), event) - log.begin(); };
  EXPECT_LT(at("r1 in"), at("r2 out"));  // the two readers overlapped
  EXPECT_LT(at("r2 in"), at("r1 out"));
  EXPECT_GT(at("w in"), std::max(at("r1 out"), at("r2 out")));
  EXPECT_GT(at("r3 in"), at("w out"));  // the later reader did not overtake the writer
  EXPECT_EQ((co_await lock.read())->size(), 1u);
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime runtime(1);  // one thread: the tasks reach the lock in the order they were spawned
  runtime.block_on(writer_preference());
}

// A waiting writer that gives up (timeout) lets the readers queued behind it in.
asio::awaitable<void> abandoned_writer() {
  RwLock<int> lock(0);
  auto reader = co_await lock.read();
  auto executor = co_await asio::this_coro::executor;
  auto writer = spawn(executor, timeout(50ms, lock.write()));
  co_await sleep(5ms);
  auto late_reader = spawn(executor, timeout(60s, lock.read()));
  auto w = co_await writer.join();
  CO_ASSERT(w.has_value());
  EXPECT_FALSE(w->has_value());  // timed out behind the first reader
  auto r = co_await late_reader.join();
  CO_ASSERT(r.has_value());
  EXPECT_TRUE(r->has_value());  // got in alongside the first reader
  EXPECT_FALSE(lock.try_write());
}

TEST(RwLock, AbandonedWriterUnblocksReadersBehindIt) {
  Runtime runtime(1);
  runtime.block_on(abandoned_writer());
}

// Many tasks give up waiting (timeouts) while others hold the lock briefly:
// a permit is never lost (the lock is free at the end) nor doubled (no two
// holders, no lost increment).
asio::awaitable<void> impatient(Mutex<Counter>* counter, std::shared_ptr<std::atomic<int>> gave_up, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await timeout(std::chrono::microseconds(i % 40), counter->lock());
    if (!guard) {
      ++*gave_up;
      continue;
    }
    auto& held = *guard;
    held->most_holders = std::max(held->most_holders, ++held->holders);
    int seen = held->value;
    co_await yield();
    held->value = seen + 1;
    --held->holders;
  }
}

asio::awaitable<void> impatient_stress() {
  auto executor = co_await asio::this_coro::executor;
  Mutex<Counter> counter;
  auto gave_up = std::make_shared<std::atomic<int>>(0);
  constexpr int kTasks = 16, kTimes = 300;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(spawn(executor, impatient(&counter, gave_up, kTimes)));
  for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  auto guard = counter.try_lock();
  CO_ASSERT(guard.has_value());
  EXPECT_EQ((*guard)->value + gave_up->load(), kTasks * kTimes);
  EXPECT_EQ((*guard)->most_holders, 1);
  ::testing::Test::RecordProperty("gave_up", gave_up->load());
}

TEST(Mutex, StressTimeoutsNeitherLoseNorDoublePermits) {
  Runtime runtime(8);
  runtime.block_on(impatient_stress());
}

}  // namespace
}  // namespace vemor::rt
