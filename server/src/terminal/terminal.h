// Interactive terminals for the Client: the user's shell as a login shell on a
// pseudo-terminal, its screen output sent as it comes, its keyboard input and
// window size taken from the Client. Each terminal has two threads of its
// own: a reader that forwards the output (and holds back while the Control
// stream has much unsent) and a writer that feeds the input in order, so the
// Control handler never waits on a terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/pty.h"
#include "platform/rt/queue.h"
#include "server/src/session/outgoing.h"

namespace vemor::terminal {

// The Control stream's outgoing queue (frames, weighed in bytes).
using Outgoing = session::OutgoingSender;

inline constexpr std::size_t kReadPiece = 32'768;
// The reader holds back while more than this waits unsent on the stream.
inline constexpr std::size_t kUnsentLimit = 1 << 20;
// Input beyond this, waiting to be written, is dropped.
inline constexpr std::size_t kInputLimit = 1 << 20;

// Columns 10..1000, rows 3..500.
pty::WindowSize clamped(std::uint32_t cols, std::uint32_t rows);

class Terminal {
 public:
  // $SHELL (else /bin/sh) as a login shell in `dir` on a terminal of the
  // clamped size, TERM=xterm-256color and COLORTERM=truecolor. Its first
  // output is the directory, dim, on a line of its own; its last message is
  // TerminalExit. The error names the step ("pseudoterminál: ...",
  // "shell se nespustil: ...").
  //
  // `executor`: the runtime that `outgoing` belongs to. `after`: the end of
  // an earlier terminal of the same id, closed but perhaps still sending;
  // this one's output waits for it, so the phone never takes the old one's
  // TerminalExit for this one's.
  static Result<std::unique_ptr<Terminal>> open(const asio::any_io_executor& executor, std::uint32_t id,
                                                const std::filesystem::path& dir,
                                                Outgoing outgoing, std::uint32_t cols, std::uint32_t rows,
                                                std::shared_ptr<std::latch> after = nullptr);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Every process of the terminal's session gets SIGKILL (an interactive
  // shell puts each job in a group of its own); the terminal closes once its
  // threads have let go of it.
  ~Terminal();

  // Queues the bytes for the shell; input beyond the limit is dropped.
  void write_input(Bytes data);
  // Failures are ignored.
  void resize(std::uint32_t cols, std::uint32_t rows);
  // Counted down once the terminal has sent its last message.
  std::shared_ptr<std::latch> finished() const { return finished_; }

  struct Input;

 private:
  Terminal(pty::Pty pty, std::shared_ptr<Input> input, std::shared_ptr<std::latch> finished);

  pty::Pty pty_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<std::latch> finished_;
};

}  // namespace vemor::terminal
