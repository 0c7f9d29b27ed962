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
// All of them may be used from any worker thread at once. ThreadHold (below)
// is for threads of our own that hold the runtime's objects.
#pragma once

#include <chrono>
#include <future>
#include <memory>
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

  // Stops the workers and joins them; tasks still pending are dropped, and
  // then every ThreadHold on the runtime is waited for (a while at most),
  // while its services are all still there.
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

  // An io_context whose pending work can be dropped before its destructor.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  Context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

namespace detail {
struct Holds;
}

// Held by a thread of our own (not a worker) for as long as it holds objects
// bound to a runtime: a terminal's reader holds the Control stream's queue,
// and through it the connection. The runtime's end drops its pending work,
// which ends such a thread's work (a terminal's end stops its reader), and
// then waits for every hold to be let go: the last hold on a connection let
// go after the runtime's services went would reach into a timer service
// that is gone. The thread lets go of those objects before it lets go of
// the hold.
class ThreadHold {
 public:
  ThreadHold() = default;
  explicit ThreadHold(const asio::any_io_executor& executor);
  ThreadHold(ThreadHold&& other) noexcept : holds_(std::move(other.holds_)) {}
  ThreadHold& operator=(ThreadHold&& other) noexcept;
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  ~ThreadHold() { release(); }

  // Lets go early.
  void release();

  // How long a runtime's end waits for holds.
  static constexpr std::chrono::seconds kWaitLimit{10};

 private:
  std::shared_ptr<detail::Holds> holds_;
};

}  // namespace vemor::rt
