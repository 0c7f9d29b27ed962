#include "platform/rt/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vemor::rt {

namespace detail {

struct Holds {
  std::mutex lock;
  std::condition_variable released;
  std::size_t count = 0;
};

}  // namespace detail

namespace {

// Where a context keeps the count of its holds.
struct HoldService : asio::execution_context::service {
  using key_type = HoldService;
  static inline asio::execution_context::id id;
  explicit HoldService(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {}
  const std::shared_ptr<detail::Holds> holds = std::make_shared<detail::Holds>();
};

unsigned worker_count(unsigned threads) {
  return threads == 0 ? std::max(2u, std::thread::hardware_concurrency()) : threads;
}
}  // namespace

// A single worker tells the io_context so: what that worker posts to itself
// then goes to its own queue, with no lock taken and no other worker woken.
Runtime::Runtime(unsigned threads)
    : context_(worker_count(threads) == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
      guard_(asio::make_work_guard(context_)) {
  threads = worker_count(threads);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  // Dropped here rather than in the destructor: the threads that hold the
  // runtime's objects end once the tasks that own their work are gone, and
  // they let go while every service is still there.
  context_.drop_pending();
  if (asio::has_service<HoldService>(context_)) {
    auto& holds = *asio::use_service<HoldService>(context_).holds;
    std::unique_lock held(holds.lock);
    holds.released.wait_for(held, ThreadHold::kWaitLimit, [&] { return holds.count == 0; });
  }
}

ThreadHold::ThreadHold(const asio::any_io_executor& executor)
    : holds_(asio::use_service<HoldService>(asio::query(executor, asio::execution::context)).holds) {
  std::lock_guard held(holds_->lock);
  ++holds_->count;
}

ThreadHold& ThreadHold::operator=(ThreadHold&& other) noexcept {
  if (this != &other) {
    release();
    holds_ = std::move(other.holds_);
  }
  return *this;
}

void ThreadHold::release() {
  if (!holds_) return;
  {
    std::lock_guard held(holds_->lock);
    --holds_->count;
  }
  holds_->released.notify_all();
  holds_.reset();
}

}  // namespace vemor::rt
