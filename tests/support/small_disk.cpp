#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <fmt/format.h>

#include "tests/support/process.h"

namespace vemor::testing {

namespace {

bool put(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> on_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                         const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(90);
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !put("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      ::_exit(91);
    }
    auto size = fmt::format("size={},mode=0700", bytes);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(92);
    }
    std::string found = body();
    std::string_view rest = found;
    while (!rest.empty()) {
      ssize_t n = ::write(report[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ::_exit(93);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string found;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    found.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 90 && WEXITSTATUS(status) <= 92) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    found += fmt::format("\nthe child ended with status {:#x}", status);
  }
  return found;
}

void fill_disk(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, '\0');
  // Big pieces first, then single bytes, until the last byte of room is taken.
  for (std::size_t piece : {block.size(), std::size_t{1}}) {
    while (true) {
      ssize_t n = ::write(fd, block.data(), piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  ::close(fd);
}

HeldSmallDisk::HeldSmallDisk(const std::filesystem::path& at, std::size_t bytes, const std::filesystem::path& scratch) {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  // Everything the child needs is made before the fork: another thread of
  // the test may hold the allocator's lock at that moment.
  const auto uid_map = fmt::format("0 {} 1", ::getuid());
  const auto gid_map = fmt::format("0 {} 1", ::getgid());
  const auto size = fmt::format("size={},mode=0700", bytes);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", uid_map) || !put("/proc/self/gid_map", gid_map) ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(90);
    }
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(91);
    // Held until the test closes its end (or ends).
    char any;
    while (::read(hold[0], &any, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  ssize_t n = 0;
  if (pid > 0) {
    do n = ::read(ready[0], &ok, 1);
    while (n < 0 && errno == EINTR);
  }
  ::close(ready[0]);
  if (n != 1) {
    ::close(hold[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return;
  }
  holder_ = pid;
  hold_ = hold[1];
  program_ = scratch / "server-on-small-disk";
  {
    int fd = ::open(program_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    auto script = fmt::format(
        "#!/bin/sh\nexec nsenter -t {} -U -m "
        "--preserve-credentials -- '{}' \"$@\"\n",
        pid, server_binary().string());
    bool written = fd >= 0 && ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    if (fd >= 0) ::close(fd);
    if (!written) program_.clear();
  }
}

HeldSmallDisk::~HeldSmallDisk() {
  if (holder_ <= 0) return;
  ::close(hold_);
  while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::filesystem::path HeldSmallDisk::outside(const std::filesystem::path& inside) const {
  return std::filesystem::path(fmt::format("/proc/{}/root", holder_)) / inside.relative_path();
}

}  // namespace vemor::testing
