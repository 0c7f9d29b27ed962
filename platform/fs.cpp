#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace vemor::fs {

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> copy_all(int from, int to) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return {};
    TRY(write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))));
  }
}

Result<DirNames> list_names(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    auto error = Error::from_errno();
    ::close(fd);
    return fail(std::move(error));
  }
  DirNames out;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) out.error = Error::from_errno();
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  ::closedir(listing);
  return out;
}

Result<void> sync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

Result<void> sync_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

Result<std::string> read_file(const stdfs::path& path, Kinds kinds) {
  // A state file is opened without waiting and read only as a regular file:
  // a FIFO in its place would hold the reader until some writer came, and a
  // device (a link to /dev/zero) would be read without end.
  const bool regular_only = kinds == Kinds::regular;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (regular_only && !S_ISREG(st.st_mode)) return fail(Error("not a regular file", ErrorKind::invalid_data));
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> read_small_file(const stdfs::path& path, std::size_t limit, struct ::stat* seen) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (seen) *seen = st;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool exists(const stdfs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> create_dir_all(const stdfs::path& path, unsigned mode) {
  if (path.empty()) return {};
  auto is_dir = [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // What is kept in a new folder is flushed with it, but its own name only
  // with the folder above: one that a power loss forgets takes the files
  // with it.
  auto made = [&] {
    // "a/b/" names the folder b as well, yet its parent_path is "a/b".
    auto folder = path.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    (void)sync_dir(folder.parent_path());
    return Result<void>();
  };
  if (::mkdir(path.c_str(), mode) == 0) return made();
  if (errno == EEXIST && is_dir()) return {};
  if (errno != ENOENT) return fail_errno();
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return fail_errno(ENOENT);
  TRY(create_dir_all(parent, mode));
  if (::mkdir(path.c_str(), mode) == 0) return made();
  if (errno == EEXIST && is_dir()) return {};
  return fail_errno();
}

Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                               const WriteOptions& options) {
  auto dir = path.parent_path();
  // Two writers of one file at once (two threads, or two processes) never
  // share a temporary file: each would unlink or rename the other's.
  std::string temp_name = options.temp_name.empty() ? temporary_name(path.filename().string()) : options.temp_name;
  auto temp = dir / temp_name;
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return fail_errno();
  {
    Fd guard(fd);
    // The umask may have narrowed the mode; secrets only ever get narrower.
    ::fchmod(fd, options.mode);
    auto written = write_all(fd, bytes);
    if (written && options.sync && ::fsync(fd) != 0) written = fail_errno();
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  // The writers that ask are kept apart from the question to the rename:
  // no other such writer gives the file its name in between.
  static std::mutex guarded_renames;
  std::unique_lock renaming(guarded_renames, std::defer_lock);
  if (options.before_rename) {
    renaming.lock();
    if (!options.before_rename()) {
      ::unlink(temp.c_str());
      return {};
    }
  }
  int rc = options.no_replace
               ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
               : ::rename(temp.c_str(), path.c_str());
  if (rc != 0 && options.no_replace && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A file system without the flag: a hard link refuses an existing
    // target just the same.
    rc = ::link(temp.c_str(), path.c_str());
    if (rc == 0) ::unlink(temp.c_str());
  }
  int rename_errno = errno;
  if (renaming.owns_lock()) renaming.unlock();
  if (rc != 0) {
    int err = rename_errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  if (options.sync) (void)sync_dir(dir);
  return {};
}

std::string temporary_name(std::string_view stem) {
  static std::atomic<std::uint64_t> names{0};
  return fmt::format("{}.tmp{}.{}", stem, ::getpid(), ++names);
}

namespace {

// The process a temporary_name is named after.
std::optional<pid_t> temporary_of(std::string_view name) {
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = name.substr(at + 4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto pid = rest.substr(0, dot);
  if (!digits(pid) || !digits(rest.substr(dot + 1)) || pid.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

std::size_t remove_abandoned_temporaries(int dir) {
  auto listed = list_names(dir);
  if (!listed) return 0;
  std::size_t removed = 0;
  for (const auto& name : listed->names) {
    auto pid = temporary_of(name);
    if (!pid) continue;
    bool gone = *pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH);
    if (gone && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_abandoned_temporaries(const stdfs::path& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder ? remove_abandoned_temporaries(folder.get()) : 0;
}

Result<void> write_file(const stdfs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  return write_all(fd, bytes);
}

Result<void> remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
  return {};
}

Result<unsigned> file_mode(const stdfs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace vemor::fs
