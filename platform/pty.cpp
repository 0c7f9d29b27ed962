#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/child_start.h"

#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
#endif

namespace vemor::pty {

namespace {

// glibc 2.36 declares these without C linkage for C++; the system calls
// themselves are what is wanted.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

namespace detail {

struct State {
  std::mutex start_lock;
  int master = -1;
  int slave = -1;  // until the program starts
  int pidfd = -1;
  int wake = -1;  // an eventfd, readable once stop() was called
  pid_t pid = -1;
  std::atomic<bool> exited{false};
  std::atomic<int> drained{0};  // reads since the exit was seen

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (pid > 0) {
      child_start::kill_tree(child_start::Root::session, pid);
      child_start::forget(pid);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {master, slave, pidfd, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace detail

namespace {

// After the program's end, output still buffered is read for this many more
// reads; a job it left running could otherwise keep the reader busy forever.
constexpr int kReadsAfterExit = 16;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error os_error(std::string_view step) { return Error::from_errno().context(std::string(step)); }

struct winsize to_winsize(WindowSize size) {
  struct winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

}  // namespace

Result<Pty> Pty::open(WindowSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(os_error("opening a pseudo-terminal"));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(os_error("unlocking the pseudo-terminal"));
  }
  auto ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error("setting the window size"));
  Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return fail(os_error("opening the terminal's other side"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(os_error("creating an event descriptor"));
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error("setting the pseudo-terminal non-blocking"));
  }
  auto state = std::make_shared<detail::State>();
  state->master = master.release();
  state->slave = slave.release();
  state->wake = wake.release();
  return Pty(std::move(state));
}

Result<void> Pty::start(const Command& command) const {
  auto& s = *state_;
  std::lock_guard guard(s.start_lock);
  if (s.slave < 0) return fail("the terminal has a program already");

  child_start::Plan plan;
  plan.program = command.program;
  plan.argv.push_back(command.arg0.empty() ? command.program : command.arg0);
  plan.argv.insert(plan.argv.end(), command.args.begin(), command.args.end());
  plan.environment = command.environment;
  plan.cwd = command.cwd;
  for (auto& stream : plan.streams) stream = {child_start::Stream::Kind::fd, s.slave};
  plan.new_session = true;
  plan.controlling_terminal = s.slave;
  pid_t pid = TRY(child_start::start(plan));
  // Only the program holds the terminal's other side now: when it and its
  // jobs are gone, reading gives the end.
  ::close(s.slave);
  s.slave = -1;
  s.pid = pid;
  s.pidfd = open_pidfd(pid);
  if (s.pidfd < 0) return fail(os_error("watching the started process"));
  return {};
}

pid_t Pty::pid() const { return state_->pid; }

Result<void> Pty::resize(WindowSize size) const {
  auto ws = to_winsize(size);
  if (::ioctl(state_->master, TIOCSWINSZ, &ws) != 0) return fail(os_error("resizing the pseudo-terminal"));
  return {};
}

Result<std::size_t> Pty::read(std::span<std::uint8_t> buffer) const {
  auto& s = *state_;
  while (true) {
    struct pollfd fds[3] = {{s.wake, POLLIN, 0}, {s.master, POLLIN, 0}, {s.pidfd, POLLIN, 0}};
    bool exited = s.exited.load();
    int timeout = exited ? 0 : -1;
    int ready = ::poll(fds, exited ? 2 : 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("waiting for the pseudo-terminal"));
    }
    if (fds[0].revents != 0) return std::size_t{0};
    if (fds[1].revents != 0) {
      ssize_t n = ::read(s.master, buffer.data(), buffer.size());
      if (n > 0) {
        if (exited && s.drained.fetch_add(1) >= kReadsAfterExit) return std::size_t{0};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return std::size_t{0};
      if (errno == EINTR) continue;
      // Nothing left after the end: done; before it, wait again.
      if (errno == EAGAIN) {
        if (exited) return std::size_t{0};
        continue;
      }
      // EIO: every holder of the other side has closed it.
      if (errno == EIO) return std::size_t{0};
      return fail(os_error("reading the pseudo-terminal"));
    }
    if (exited) return std::size_t{0};  // nothing more is waiting
    if (fds[2].revents != 0) s.exited.store(true);
  }
}

Result<void> Pty::write(ByteView bytes) const { return write_within(bytes, -1); }

Result<void> Pty::write(ByteView bytes, std::chrono::milliseconds stall) const {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(stall.count(), 0, std::numeric_limits<int>::max());
  return write_within(bytes, static_cast<int>(ms));
}

Result<void> Pty::write_within(ByteView bytes, int stall_ms) const {
  auto& s = *state_;
  while (!bytes.empty()) {
    struct pollfd fds[2] = {{s.wake, POLLIN, 0}, {s.master, POLLOUT, 0}};
    int ready = ::poll(fds, 2, stall_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("waiting for the pseudo-terminal"));
    }
    if (ready == 0) {
      auto waited = stall_ms % 1000 == 0 ? fmt::format("{} s", stall_ms / 1000) : fmt::format("{} ms", stall_ms);
      return fail(fmt::format("the program took no input for {}", waited), ErrorKind::timed_out);
    }
    if (fds[0].revents != 0) return fail("the terminal was closed", ErrorKind::closed);
    if (fds[1].revents & (POLLERR | POLLNVAL)) return fail("the pseudo-terminal is gone", ErrorKind::closed);
    ssize_t n = ::write(s.master, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error("writing to the pseudo-terminal"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<int> Pty::wait_exit() const {
  auto& s = *state_;
  while (true) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(os_error("waiting for the program's end"));
    }
    s.exited.store(true);
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
  }
}

Result<std::optional<int>> Pty::try_exit() const {
  auto& s = *state_;
  while (true) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &info, WEXITED | WNOWAIT | WNOHANG) !=
        0) {
      if (errno == EINTR) continue;
      return fail(os_error("asking whether the program has ended"));
    }
    // WNOHANG leaves si_pid at 0 while the program runs.
    if (info.si_pid == 0) return std::optional<int>();
    s.exited.store(true);
    if (info.si_code == CLD_EXITED) return std::optional<int>(info.si_status);
    return std::optional<int>(128 + info.si_status);
  }
}

void Pty::kill_session() const { child_start::kill_tree(child_start::Root::session, state_->pid); }

bool Pty::wait_stopped(std::chrono::milliseconds limit) const {
  struct pollfd fd = {state_->wake, POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
  return ready > 0;
}

void Pty::stop() const {
  std::uint64_t one = 1;
  while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace vemor::pty
