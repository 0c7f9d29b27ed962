#include "platform/rt/runtime.h"

#include <algorithm>

namespace vemor::rt {

namespace {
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
}

}  // namespace vemor::rt
