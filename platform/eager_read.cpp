#include "platform/eager_read.h"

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

}  // namespace vemor::process
