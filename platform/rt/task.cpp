#include "platform/rt/task.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <asio/thread_pool.hpp>

#include "platform/log.h"

namespace vemor::rt::detail {

namespace {

// The threads for blocking work of one io_context. Shut down with the
// context: work under way is waited for, work not yet started is dropped
// (its callers' coroutines are destroyed with the context).
class BlockingPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context)
      : asio::execution_context::service(context),
        pool_(std::make_unique<asio::thread_pool>(std::max(4u, std::thread::hardware_concurrency()))) {}

  void post(std::move_only_function<void()> job) {
    if (pool_) asio::post(pool_->get_executor(), std::move(job));  // else shut down: dropped
  }

  // Runs twice when the runtime dropped its pending work before its end.
  void shutdown() override {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
    pool_.reset();
  }

 private:
  std::unique_ptr<asio::thread_pool> pool_;
};

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

Error task_failed(std::string_view name, std::exception_ptr failure) {
  auto what = describe(failure);
  log::get("platform::rt").error("runtime: task {} failed: {}", name, what);
  return Error(fmt::format("the task {} failed: {}", name, what));
}

Error task_lost(std::string_view name) {
  return Error(fmt::format("the task {} ended without a result", name), ErrorKind::closed);
}

}  // namespace vemor::rt::detail

namespace vemor::rt {

void post_blocking(asio::execution_context& context, std::move_only_function<void()> job) {
  asio::use_service<detail::BlockingPool>(context).post(std::move(job));
}

}  // namespace vemor::rt
