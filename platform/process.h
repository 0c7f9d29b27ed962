// Child processes: git, shell commands, the agent host and other outside
// programs. A child gets its argument list one by one (no shell unless the
// caller runs one), a working directory, an environment built for it, and
// each standard stream piped, /dev/null or inherited. It starts in a process
// group of its own, with default signal dispositions, an empty signal mask and
// no descriptor of the Server's but 0–2, and the parent-death signal: it
// cannot outlive the Server (platform/child_start).
//
//   process::Command git{.program = "git", .args = {"status"}, .cwd = project,
//                        .environment = process::inherited_environment()};
//   auto child = process::Child::spawn(executor, git);
//   auto out = child->take_stdout();
//   ... co_await out.read_some(buffer) ...
//   auto status = co_await child->wait();
//
// The exit is awaited through a pidfd on the runtime: no thread is parked and
// no other child is reaped. While the leader is unreaped its group id cannot be
// reused, so the group is signalled only until then. Destroying the Child
// kills the group and reaps the leader.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/error.h"

namespace vemor::process {

// What a standard stream of the child is connected to. `merge` is for the
// error output only: it goes into the same pipe (or file) as the output.
enum class Stdio { null, pipe, inherit, merge };

struct Command {
  // A path, or a bare name looked up on the PATH of `environment`.
  std::string program;
  // The arguments after argv[0] (which is `program`).
  std::vector<std::string> args;
  // Empty: the Server's own working directory.
  std::filesystem::path cwd;
  // NAME=value entries: the child's whole environment.
  std::vector<std::string> environment;
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // When the leader exits, the rest of its group gets SIGKILL before the
  // leader is reaped (background jobs of a finished shell command would
  // otherwise hold its output pipe open). Without it such jobs run on, the
  // leader left unreaped meanwhile, until they end or the Server does.
  bool kill_group_on_exit = false;
  // False: the child stays in the Server's process group and is signalled
  // alone. For a program that talks to the user on the Server's terminal: a
  // group of its own would be a background group there, stopped when it
  // reads, and Ctrl-C would not reach it.
  bool own_group = true;
};

// The Server's environment as NAME=value entries, without the identity seed
// and the Service secret, which no child may inherit.
std::vector<std::string> inherited_environment();
// Sets (replacing) or removes one variable of an environment list.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);
void remove_variable(std::vector<std::string>& environment, std::string_view name);
std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name);

// The directories of a PATH value that are searched: the absolute ones, in
// their order (an empty or relative entry would search wherever the Server
// runs, often a repository somebody else wrote).
std::vector<std::string_view> search_path(std::string_view path_value);

// A name with a slash is taken as it is; a bare name is the first executable
// regular file of that name in the directories of search_path(path_value).
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value);

struct ExitStatus {
  // Exactly one is set: the exit code, or the signal that ended the child.
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // As a shell's $? shows it: the code, or 128 + the signal number.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

class ReadPipe {
 public:
  ReadPipe();
  ReadPipe(ReadPipe&&) noexcept;
  ReadPipe& operator=(ReadPipe&&) noexcept;
  ~ReadPipe();

  bool is_open() const;
  // Up to buffer.size() bytes as soon as some are there; 0 at the end of the
  // output (the last writer closed it).
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
  // What is there now, without waiting: nothing when the pipe is empty (and
  // still open), else as read_some. Lets a reader that just handled a piece
  // take the next one without a trip through the scheduler.
  Result<std::optional<std::size_t>> try_read_some(std::span<char> buffer);
  // Waits until a read would not block (bytes there, or the end), reading
  // nothing: a wait given up (cancelled) loses no output.
  asio::awaitable<Result<void>> wait_readable();
  // Everything until the end, keeping at most `limit` bytes (the rest is
  // read and dropped, so the writer never blocks on us).
  asio::awaitable<Result<std::string>> read_all(std::size_t limit = SIZE_MAX);
  void close();
  // Asks the kernel to let the pipe hold up to `bytes` (it may give less, or
  // keep what it has when the user's pipe allowance is spent).
  void widen(std::size_t bytes);

 private:
  friend class Child;
  struct Impl;
  explicit ReadPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WritePipe {
 public:
  WritePipe();
  WritePipe(WritePipe&&) noexcept;
  WritePipe& operator=(WritePipe&&) noexcept;
  ~WritePipe();

  bool is_open() const;
  // All the bytes, or the error (a child that closed its input gives a
  // broken pipe; SIGPIPE is ignored by the process).
  asio::awaitable<Result<void>> write_all(std::string_view bytes);
  // Closing is how the child learns its input ended.
  void close();

 private:
  friend class Child;
  struct Impl;
  explicit WritePipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
struct State;
}

// Signals a child's group from anywhere (another task, a Control request)
// while its owner awaits the exit. Copies share the child.
class Killer {
 public:
  Killer() = default;
  // SIGKILL (or `signal`) to every process of the child's group (SIGKILL
  // also to what they started in sessions of its own); false when the leader
  // was reaped already (the group id may be someone else's now).
  bool kill_group(int signal = SIGKILL) const;

 private:
  friend class Child;
  explicit Killer(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State> state_;
};

class Child {
 public:
  // Starts the program. The error names the system's reason ("No such file
  // or directory (os error 2)" for a program that is not there); the caller
  // adds what it was starting.
  static Result<Child> spawn(const asio::any_io_executor& executor, const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // An unreaped child's group gets SIGKILL and the leader is reaped.
  ~Child();

  pid_t pid() const;
  // The pipes of the streams that were `pipe` (an empty pipe otherwise).
  // Each can be taken once and given to its own task.
  WritePipe take_stdin();
  ReadPipe take_stdout();
  ReadPipe take_stderr();

  Killer killer() const { return Killer(state_); }
  bool kill_group(int signal = SIGKILL) const { return killer().kill_group(signal); }

  // Whether the leader has exited. It is not reaped here, so its group id
  // still names its group for kill_group.
  bool exited() const;

  // Waits for the exit and reaps the leader; later calls give the same
  // status. A cancelled wait may be repeated.
  asio::awaitable<Result<ExitStatus>> wait();

 private:
  Child() = default;
  std::shared_ptr<detail::State> state_;
  WritePipe in_;
  ReadPipe out_;
  ReadPipe err_;
};

// SIGKILL to the group of every child still unreaped (at the Server's end).
void kill_all_groups();

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  // A stream passed `max_bytes` under kill_beyond_max.
  bool cut = false;
};

struct OutputOptions {
  // After this long the group is killed and `timed_out` set.
  std::optional<std::chrono::steady_clock::duration> limit;
  // At most this many bytes of each stream are kept: the first ones, or the
  // last ones with `keep_tail`.
  std::size_t max_bytes = SIZE_MAX;
  bool keep_tail = false;
  // A stream that passes `max_bytes` kills the group at once and sets `cut`
  // (with the first bytes kept): for output that must not run on.
  bool kill_beyond_max = false;
  // Told, once the program runs, how to end its group from elsewhere.
  std::function<void(Killer)> started;
};

// Runs a program to its end with stdin from /dev/null, collecting both
// outputs whole (the streams of `command` are overridden accordingly; a
// merged error output stays merged). The outputs end with the program: what
// a job it left behind writes after that is not waited for, and with
// kill_group_on_exit the jobs of its group are ended with it.
asio::awaitable<Result<Output>> run_output(Command command, OutputOptions options = {});

}  // namespace vemor::process
