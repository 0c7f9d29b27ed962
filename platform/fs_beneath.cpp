#include "platform/fs_beneath.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vemor::fs {

namespace {

Error link_refused(const std::string& shown) {
  return Error(fmt::format("{} is a link, which is not followed", shown), ErrorKind::permission_denied);
}

// Why `name` in `dir` could not be opened as wanted: a link or an entry of
// the wrong type is named as such; anything else is the system's error.
Error why_not(int dir, const std::string& name, const std::string& shown, int err, bool want_dir) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return link_refused(shown);
    if (want_dir && !S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", shown));
    if (!want_dir && !S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", shown));
  }
  return Error::from_errno(err).context(shown);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void sync_folder(int dir) {
  Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string Beneath::show(std::string_view name) const {
  if (shown.empty() || shown.ends_with('/')) return shown + std::string(name);
  return fmt::format("{}/{}", shown, name);
}

Result<Beneath> open_root(const std::filesystem::path& path, bool create) {
  if (create) TRY(create_dir_all(path, 0777).context(fmt::format("creating {}", path.string())));
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno().context(path.string()));
  return Beneath{std::move(fd), path.string()};
}

Result<Beneath> open_beneath(const Beneath& from, std::span<const std::string_view> names, bool create,
                             unsigned mode) {
  Beneath at{duplicate(from.dir.get()), from.shown};
  if (!at.dir) return fail_errno();
  for (auto part : names) {
    std::string name(part);
    auto shown = at.show(name);
    if (!plain_name(name)) return failf("{} is not a plain name", shown);
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(at.dir.get(), name.c_str(), kFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(at.dir.get(), name.c_str(), mode) == 0) {
        // What is kept in the new folder is flushed with it, but its own
        // name only with the folder above.
        sync_folder(at.dir.get());
      } else if (errno != EEXIST) {
        return fail(Error::from_errno().context(fmt::format("creating {}", shown)));
      }
      next = Fd(::openat(at.dir.get(), name.c_str(), kFlags));
    }
    if (!next) return fail(why_not(at.dir.get(), name, shown, errno, true));
    at.dir = std::move(next);
    at.shown = std::move(shown);
  }
  return at;
}

Result<Beneath> open_beneath(const Beneath& from, std::initializer_list<std::string_view> names, bool create,
                             unsigned mode) {
  return open_beneath(from, std::span<const std::string_view>(names.begin(), names.size()), create, mode);
}

Result<Fd> open_regular(const Beneath& in, const std::string& name, int flags, unsigned mode) {
  auto shown = in.show(name);
  if (!plain_name(name)) return failf("{} is not a plain name", shown);
  Fd fd(::openat(in.dir.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return fail(why_not(in.dir.get(), name, shown, errno, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno().context(shown));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", shown);
  return fd;
}

Result<std::string> read_regular(const Beneath& in, const std::string& name, std::size_t cap) {
  auto fd = TRY(open_regular(in, name, O_RDONLY));
  auto too_large = [&] {
    return fail(Error(fmt::format("{} is larger than {} bytes", in.show(name), cap), ErrorKind::invalid_data));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno().context(in.show(name)));
    }
    if (n == 0) break;
    // The file may have grown since its size was read.
    if (out.size() + static_cast<std::size_t>(n) > cap) return too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_in_place(const Beneath& in, const std::string& name, std::string_view bytes, unsigned mode) {
  auto fd = TRY(open_regular(in, name, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return write_all(fd.get(), bytes).context(in.show(name));
}

Result<void> write_replacing(const Beneath& in, const std::string& name, std::string_view bytes, unsigned mode) {
  auto shown = in.show(name);
  if (!plain_name(name)) return failf("{} is not a plain name", shown);
  const int dir = in.dir.get();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail(why_not(dir, name, shown, EINVAL, false));
  }
  // Two writers of one file never share a temporary file.
  auto temp = fs::temporary_name("." + name);
  (void)::unlinkat(dir, temp.c_str(), 0);
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(Error::from_errno().context(in.show(temp)));
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail_errno();
  fd.reset();
  // A link put in the target's place since the check is replaced itself;
  // what it pointed at stays as it was.
  if (written && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) written = fail_errno();
  if (!written) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    return fail(std::move(written.error()).context(shown));
  }
  sync_folder(dir);
  return {};
}

Result<void> append_existing(const Beneath& in, const std::string& name, std::string_view bytes) {
  auto fd = TRY(open_regular(in, name, O_WRONLY | O_APPEND));
  // A write that stops part way (a full disk) is cut off again: a piece of
  // a line, or half a character that leaves the file no longer UTF-8, would
  // stay in the user's file for good.
  struct stat st {};
  const bool sized = ::fstat(fd.get(), &st) == 0;
  auto written = write_all(fd.get(), bytes);
  if (!written && sized) (void)::ftruncate(fd.get(), st.st_size);
  return std::move(written).context(in.show(name));
}

Result<void> FolderChain::enter(const std::string& name) {
  int above = TRY(deepest());
  Fd fd(::openat(above, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  levels_.push_back(Level{std::move(fd), st.st_dev, st.st_ino, name});
  if (levels_.size() > kHeld) levels_[levels_.size() - 1 - kHeld].fd.reset();
  // Whatever was found unreachable lay below the folder just left.
  unreachable_from_ = kNone;
  return {};
}

namespace {

bool is_folder(const Fd& fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void FolderChain::leave() {
  Level gone = std::move(levels_.back());
  levels_.pop_back();
  if (levels_.empty() || levels_.back().fd) return;
  const std::size_t back = levels_.size() - 1;
  if (gone.fd) {
    Fd up(::openat(gone.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (is_folder(up, levels_[back].dev, levels_[back].ino)) {
      levels_[back].fd = std::move(up);
      return;
    }
  }
  // The folder left was moved out of this one (or lost): this one may still
  // be where it was entered, and is looked for there, by the names the walk
  // took from the nearest folder still open, each step taken only when it is
  // the very folder entered. A step that is not rules out every folder below
  // it for the rest of the way back, so that each is looked for once.
  if (back >= unreachable_from_) return;
  std::size_t first = back;
  while (first > 0 && !levels_[first - 1].fd) --first;
  Fd at;
  for (std::size_t i = first; i <= back; ++i) {
    const int above = i == first ? (first == 0 ? top_ : levels_[first - 1].fd.get()) : at.get();
    Fd next(::openat(above, levels_[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!is_folder(next, levels_[i].dev, levels_[i].ino)) {
      unreachable_from_ = i;
      return;
    }
    at = std::move(next);
  }
  levels_[back].fd = std::move(at);
}

Result<int> FolderChain::deepest() const {
  if (levels_.empty()) return top_;
  if (!levels_.back().fd) return fail("the folder was moved away while the walk was in it", ErrorKind::not_found);
  return levels_.back().fd.get();
}

}  // namespace vemor::fs
