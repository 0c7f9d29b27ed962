// What every primitive shares: tasks still parked when the runtime goes away
// are dropped with it (no leak for LeakSanitizer to find, no crash), even
// though each parked task holds the very primitive it waits in.
#include "platform/rt/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/rt/broadcast.h"
#include "platform/rt/lock.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/queue.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/watch.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> recv_forever(Queue<int>::Sender own_tx, Queue<int>::Receiver rx) {
  (void)co_await rx.recv();
  ADD_FAILURE() << "the queue stays empty";
  (void)own_tx;
}

asio::awaitable<void> send_forever(Queue<int>::Sender tx, std::shared_ptr<Queue<int>::Receiver> rx) {
  (void)co_await tx.send(2);  // the queue is full and nobody receives
  ADD_FAILURE() << "the queue stays full";
  (void)rx;
}

asio::awaitable<void> lock_forever(std::shared_ptr<Mutex<int>> mutex, std::shared_ptr<Mutex<int>::Guard> held) {
  (void)co_await mutex->lock();
  ADD_FAILURE() << "the mutex stays held";
  (void)held;
}

asio::awaitable<void> write_forever(std::shared_ptr<RwLock<int>> lock, std::shared_ptr<RwLock<int>::ReadGuard> held) {
  (void)co_await lock->write();
  ADD_FAILURE() << "the reader stays";
  (void)held;
}

asio::awaitable<void> reply_forever(Oneshot<int>::Sender own_tx, Oneshot<int>::Receiver rx) {
  (void)co_await rx.recv();
  ADD_FAILURE() << "no reply comes";
  (void)own_tx;
}

asio::awaitable<void> listen_forever(Broadcast<int> own, Broadcast<int>::Receiver rx) {
  (void)co_await rx.recv();
  ADD_FAILURE() << "nothing is broadcast";
  (void)own;
}

asio::awaitable<void> follow_forever(Watch<int> own, Watch<int>::Receiver rx) {
  (void)co_await rx.changed();
  ADD_FAILURE() << "nothing changes";
  (void)own;
}

TEST(Wait, ParkedTasksAreDroppedWithTheRuntime) {
  auto runtime = std::make_unique<Runtime>(2);
  auto ex = runtime->executor();
  for (int i = 0; i < 5; ++i) {
    {
      auto [tx, rx] = Queue<int>::unbounded();
      spawn(ex, recv_forever(tx, std::move(rx)));
    }
    {
      auto [tx, rx] = Queue<int>::bounded(1);
      (void)tx.try_send(1);
      spawn(ex, send_forever(tx, std::make_shared<Queue<int>::Receiver>(std::move(rx))));
    }
    {
      auto mutex = std::make_shared<Mutex<int>>(0);
      auto held = std::make_shared<Mutex<int>::Guard>(*mutex->try_lock());
      spawn(ex, lock_forever(mutex, held));
    }
    {
      auto lock = std::make_shared<RwLock<int>>(0);
      auto held = std::make_shared<RwLock<int>::ReadGuard>(*lock->try_read());
      spawn(ex, write_forever(lock, held));
    }
    {
      auto [tx, rx] = Oneshot<int>::make();
      spawn(ex, reply_forever(std::move(tx), std::move(rx)));
    }
    {
      Broadcast<int> cast(4);
      spawn(ex, listen_forever(cast, cast.subscribe()));
    }
    {
      Watch<int> watch(0);
      spawn(ex, follow_forever(watch, watch.subscribe()));
    }
  }
  std::this_thread::sleep_for(20ms);
  runtime.reset();
}

}  // namespace
}  // namespace vemor::rt
