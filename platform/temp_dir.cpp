#include "platform/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace vemor::temp_dir {

namespace {

struct Directory {
  std::mutex lock;
  std::optional<std::filesystem::path> made;

  ~Directory() {
    if (!made) return;
    std::error_code ignored;
    std::filesystem::remove_all(*made, ignored);
  }
};

Directory& directory() {
  static Directory instance;
  return instance;
}

}  // namespace

Result<std::filesystem::path> path() {
  auto& dir = directory();
  std::lock_guard guard(dir.lock);
  if (dir.made) {
    // A cleaner of the temporary folder, or a shell command of the user's,
    // may have removed it, and the name, known to others by then, may be
    // taken by someone else's entry: a new one is made then.
    struct stat st{};
    if (::lstat(dir.made->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *dir.made;
    dir.made.reset();
  }
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp makes the directory with mode 0700 and a name nobody can guess.
  std::string pattern = (base / "vemor-server-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(
        Error::from_errno().context(fmt::format("creating a private temporary directory in {}", base.string())));
  }
  dir.made = std::filesystem::path(pattern);
  return *dir.made;
}

namespace {

// Creates the file exclusively and lets `fill` write it; a failed fill
// removes it again.
template <class Fill>
Result<std::filesystem::path> create_with(std::string_view name, Fill fill) {
  auto dir = TRY(path());
  auto file = dir / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno().context(fmt::format("creating {}", file.string())));
  auto filled = fill(fd);
  ::close(fd);
  if (!filled) {
    ::unlink(file.c_str());
    return fail(std::move(filled.error()).context(fmt::format("writing {}", file.string())));
  }
  return file;
}

}  // namespace

Result<std::filesystem::path> create_file(std::string_view name, std::string_view content) {
  return create_with(name, [&](int fd) { return fs::write_all(fd, content); });
}

Result<std::filesystem::path> copy_in(std::string_view name, const std::filesystem::path& source) {
  // Opened without waiting (a FIFO would wait for a writer for ever) and
  // copied only when it is a regular file: a device would never end.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return fail(Error::from_errno().context(fmt::format("opening {}", source.string())));
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return failf("{} is not a regular file", source.string());
  }
  // The copy keeps the source's times: git tells which entries of an index
  // may have changed unseen by the index file's own time, and a copy that
  // looked newer would hide an edit made in the second of its entry.
  auto copied = create_with(name, [&](int out) -> Result<void> {
    TRY(fs::copy_all(in, out));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return fail_errno();
    return {};
  });
  ::close(in);
  return copied;
}

void remove_file(const std::filesystem::path& file) { ::unlink(file.c_str()); }

}  // namespace vemor::temp_dir
