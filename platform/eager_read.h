// Reading a child's pipe that is usually full: what is already in the pipe is
// taken at once, without a trip through the scheduler and the wake-up of
// another thread that comes with it; every kInARow-th read in a row waits
// all the same (it goes through the scheduler even when bytes are there), so
// that a child that never stops writing does not keep its reader's thread.
//
//   EagerReads eager;
//   auto n = co_await eager.read(&pipe, buffer);   // as ReadPipe::read_some
#pragma once

#include <cstddef>
#include <span>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/rt/watch.h"

namespace vemor::process {

class EagerReads {
 public:
  static constexpr unsigned kInARow = 16;

  // As pipe->read_some(buffer).
  asio::awaitable<Result<std::size_t>> read(ReadPipe* pipe, std::span<char> buffer);

  // As read, but the output also ends (0) where the pipe is found empty once
  // `ended` has turned true (the child's exit collected), or once its
  // sending side is gone: a job the child left behind may hold the pipe open
  // long after the child, out of reach of the end of its group when it moved
  // to a session of its own. What the child wrote is in the pipe by its end.
  asio::awaitable<Result<std::size_t>> read_until(ReadPipe* pipe, std::span<char> buffer,
                                                  const rt::Watch<bool>::Receiver& ended);

 private:
  unsigned in_a_row_ = 0;  // reads that did not wait since the last that did
};

}  // namespace vemor::process
