#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <map>
#include <set>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/child_start.h"
#include "platform/eager_read.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/rt/watch.h"

extern char** environ;

namespace vemor::process {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Leaders of every unreaped child, so that the Server's end can kill their
// groups. A leader leaves the set before it is reaped, never after, so the
// set never names a group id that may have been given to someone else.
std::mutex registry_lock;
// What to signal for each: the group, or a child in the Server's group alone.
std::set<pid_t> registry;

// A signal to `target` (a group as -id, else one process); SIGKILL goes
// to the whole tree below it as well, what moved to a session of its own
// included. True when the target itself took the signal.
bool signal_target(pid_t target, int signal) {
  if (signal == SIGKILL) {
    child_start::kill_tree(target < 0 ? child_start::Root::group : child_start::Root::process,
                           target < 0 ? -target : target);
  }
  return ::kill(target, signal) == 0;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

// rt::timeout recognises its own cancellation by the operation_aborted
// exception; everything else is an ordinary error value.
void rethrow_if_cancelled(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

int waitid_retrying(int pidfd, siginfo_t* info, int options) {
  while (true) {
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), info, options);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

namespace detail {

struct State : std::enable_shared_from_this<State> {
  asio::any_io_executor executor;
  pid_t pid = 0;
  int pidfd = -1;
  bool kill_group_on_exit = false;
  // A child kept in the Server's group is signalled alone.
  bool own_group = true;

  pid_t target() const { return own_group ? -pid : pid; }

  std::mutex lock;
  bool reaped = false;
  std::optional<ExitStatus> status;

  // Collects the leader's exit; `info` is its exit as read without reaping.
  // Called with `lock` held. A job the leader left in its group (a git hook's
  // background job) goes on running, but not past the Server: the leader of
  // a group of its own stays unreaped until no one else is in the group, so
  // that the group's id cannot be given to anyone else and the Server's end,
  // or the watcher, still reaches the job. Whether anyone is left is looked
  // up later, for all such leaders in one pass (release_kept_leaders): a
  // look through every process at each exit would slow every git request.
  void reap_locked(const siginfo_t& info, bool may_keep = true) {
    if (kill_group_on_exit && own_group) signal_target(-pid, SIGKILL);
    reaped = true;
    status = status_of(info);
    if (may_keep && own_group && !kill_group_on_exit) {
      // Nothing waits on the runtime for it any more, and the runtime may
      // end before the job does.
      executor = asio::any_io_executor();
      keep(shared_from_this());
      return;
    }
    let_go();
  }

  // The leader leaves the registry and the watcher, then is reaped.
  void let_go() {
    {
      std::lock_guard registered(registry_lock);
      registry.erase(target());
    }
    child_start::forget(pid);
    siginfo_t reaped_info{};
    waitid_retrying(pidfd, &reaped_info, WEXITED);
  }

  static void keep(std::shared_ptr<State> state);

  ~State() {
    {
      std::lock_guard held(lock);
      if (!reaped) {
        signal_target(target(), SIGKILL);
        siginfo_t info{};
        // A killed process ends at once; waiting here is short.
        if (waitid_retrying(pidfd, &info, WEXITED | WNOWAIT) == 0) {
          kill_group_on_exit = false;
          reap_locked(info, false);
        }
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

// Leaders of groups of their own that have exited and are not yet reaped.
std::mutex kept_lock;
std::vector<std::shared_ptr<State>> kept;
// When the kept leaders were last looked at: at most once a second.
std::chrono::steady_clock::time_point kept_looked_at;
constexpr auto kKeptLookPause = std::chrono::seconds(1);

}  // namespace

void State::keep(std::shared_ptr<State> state) {
  std::lock_guard held(kept_lock);
  kept.push_back(std::move(state));
}

// Reaps the kept leaders whose groups have no one left, looking at them at
// most once a second. Their states are done with: nothing else changes them.
void release_kept_leaders() {
  std::vector<std::shared_ptr<State>> done;
  {
    std::lock_guard held(kept_lock);
    auto now = std::chrono::steady_clock::now();
    if (kept.empty() || now - kept_looked_at < kKeptLookPause) return;
    kept_looked_at = now;
    std::vector<pid_t> leaders;
    for (const auto& state : kept) leaders.push_back(state->pid);
    auto in_use = child_start::groups_with_others(leaders);
    // Unknown is not empty: a leader let go too early takes its job out of
    // the Server's reach. The next look tries again.
    if (!in_use) return;
    auto ended = std::partition(kept.begin(), kept.end(), [&](const std::shared_ptr<State>& state) {
      return std::find(in_use->begin(), in_use->end(), state->pid) != in_use->end();
    });
    done.assign(std::make_move_iterator(ended), std::make_move_iterator(kept.end()));
    kept.erase(ended, kept.end());
  }
  for (auto& state : done) state->let_go();
}

}  // namespace detail

// --- environment ---------------------------------------------------------------

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = name_of(entry);
    if (name == "VEMOR_SEED" || name == "VEMOR_SERVICE_SECRET") continue;
    out.emplace_back(entry);
  }
  return out;
}

void remove_variable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [&](const std::string& entry) { return name_of(entry) == name; });
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& existing : environment) {
    if (name_of(existing) == name) {
      existing = std::move(entry);
      return;
    }
  }
  environment.push_back(std::move(entry));
}

std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (name_of(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
    if (name_of(entry) == name) return std::string();
  }
  return std::nullopt;
}

std::vector<std::string_view> search_path(std::string_view path_value) {
  std::vector<std::string_view> dirs;
  while (true) {
    auto colon = path_value.find(':');
    auto dir = path_value.substr(0, colon);
    // An empty entry means the current directory, and a relative one a
    // folder of wherever the Server runs (often a project a stranger wrote):
    // neither is searched.
    if (dir.starts_with('/')) dirs.push_back(dir);
    if (colon == std::string_view::npos) return dirs;
    path_value.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  for (auto dir : search_path(path_value)) {
    auto candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  const char* abbrev = ::sigabbrev_np(signal.value_or(0));
  if (abbrev) return fmt::format("signal: {} (SIG{})", signal.value_or(0), abbrev);
  return fmt::format("signal: {}", signal.value_or(0));
}

// --- pipes ----------------------------------------------------------------------

struct ReadPipe::Impl {
  asio::posix::stream_descriptor descriptor;
  bool native_non_blocking = false;  // set for try_read_some
};
struct WritePipe::Impl {
  asio::posix::stream_descriptor descriptor;
};

ReadPipe::ReadPipe() = default;
ReadPipe::ReadPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadPipe::ReadPipe(ReadPipe&&) noexcept = default;
ReadPipe& ReadPipe::operator=(ReadPipe&&) noexcept = default;
ReadPipe::~ReadPipe() = default;

bool ReadPipe::is_open() const { return impl_ && impl_->descriptor.is_open(); }

void ReadPipe::close() {
  if (!impl_) return;
  std::error_code ignored;
  impl_->descriptor.close(ignored);
}

asio::awaitable<Result<std::size_t>> ReadPipe::read_some(std::span<char> buffer) {
  if (!is_open()) co_return fail("the pipe is closed", ErrorKind::closed);
  std::error_code ec;
  std::size_t n = co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  rethrow_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return n;
}

void ReadPipe::widen(std::size_t bytes) {
  if (is_open()) (void)::fcntl(impl_->descriptor.native_handle(), F_SETPIPE_SZ, static_cast<int>(bytes));
}

asio::awaitable<Result<void>> ReadPipe::wait_readable() {
  if (!is_open()) co_return fail("the pipe is closed", ErrorKind::closed);
  std::error_code ec;
  co_await impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return Result<void>();
}

Result<std::optional<std::size_t>> ReadPipe::try_read_some(std::span<char> buffer) {
  if (!is_open()) return fail("the pipe is closed", ErrorKind::closed);
  if (!impl_->native_non_blocking) {
    std::error_code ec;
    impl_->descriptor.native_non_blocking(true, ec);
    if (ec) return fail(io_error(ec));
    impl_->native_non_blocking = true;
  }
  while (true) {
    ssize_t n = ::read(impl_->descriptor.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(io_error(std::error_code(errno, std::system_category())));
  }
}

asio::awaitable<Result<std::string>> ReadPipe::read_all(std::size_t limit) {
  std::string out;
  std::vector<char> buffer(65536);
  while (true) {
    auto n = co_await read_some(buffer);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return out;
    if (out.size() < limit) out.append(buffer.data(), std::min(*n, limit - out.size()));
  }
}

WritePipe::WritePipe() = default;
WritePipe::WritePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WritePipe::WritePipe(WritePipe&&) noexcept = default;
WritePipe& WritePipe::operator=(WritePipe&&) noexcept = default;
WritePipe::~WritePipe() = default;

bool WritePipe::is_open() const { return impl_ && impl_->descriptor.is_open(); }

void WritePipe::close() {
  if (!impl_) return;
  std::error_code ignored;
  impl_->descriptor.close(ignored);
}

asio::awaitable<Result<void>> WritePipe::write_all(std::string_view bytes) {
  if (!is_open()) co_return fail("the pipe is closed", ErrorKind::closed);
  std::error_code ec;
  co_await asio::async_write(impl_->descriptor, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return Result<void>();
}

// --- the child ------------------------------------------------------------------

bool Killer::kill_group(int signal) const {
  if (!state_) return false;
  std::lock_guard held(state_->lock);
  if (state_->reaped) return false;
  return signal_target(state_->target(), signal);
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno().context("creating a pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::once_flag sigpipe_once;

}  // namespace

Result<Child> Child::spawn(const asio::any_io_executor& executor, const Command& command) {
  detail::release_kept_leaders();
  // A child that closes its input must give us EPIPE, not end the Server.
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto path_value = variable(command.environment, "PATH").value_or(std::string(kDefaultPath));
  auto program = find_program(command.program, path_value);
  if (!program) return fail(Error::from_errno(ENOENT));

  child_start::Plan plan;
  plan.program = program->string();
  plan.argv.push_back(command.program);
  plan.argv.insert(plan.argv.end(), command.args.begin(), command.args.end());
  plan.environment = command.environment;
  plan.cwd = command.cwd;
  plan.own_group = command.own_group;

  std::optional<Pipe> in, out, err;
  auto connect = [&](Stdio how, int target, std::optional<Pipe>& pipe) -> Result<void> {
    auto& stream = plan.streams[target];
    switch (how) {
      case Stdio::pipe:
        pipe = TRY(make_pipe());
        stream = {child_start::Stream::Kind::fd, target == 0 ? pipe->read.fd : pipe->write.fd};
        break;
      case Stdio::null:
        stream.kind = child_start::Stream::Kind::null;
        break;
      case Stdio::merge:
        if (target != 2) return fail("only the error output can be merged");
        stream.kind = child_start::Stream::Kind::same_as_out;
        break;
      case Stdio::inherit:
        break;
    }
    return {};
  };
  TRY(connect(command.in, 0, in));
  TRY(connect(command.out, 1, out));
  TRY(connect(command.err, 2, err));

  pid_t pid = TRY(child_start::start(plan));
  // The child's ends of the pipes are its own now.
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();

  auto state = std::make_shared<detail::State>();
  state->executor = executor;
  state->pid = pid;
  state->kill_group_on_exit = command.kill_group_on_exit;
  state->own_group = command.own_group;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd < 0) {
    int saved = errno;
    ::kill(state->target(), SIGKILL);
    child_start::forget(pid);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    state->reaped = true;
    return fail(Error::from_errno(saved).context("opening a pidfd for the child"));
  }
  {
    std::lock_guard registered(registry_lock);
    registry.insert(state->target());
  }

  Child child;
  child.state_ = std::move(state);
  if (in) child.in_ = WritePipe(std::make_unique<WritePipe::Impl>(
              WritePipe::Impl{asio::posix::stream_descriptor(executor, in->write.release())}));
  if (out) child.out_ = ReadPipe(std::make_unique<ReadPipe::Impl>(
               ReadPipe::Impl{asio::posix::stream_descriptor(executor, out->read.release())}));
  if (err) child.err_ = ReadPipe(std::make_unique<ReadPipe::Impl>(
               ReadPipe::Impl{asio::posix::stream_descriptor(executor, err->read.release())}));
  return child;
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
  // A wait still pending elsewhere keeps the state alive; the group ends now
  // all the same, and that wait reaps the leader.
  if (state_) kill_group();
}

pid_t Child::pid() const { return state_ ? state_->pid : 0; }

bool Child::exited() const {
  if (!state_) return true;
  std::lock_guard held(state_->lock);
  if (state_->reaped) return true;
  siginfo_t info{};
  return waitid_retrying(state_->pidfd, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}
WritePipe Child::take_stdin() { return std::move(in_); }
ReadPipe Child::take_stdout() { return std::move(out_); }
ReadPipe Child::take_stderr() { return std::move(err_); }

asio::awaitable<Result<ExitStatus>> Child::wait() {
  auto state = state_;
  if (!state) co_return fail("no child to wait for");
  {
    std::lock_guard held(state->lock);
    if (state->reaped && state->status) co_return *state->status;
    // Most waits come once the child's output has ended, when it has
    // usually exited already: collected at once, without a round through
    // the reactor.
    siginfo_t info{};
    if (!state->reaped && waitid_retrying(state->pidfd, &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid != 0) {
      state->reap_locked(info);
      co_return *state->status;
    }
  }
  // A description of its own: the reactor makes what it waits on
  // non-blocking, and the child's own descriptor must stay blocking for the
  // waits that end it. The pid cannot be reused before the child is reaped.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  if (fd < 0) co_return fail(Error::from_errno().context("waiting for the child"));
  asio::posix::stream_descriptor readiness(state->executor, fd);
  while (true) {
    std::error_code ec;
    co_await readiness.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_cancelled(ec);
    if (ec) co_return fail(io_error(ec).context("waiting for the child"));

    std::lock_guard held(state->lock);
    if (!state->reaped) {
      siginfo_t info{};
      // A wake-up before the child can be collected: the wait goes on.
      if (waitid_retrying(state->pidfd, &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EAGAIN) continue;
        co_return fail(Error::from_errno().context("waiting for the child"));
      }
      if (info.si_pid == 0) continue;
      state->reap_locked(info);
    }
    co_return *state->status;
  }
}

void kill_all_groups() {
  std::lock_guard registered(registry_lock);
  for (pid_t target : registry) signal_target(target, SIGKILL);
}

// --- collecting output -------------------------------------------------------------

namespace {

struct Collected {
  std::string text;
  bool cut = false;
};

// `kill`: what to end once the stream passes `limit` (kill_beyond_max).
asio::awaitable<Collected> read_to_end(ReadPipe pipe, std::size_t limit, bool tail, std::optional<Killer> kill,
                                       rt::Watch<bool>::Receiver child_ended) {
  Collected out;
  std::vector<char> buffer(65536);
  EagerReads eager;
  while (true) {
    auto n = co_await eager.read_until(&pipe, buffer, child_ended);
    if (!n || *n == 0) break;
    if (tail) {
      // The last `limit` bytes: what came before is dropped as the output grows.
      out.text.append(buffer.data(), *n);
      if (out.text.size() > limit && out.text.size() - limit >= buffer.size()) {
        out.text.erase(0, out.text.size() - limit);
      }
      continue;
    }
    if (out.text.size() + *n > limit && kill && !out.cut) {
      out.cut = true;
      kill->kill_group();
    }
    // The rest is read and dropped, so that the writer never blocks on us.
    if (out.text.size() < limit) out.text.append(buffer.data(), std::min(*n, limit - out.text.size()));
  }
  if (out.text.size() > limit) out.text.erase(0, out.text.size() - limit);
  co_return out;
}

asio::awaitable<Result<ExitStatus>> wait_for(Child* child) {
  auto status = co_await child->wait();
  co_return status;
}

}  // namespace

asio::awaitable<Result<Output>> run_output(Command command, OutputOptions options) {
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  if (command.err != Stdio::merge) command.err = Stdio::pipe;
  auto executor = co_await asio::this_coro::executor;
  auto child = Child::spawn(executor, command);
  if (!child) co_return fail(std::move(child.error()));
  if (options.started) options.started(child->killer());

  // Both outputs are read while the exit is awaited, so that neither a full
  // pipe nor a background job that keeps one open can stall the wait; they
  // end with the child (and what it left in the pipes). Each reader races its
  // pipe against that end, and the loser's cancellation must not run beside
  // it on a runtime of several threads: both keep to one strand.
  rt::Watch<bool> ended(false);
  auto readers = asio::make_strand(executor);
  std::optional<Killer> kill;
  if (options.kill_beyond_max) kill = child->killer();
  auto out_task = rt::spawn(
      readers, read_to_end(child->take_stdout(), options.max_bytes, options.keep_tail, kill, ended.subscribe()),
      "child output");
  std::optional<rt::JoinHandle<Collected>> err_task;
  if (command.err == Stdio::pipe) {
    err_task = rt::spawn(
        readers, read_to_end(child->take_stderr(), options.max_bytes, options.keep_tail, kill, ended.subscribe()),
        "child error output");
  }
  Output result;
  Result<ExitStatus> status = fail("not run");
  if (options.limit) {
    auto limited = co_await rt::timeout(*options.limit, wait_for(&*child));
    if (limited) {
      status = std::move(*limited);
    } else if (limited.error().kind() == ErrorKind::timed_out) {
      result.timed_out = true;
      child->kill_group();
      status = co_await child->wait();
    } else {
      status = fail(std::move(limited.error()));
    }
  } else {
    status = co_await child->wait();
  }
  ended.send(true);
  if (!status) {
    child->kill_group();
    co_return fail(std::move(status.error()));
  }
  result.status = *status;
  auto out = co_await out_task.join();
  if (out) {
    result.out = std::move(out->text);
    result.cut = out->cut;
  }
  if (err_task) {
    auto err = co_await err_task->join();
    if (err) {
      result.err = std::move(err->text);
      result.cut = result.cut || err->cut;
    }
  }
  co_return result;
}

}  // namespace vemor::process
