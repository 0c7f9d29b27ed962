#include "platform/eager_read.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::process {

asio::awaitable<Result<std::size_t>> EagerReads::read(ReadPipe* pipe, std::span<char> buffer) {
  if (pipe->is_open() && in_a_row_ < kInARow) {
    auto now = pipe->try_read_some(buffer);
    if (!now) co_return fail(std::move(now.error()));
    if (*now) {
      ++in_a_row_;
      co_return **now;
    }
  }
  in_a_row_ = 0;
  auto n = co_await pipe->read_some(buffer);
  co_return n;
}

asio::awaitable<Result<std::size_t>> EagerReads::read_until(ReadPipe* pipe, std::span<char> buffer,
                                                            const rt::Watch<bool>::Receiver& ended) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Looked at before the read: an empty pipe after the end has given up
    // all the child wrote.
    bool gone = ended.get();
    if (in_a_row_ >= kInARow) {
      // Through the scheduler all the same (waiting for the pipe could last
      // as long as a job left behind holds it).
      in_a_row_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    auto now = pipe->try_read_some(buffer);
    if (!now) co_return fail(std::move(now.error()));
    if (*now) {
      ++in_a_row_;
      co_return **now;
    }
    in_a_row_ = 0;
    if (gone) co_return std::size_t{0};
    auto woken = co_await (pipe->wait_readable() || ended.changed());
    if (woken.index() == 0 && !std::get<0>(woken)) co_return fail(std::move(std::get<0>(woken).error()));
    if (woken.index() == 1 && !std::get<1>(woken)) co_return std::size_t{0};
  }
}

}  // namespace vemor::process
