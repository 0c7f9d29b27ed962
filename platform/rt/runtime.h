// The one async runtime of the process: an io_context run by one worker
// thread unless asked for more. Work is C++20 coroutines spawned as tasks on
// it; work that blocks runs on the blocking pool beside it (rt::blocking).
//
// The rest of the layer, one header each:
//   task.h       spawn() with a JoinHandle; blocking() for work that blocks
//   queue.h      Queue<T>, bounded or unbounded, closable from either side
//   oneshot.h    Oneshot<T>, one value from one task to another
//   broadcast.h  Broadcast<T>, every value to every subscriber, lag counted
//   watch.h      Watch<T>, the latest value for followers
//   lock.h       Mutex<T> and RwLock<T> that may be held across co_await
//   time.h       sleep(), timeout()
//   signal.h     ShutdownSignal for SIGINT, SIGTERM and SIGHUP
// All of them may be used from any worker thread at once.
#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include "platform/error.h"

namespace vemor::rt {

class Runtime {
 public:
  // One thread: a connection's packets are read, handled and answered, and
  // its streams' readers and writers resumed, where they arrived, with no
  // thread waking another at each step. That is worth more than spreading
  // the work over processors (the Server serves a handful of phones), as
  // long as nothing on it blocks: file syncs, git, SQLite and other waits go
  // to the blocking pool.
  static constexpr unsigned kDefaultThreads = 1;

  // threads == 0: one per processor, at least two.
  explicit Runtime(unsigned threads = kDefaultThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the coroutine on the workers and waits for it on the calling thread.
  // T need not be default-constructible.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(context_, deliver(std::move(body), std::move(promise)), asio::detached);
    return future.get();
  }

  // Stops the workers and joins them; tasks still pending are dropped.
  void shutdown();

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> body, std::promise<T> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(body));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace vemor::rt
