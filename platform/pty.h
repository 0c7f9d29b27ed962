// Pseudo-terminals: a program started on a new terminal in a session of its
// own (an interactive shell for the Client, a vendor's sign-in dialog), its
// screen output read and its keyboard input written from ordinary threads,
// the window resized.
//
//   auto pty = pty::Pty::open({80, 24});
//   pty->start({.program = "/bin/bash", .arg0 = "-bash", .cwd = dir, .environment = env});
//   std::thread([pty = *pty] { while (auto n = pty.read(buffer); n && *n) ...; }).detach();
//   pty->write(as_bytes("ls\n"));
//   pty->kill_session(); pty->stop();
//
// A Pty is a shared handle: copies refer to one terminal, and the terminal's
// descriptors are closed only when the last copy goes, so a thread never reads
// or writes a descriptor that another thread has closed (and that the system
// may have given to an unrelated file meanwhile). Blocking reads and writes
// return once stop() is called. The program is reaped only when the last copy
// goes: until then its process id is its session's id and cannot be reused, so
// kill_session() reaches exactly the processes of this terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::pty {

struct WindowSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct Command {
  // The program's path (it is not looked up).
  std::string program;
  // argv[0]; empty: `program`. A login shell is started with a leading "-".
  std::string arg0;
  std::vector<std::string> args;
  // Empty: the Server's own working directory.
  std::filesystem::path cwd;
  // NAME=value entries: the program's whole environment.
  std::vector<std::string> environment;
};

namespace detail {
struct State;
}

class Pty {
 public:
  // Opens a terminal of the size.
  static Result<Pty> open(WindowSize size);

  // Starts the program on the terminal (once), in a session of its own with
  // the terminal as its controlling one, default signal dispositions, an
  // empty signal mask, no descriptor but 0–2 and the parent-death signal
  // (platform/child_start: the session cannot outlive the Server). The
  // error is the system's reason (a failed exec included).
  Result<void> start(const Command& command) const;

  pid_t pid() const;

  Result<void> resize(WindowSize size) const;

  // Blocks until output is there and reads up to buffer.size() bytes. 0 is the
  // end: the program has ended and what it wrote before is read, every holder
  // of the terminal's other side has closed it, or stop() was called.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) const;

  // Blocks until every byte is written; fails once stop() is called or the
  // terminal is gone.
  Result<void> write(ByteView bytes) const;
  // The same, but fails (timed_out) once the terminal has taken no byte for
  // `stall`: a program that stops reading its input cannot hold the writer.
  Result<void> write(ByteView bytes, std::chrono::milliseconds stall) const;

  // Blocks until the program has ended and gives its code as a shell shows
  // it (128 + the signal for a killed program). It stays unreaped.
  Result<int> wait_exit() const;
  // The same without waiting: nothing while the program runs.
  Result<std::optional<int>> try_exit() const;

  // SIGKILL to every process of the terminal's session: the program and
  // every job it started, each in its own group. Nothing once reaped.
  void kill_session() const;

  // Makes every blocked and later read() and write() return.
  void stop() const;
  // Waits until stop() was called or the time has passed; true once stopped.
  bool wait_stopped(std::chrono::milliseconds limit) const;

 private:
  explicit Pty(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  // `stall_ms` -1: no limit.
  Result<void> write_within(ByteView bytes, int stall_ms) const;
  std::shared_ptr<detail::State> state_;
};

}  // namespace vemor::pty
