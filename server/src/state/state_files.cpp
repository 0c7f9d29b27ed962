#include "server/src/state/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/text.h"

namespace vemor::state_files {

namespace {

// Messages are text: bytes of a name that are not UTF-8 show as U+FFFD.
std::string shown(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

Result<void> create_state_dir(const std::filesystem::path& state_dir) {
  if (!fs::exists(state_dir)) {
    TRY(fs::create_dir_all(state_dir, 0700).context(fmt::format("vytvoření adresáře {}", shown(state_dir))));
  }
  // Also in a directory made before it was written at creation: without it
  // a "commit everything" would take the key into git.
  auto ignore = state_dir / ".gitignore";
  if (fs::exists(ignore)) return {};
  // Whole or not at all: one that a power loss left empty would be taken
  // for the user's own and keep nothing out.
  return fs::write_file_atomic(ignore, "*\n", {.mode = 0600}).context(fmt::format("writing {}", shown(ignore)));
}

Result<fs::Fd> hold_state_dir(const std::filesystem::path& state_dir) {
  fs::Fd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::from_errno().context(fmt::format("opening {}", shown(state_dir))));
  while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return failf("another Server already runs with the state directory {}", shown(state_dir));
    return fail(Error::from_errno().context(fmt::format("locking {}", shown(state_dir))));
  }
  return dir;
}

Result<std::string> read_text(const std::filesystem::path& path, fs::Kinds kinds) {
  auto text = TRY(fs::read_file(path, kinds));
  if (!text::is_utf8(text)) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  return text;
}

namespace {

// The file is made anew: one left under its name by a save cut short would
// keep its own mode, and the push tokens would be readable as it was.
Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  Result<void> status;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = fail_errno();
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (status && ::fsync(fd) != 0) status = fail_errno();
  if (::close(fd) != 0 && status) status = fail_errno();
  if (!status) ::unlink(path.c_str());
  return status;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view temp_name, std::string_view bytes) {
  auto dir = path.parent_path();
  auto temp = dir / temp_name;
  TRY(write_synced(temp, bytes).with_context([&] { return fmt::format("writing {}", temp.string()); }));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto renaming = Error::from_errno().context(fmt::format("renaming to {}", path.string()));
    // No copy of the tokens stays beside the file it failed to replace.
    ::unlink(temp.c_str());
    return fail(std::move(renaming));
  }
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vemor::state_files
