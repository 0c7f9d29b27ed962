#include "platform/child_start.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

namespace vemor::child_start {

namespace {

// --- pieces that run in a forked copy of the Server ----------------------------
// After fork() only the calling thread exists, and any lock another thread
// held stays held: from there on only raw system calls and our own stack and
// static memory are used, never the allocator, and no libc wrapper either (a
// sanitizer's interceptor behind one may take a lock of its own).

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// "/proc/<pid>/stat" into `out` (room for 32 bytes).
void stat_path(pid_t pid, char* out) {
  const char prefix[] = "/proc/";
  int at = 0;
  for (char c : prefix) {
    if (c) out[at++] = c;
  }
  char digits[16];
  int n = 0;
  auto value = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out[at++] = digits[--n];
  for (char c : {'/', 's', 't', 'a', 't', '\0'}) out[at++] = c;
}

// What /proc/<pid>/stat tells of a live process.
struct ProcStat {
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Since boot: with the pid, names one process for good.
  unsigned long long start = 0;
};

// /proc/<pid>/stat read; the name in parentheses may hold anything, so
// fields are counted after the last ')'. False for a zombie or a process
// that is gone.
bool read_live_stat(pid_t pid, ProcStat& out) {
  char path[32];
  stat_path(pid, path);
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::syscall(SYS_read, fd, buf, sizeof buf);
  ::syscall(SYS_close, fd);
  if (n <= 0) return false;
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == ')') close = i;
  }
  if (close < 0) return false;
  // ") S ppid pgrp session ... starttime" (the 20th field after the name)
  constexpr int kStart = 20;
  unsigned long long numbers[kStart + 1] = {};
  int field = 0;
  char state = 0;
  bool in_field = false;
  for (ssize_t i = close + 1; i < n && field <= kStart; ++i) {
    char c = buf[i];
    if (c == ' ' || c == '\n') {
      in_field = false;
      continue;
    }
    if (!in_field) {
      in_field = true;
      ++field;
      if (field > kStart) break;
    }
    if (field == 1) {
      if (state == 0) state = c;
    } else if (c >= '0' && c <= '9') {
      numbers[field] = numbers[field] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (field < kStart || state == 'Z' || state == 'X') return false;
  out.ppid = static_cast<pid_t>(numbers[2]);
  out.group = static_cast<pid_t>(numbers[3]);
  out.session = static_cast<pid_t>(numbers[4]);
  out.start = numbers[kStart];
  return true;
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr int kMaxStopped = 4096;

struct Stopped {
  pid_t pid;
  unsigned long long start;
};

// Calls `each(pid)` for every process number in /proc; false when /proc
// cannot be read.
template <class F>
bool for_each_process(F each) {
  int proc = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc < 0) return false;
  alignas(8) char buffer[8192];
  while (true) {
    long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      long pid = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c && number; ++c) {
        if (*c < '0' || *c > '9') number = false;
        else pid = pid * 10 + (*c - '0');
      }
      if (number && pid > 0) each(static_cast<pid_t>(pid));
    }
  }
  ::syscall(SYS_close, proc);
  return true;
}

}  // namespace

void kill_tree(Root root, pid_t id) {
  if (id <= 0) return;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
  Stopped stopped[kMaxStopped];
  int count = 0;
  auto is_stopped = [&](pid_t pid) {
    for (int i = 0; i < count; ++i) {
      if (stopped[i].pid == pid) return true;
    }
    return false;
  };
  // Everything that belongs is stopped first: a stopped process starts
  // nothing more, and its children keep it as their parent (killed at once,
  // they would be handed to init and lost from sight). Passes go on until
  // one finds nothing new.
  for (int pass = 0; pass < 64; ++pass) {
    bool added = false;
    bool read = for_each_process([&](pid_t pid) {
      if (pid == self || is_stopped(pid)) return;
      // The pidfd is taken before the check: whatever the number names when
      // the signal goes, only the process that was checked receives it.
      int pidfd = open_pidfd(pid);
      if (pidfd < 0) return;
      ProcStat st;
      if (read_live_stat(pid, st)) {
        bool belongs = root == Root::group     ? st.group == id
                       : root == Root::session ? st.session == id
                                               : pid == id;
        if (belongs || is_stopped(st.ppid)) {
          if (count == kMaxStopped) {
            signal_pidfd(pidfd, SIGKILL);
          } else if (signal_pidfd(pidfd, SIGSTOP) == 0) {
            stopped[count++] = {pid, st.start};
            added = true;
          }
        }
      }
      ::syscall(SYS_close, pidfd);
    });
    if (!read || !added) break;
  }
  for (int i = 0; i < count; ++i) {
    int pidfd = open_pidfd(stopped[i].pid);
    if (pidfd < 0) continue;
    ProcStat st;
    if (read_live_stat(stopped[i].pid, st) && st.start == stopped[i].start) signal_pidfd(pidfd, SIGKILL);
    ::syscall(SYS_close, pidfd);
  }
}

std::optional<std::vector<pid_t>> groups_with_others(const std::vector<pid_t>& leaders) {
  std::vector<pid_t> found;
  if (leaders.empty()) return found;
  // A process whose entry could not be opened for want of a descriptor is
  // not known to be gone.
  bool unread = false;
  bool read = for_each_process([&](pid_t pid) {
    ProcStat st;
    errno = 0;
    if (!read_live_stat(pid, st)) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) unread = true;
      return;
    }
    if (st.group == pid) return;
    if (std::find(leaders.begin(), leaders.end(), st.group) == leaders.end()) return;
    if (std::find(found.begin(), found.end(), st.group) == found.end()) found.push_back(st.group);
  });
  if (!read || unread) return std::nullopt;
  return found;
}

namespace {

// --- the watcher ------------------------------------------------------------------

enum Op : std::int32_t { kGroup = 1, kSession = 2, kForget = 3 };
struct Message {
  std::int32_t op;
  std::int32_t id;
};

// The watcher's own table, in its copy of this static memory.
constexpr int kWatched = 8192;
Message watched[kWatched];
int watched_count = 0;

void note(const Message& m) {
  if (m.op == kForget) {
    for (int i = 0; i < watched_count; ++i) {
      if (watched[i].id == m.id) {
        watched[i] = watched[--watched_count];
        return;
      }
    }
    return;
  }
  // A full table leaves the rest to the parent-death signal.
  if (watched_count < kWatched) watched[watched_count++] = m;
}

// Waits, a millisecond at a time and `limit_ms` at most, until `done()`.
template <class F>
void wait_until(F done, int limit_ms) {
  for (int waited = 0; waited < limit_ms && !done(); ++waited) {
    struct timespec pause {0, 1000000};
    ::syscall(SYS_nanosleep, &pause, nullptr);
  }
}

// True while the leader of a watched group or session still lives: a
// number given to someone else since is not it.
bool leader_lives(const Message& m) {
  ProcStat st;
  if (!read_live_stat(m.id, st)) return false;
  return m.op == kGroup ? st.group == m.id : st.session == m.id;
}

[[noreturn]] void watcher_main(int fd, pid_t server) {
  // Nothing of the Server's stays open here (its output pipes least of all:
  // whoever reads them must see their end when the Server ends).
  if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
  // Outside the project, and out of the terminal's reach: Ctrl-C and a
  // closed terminal are for the Server. Every signal stays blocked (the
  // Server's handlers were copied along).
  ::syscall(SYS_chdir, "/");
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_NAME, "vemor-watch", 0, 0, 0);

  char buffer[sizeof(Message) * 64];
  std::size_t held = 0;
  while (true) {
    ssize_t n = ::syscall(SYS_read, fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t whole = held - held % sizeof(Message);
    for (std::size_t at = 0; at < whole; at += sizeof(Message)) {
      Message m;
      __builtin_memcpy(&m, buffer + at, sizeof m);
      note(m);
    }
    for (std::size_t i = whole; i < held; ++i) buffer[i - whole] = buffer[i];
    held -= whole;
  }
  // The Server is gone: whatever it started goes too. Its pipe ends before
  // its children are told (the parent-death signal) and before their groups
  // are orphaned; a group orphaned while a member of it is stopped gets
  // SIGHUP and SIGCONT from the kernel, and a member that dies of it hands
  // its children, not yet stopped, to init, out of sight. So nothing is
  // stopped until the Server is gone and the leaders have died of that
  // signal (bounded: a leader stuck in the kernel is not waited for long).
  wait_until([&] { return ::syscall(SYS_getppid) != server; }, 2000);
  wait_until(
      [&] {
        for (int i = 0; i < watched_count; ++i) {
          if (leader_lives(watched[i])) return false;
        }
        return true;
      },
      2000);
  for (int i = 0; i < watched_count; ++i) {
    kill_tree(watched[i].op == kGroup ? Root::group : Root::session, watched[i].id);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

std::mutex watcher_lock;
// The process that started the watcher: a copy made by fork() without exec
// (a test playing a Server) needs a watcher of its own.
pid_t watcher_owner = 0;
int watcher_fd = -1;

// Every signal blocked in the calling thread for the time of a fork: no
// handler of the Server's may run in the copy before it is reset.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

void start_watcher_locked() {
  pid_t self = ::getpid();
  if (watcher_owner == self) return;
  if (watcher_fd >= 0) ::close(watcher_fd);  // the copy of another process's
  watcher_fd = -1;
  watcher_owner = self;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = 0;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) watcher_main(fds[0], self);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  watcher_fd = fds[1];
}

void tell_watcher(Op op, pid_t id) {
  std::lock_guard held(watcher_lock);
  if (op != kForget) start_watcher_locked();
  if (watcher_fd < 0 || watcher_owner != ::getpid()) return;
  Message m{op, static_cast<std::int32_t>(id)};
  while (true) {
    ssize_t n = ::write(watcher_fd, &m, sizeof m);
    if (n == static_cast<ssize_t>(sizeof m)) return;
    if (n < 0 && errno == EINTR) continue;
    // The watcher is gone; the parent-death signal still holds.
    ::close(watcher_fd);
    watcher_fd = -1;
    return;
  }
}

// --- the child's set-up --------------------------------------------------------------

std::mutex limit_lock;
bool limit_raised = false;
struct rlimit started_limit {};

struct Prepared {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  Stream streams[3];
  bool new_session;
  bool own_group;
  int terminal;
  pid_t parent;
  // The watcher's pipe, where the child names its own group or session;
  // -1 for none.
  int watcher;
  bool restore_limit;
  struct rlimit limit;
};

// The child runs on memory it shares with the Server until its exec, and
// the sanitizers' bookkeeping of that memory is the Server's: nothing on the
// child's side is instrumented. ThreadSanitizer would still count the
// child's calls on the borrowed thread's stack of calls, which the exec
// leaves unbalanced: the thread build leaves out every instrumentation.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMOR_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEMOR_THREAD_SANITIZER 1
#endif
#if defined(VEMOR_THREAD_SANITIZER) && defined(__clang__)
#define VEMOR_CHILD_SIDE __attribute__((disable_sanitizer_instrumentation))
#elif defined(VEMOR_THREAD_SANITIZER)
#define VEMOR_CHILD_SIDE __attribute__((no_sanitize("thread")))
#else
#define VEMOR_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))
#endif

[[noreturn]] VEMOR_CHILD_SIDE void exit_child(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] VEMOR_CHILD_SIDE void report_and_exit(int* error_out, int err) {
  *error_out = err;
  exit_child(127);
}

// The kernel's form of sigaction, for SIG_DFL.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

VEMOR_CHILD_SIDE long sys_ok(long rc, int* error_out) {
  if (rc < 0) report_and_exit(error_out, errno);
  return rc;
}

[[noreturn]] VEMOR_CHILD_SIDE void run_child(const Prepared& p, int* error_out) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction action{};  // SIG_DFL
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
  }
  if (p.new_session) {
    sys_ok(::syscall(SYS_setsid), error_out);
    if (p.terminal >= 0) sys_ok(::syscall(SYS_ioctl, p.terminal, TIOCSCTTY, 0), error_out);
  } else if (p.own_group) {
    sys_ok(::syscall(SYS_setpgid, 0, 0), error_out);
  }
  sys_ok(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), error_out);
  // The Server may have ended before the signal was asked for: then nobody
  // sends it, and the child must not run on.
  if (::syscall(SYS_getppid) != p.parent) exit_child(127);
  // The child names its group or session to the watcher itself, before it
  // runs anything: told by the Server once the start returned, a child that
  // starts programs at once could see the Server end first, and what it
  // started would outlive it. Signals are blocked here, so a watcher already
  // gone leaves a SIGPIPE pending: it is taken back before the exec.
  if (p.watcher >= 0) {
    Message m{p.new_session ? kSession : kGroup, static_cast<std::int32_t>(::syscall(SYS_getpid))};
    if (::syscall(SYS_write, p.watcher, &m, sizeof m) < 0 && errno == EPIPE) {
      unsigned long pipe_signal = 1UL << (SIGPIPE - 1);
      struct timespec now {};
      ::syscall(SYS_rt_sigtimedwait, &pipe_signal, nullptr, &now, sizeof pipe_signal);
    }
  }
  if (p.restore_limit) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &p.limit, nullptr);

  // A descriptor to be duplicated that sits where a stream goes could be
  // replaced before its turn: such ones move up first.
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = p.streams[target].fd;
    if (p.streams[target].kind == Stream::Kind::fd && sources[target] < 3 && sources[target] != target) {
      sources[target] = static_cast<int>(sys_ok(::syscall(SYS_fcntl, sources[target], F_DUPFD_CLOEXEC, 3), error_out));
    }
  }
  for (int target = 0; target < 3; ++target) {
    switch (p.streams[target].kind) {
      case Stream::Kind::inherit:
        break;
      case Stream::Kind::null: {
        int fd = static_cast<int>(
            sys_ok(::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY), error_out));
        if (fd != target) {
          sys_ok(::syscall(SYS_dup2, fd, target), error_out);
          ::syscall(SYS_close, fd);
        }
        break;
      }
      case Stream::Kind::fd:
        if (sources[target] == target) {
          sys_ok(::syscall(SYS_fcntl, target, F_SETFD, 0), error_out);
        } else {
          sys_ok(::syscall(SYS_dup2, sources[target], target), error_out);
        }
        break;
      case Stream::Kind::same_as_out:
        sys_ok(::syscall(SYS_dup2, 1, target), error_out);
        break;
    }
  }
  if (p.cwd) sys_ok(::syscall(SYS_chdir, p.cwd), error_out);
  // Every other descriptor closes at exec.
  ::syscall(SYS_close_range, 3U, ~0U, static_cast<unsigned>(CLOSE_RANGE_CLOEXEC));
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p.program, p.argv, p.envp);
  report_and_exit(error_out, errno);
}

// Room for the child's few frames until its exec.
constexpr std::size_t kChildStack = 32 * 1024;

struct ChildStart {
  const Prepared* plan;
  // The errno of the step that failed; 0 while all goes well.
  int error;
};

// ThreadSanitizer's clone() takes every clone for a fork: its child resets
// the runtime's state, which a child on the Server's memory resets for the
// Server too. The thread build calls the C library's clone past it.
int start_clone(int (*fn)(void*), void* stack, int flags, void* arg) {
#ifdef VEMOR_THREAD_SANITIZER
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
  return real(fn, stack, flags, arg);
#else
  return ::clone(fn, stack, flags, arg);
#endif
}

VEMOR_CHILD_SIDE int child_main(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  run_child(*start->plan, &start->error);
}

}  // namespace

Result<pid_t> start(const Plan& plan) {
  // The system reads each of these only up to a NUL byte: one that holds it
  // would run another program, with other arguments or in another folder,
  // than the plan names.
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(plan.program) || holds_nul(plan.cwd.native()) ||
      std::any_of(plan.argv.begin(), plan.argv.end(), holds_nul) ||
      std::any_of(plan.environment.begin(), plan.environment.end(), holds_nul)) {
    return fail(Error::from_errno(EINVAL));
  }
  // Everything the child needs is prepared here, before it starts.
  std::vector<std::string> argv_text = plan.argv;
  if (argv_text.empty()) argv_text.push_back(plan.program);
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = plan.environment;
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string cwd = plan.cwd.string();

  Prepared p{};
  p.program = plan.program.c_str();
  p.argv = argv.data();
  p.envp = envp.data();
  p.cwd = cwd.empty() ? nullptr : cwd.c_str();
  for (int i = 0; i < 3; ++i) p.streams[i] = plan.streams[i];
  p.new_session = plan.new_session;
  p.own_group = plan.own_group;
  p.terminal = plan.controlling_terminal;
  p.parent = ::getpid();
  {
    std::lock_guard held(limit_lock);
    p.restore_limit = limit_raised;
    p.limit = started_limit;
  }
  // The watcher is started before the child, so that it never holds the
  // child's error pipe (it closes every descriptor but its own anyway), and
  // its pipe stays what it is until the child has it.
  std::unique_lock watching(watcher_lock);
  start_watcher_locked();
  // A child in the Server's own group is left to its parent-death signal:
  // the watcher would otherwise kill the Server's group.
  p.watcher = (plan.new_session || plan.own_group) && watcher_owner == ::getpid() ? watcher_fd : -1;

  // The child borrows this thread's memory and a piece of its stack, and
  // the thread waits until the child has run its program or failed to: no
  // copy of the Server's address space is made (a fork of a large,
  // many-threaded process costs far more than the program's own start).
  ChildStart child{&p, 0};
  alignas(64) char child_stack[kChildStack];
  pid_t pid = 0;
  {
    SignalsBlocked blocked;
    pid = start_clone(child_main, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  }
  int fork_errno = errno;
  watching.unlock();
  if (pid < 0) return fail(Error::from_errno(fork_errno).context("starting a process"));

  // Read once the thread runs again: the child has exec'd (and wrote
  // nothing) or ended.
  int child_errno = child.error;
  if (child_errno != 0) {
    tell_watcher(kForget, pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::from_errno(child_errno));
  }
  return pid;
}

void forget(pid_t leader) { tell_watcher(kForget, leader); }

void raise_open_file_limit() {
  std::lock_guard held(limit_lock);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  if (!limit_raised) started_limit = limit;
  limit_raised = true;
}

void with_started_open_file_limit(const std::function<void()>& start_program) {
  std::lock_guard held(limit_lock);
  struct rlimit raised {};
  bool lowered = limit_raised && ::getrlimit(RLIMIT_NOFILE, &raised) == 0 &&
                 ::setrlimit(RLIMIT_NOFILE, &started_limit) == 0;
  start_program();
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace vemor::child_start
