// Tasks: coroutines spawned onto the runtime's io_context.
//
//   rt::spawn(executor, serve_stream(std::move(stream)), "stream");  // fire and forget
//   auto handle = rt::spawn(executor, count_files(dir));             // awaitable<std::size_t>
//   Result<std::size_t> n = co_await handle.join();
//
//   auto work = [dir] { return git_status(dir); };
//   auto status = co_await rt::blocking(std::move(work));
//
// A task that ends by an exception is logged ("runtime: task <name> failed:
// ...") and its JoinHandle reports the failure as an Error; it never takes the
// process down. Dropping a JoinHandle detaches the task.
//
// Spawn named coroutine functions that take their arguments by value, not
// lambdas that capture (g++ 12 miscompiles some of those), and keep
// references out of coroutine parameters: the caller's frame may be gone
// before the task first runs. g++ 12 also miscompiles co_await inside the
// condition of an if or while (`while (co_await rx.changed())` crashes):
// bind the result first (`bool more = co_await rx.changed(); if (!more) ...`);
// a declaration condition (`while (auto v = co_await rx.recv())`) is fine.
//
// Name the function first, as above: g++ 12 destroys a closure passed as a
// temporary to the coroutine twice (met with a captured std::filesystem::path).
//
// rt::blocking runs a function that blocks (file scans, git, SQLite) on a pool
// of threads beside the io_context and resumes the caller on its executor with
// the function's value; an exception it throws is rethrown in the caller. The
// pool belongs to the io_context and is joined when the context shuts down, so
// blocking work should end on its own.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/error.h"
#include "platform/rt/oneshot.h"

namespace vemor::rt {

template <class T>
class JoinHandle;

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body, std::string name = "task");

// Runs `job` on the blocking pool of `context` and does not wait for it
// (blocking() below when the caller needs its result).
void post_blocking(asio::execution_context& context, std::move_only_function<void()> job);

namespace detail {

// Logs a task that ended by an exception and words the error its handle reports.
Error task_failed(std::string_view name, std::exception_ptr failure);
Error task_lost(std::string_view name);

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, typename Oneshot<Result<T>>::Sender done, std::string name) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      done.send(Result<void>());
    } else {
      done.send(Result<T>(std::in_place, co_await std::move(body)));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  done.send(std::unexpected(task_failed(name, failure)));
}

template <class R>
struct BlockingInitiation {
  template <class Handler, class F>
  void operator()(Handler handler, F work) const {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    auto& context = asio::query(guard.get_executor(), asio::execution::context);
    post_blocking(context, [handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
      std::exception_ptr failure;
      std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = guard.get_executor();
      asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        if constexpr (std::is_void_v<R>) {
          (void)result;  // an empty placeholder when there is no value
          std::move(handler)(failure);
        } else {
          std::move(handler)(failure, std::move(result));
        }
      });
      guard.reset();
    });
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // The task's value once it has ended; an error when it ended by an
  // exception or was dropped unfinished (its io_context shut down). Call once.
  asio::awaitable<Result<T>> join() { return join_in(std::move(done_), name_); }

 private:
  friend JoinHandle spawn<T>(const asio::any_io_executor&, asio::awaitable<T>, std::string);
  JoinHandle(typename Oneshot<Result<T>>::Receiver done, std::string name)
      : done_(std::move(done)), name_(std::move(name)) {}

  static asio::awaitable<Result<T>> join_in(typename Oneshot<Result<T>>::Receiver done, std::string name) {
    auto outcome = co_await done.recv();
    if (!outcome) co_return std::unexpected(detail::task_lost(name));
    co_return std::move(*outcome);
  }

  typename Oneshot<Result<T>>::Receiver done_;
  std::string name_;
};

// Starts `body` as a task on `executor`. `name` appears in the log line and
// the error of a task that fails.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body, std::string name) {
  auto [done, handle] = Oneshot<Result<T>>::make();
  asio::co_spawn(executor, detail::run_task<T>(std::move(body), std::move(done), name), asio::detached);
  return JoinHandle<T>(std::move(handle), std::move(name));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        detail::BlockingInitiation<R>{}, asio::use_awaitable, std::move(work));
  } else {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        detail::BlockingInitiation<R>{}, asio::use_awaitable, std::move(work));
    co_return std::move(*result);
  }
}

}  // namespace vemor::rt
