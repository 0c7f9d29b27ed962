// Files as the Server keeps them: read whole, written whole through a
// temporary file beside the target, secrets created private from the start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

struct stat;

namespace vemor::fs {

namespace stdfs = std::filesystem;

// An open file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A descriptor of its own (close-on-exec) on what `fd` refers to, for work
// that may outlive `fd`; empty when none can be made.
Fd duplicate(int fd);

// Writes all bytes, going on after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Copies what is left to read of `from` into `to` a piece at a time, never
// whole in memory.
Result<void> copy_all(int from, int to);

// The names in the folder open as `dir` (O_PATH will do), "." and ".." left
// out, read through a descriptor of its own. Fails when the folder cannot be
// listed; when reading fails part way, `error` says why and `names` holds
// what came before.
struct DirNames {
  std::vector<std::string> names;
  std::optional<Error> error;
};
Result<DirNames> list_names(int dir);

// Which files a whole read takes. A state file must be a regular one (never
// waited on: a FIFO or a device in its place fails at once); a file the user
// names on the command line may also be a pipe (`--config <(…)`,
// /dev/stdin), read until its writer ends it.
enum class Kinds { regular, named_by_user };

// Reads the whole file. The error is the system's (kind not_found when
// absent).
Result<std::string> read_file(const stdfs::path& path, Kinds kinds = Kinds::regular);

// A small file read whole: none when it is missing, not a regular file (a
// FIFO is never waited on) or bigger than `limit`. `seen`, when given, gets
// the metadata of the file that was read.
std::optional<std::string> read_small_file(const stdfs::path& path, std::size_t limit = 1 << 20,
                                           struct ::stat* seen = nullptr);

// True when the system can read the path's metadata (a dangling link counts).
bool exists(const stdfs::path& path);

// Creates the directory and its missing parents; directories this call
// creates get `mode` (the state directory is private: 0700), and each new
// name is flushed in the folder above it.
Result<void> create_dir_all(const stdfs::path& path, unsigned mode = 0700);

struct WriteOptions {
  unsigned mode = 0644;
  // Name of the temporary file in the target's folder; empty: the target's
  // name with ".tmp", the process id and a number of its own in the process.
  std::string temp_name;
  // Refuse to replace an existing target (kind already_exists).
  bool no_replace = false;
  // fsync the file before the rename and the folder after it.
  bool sync = true;
  // Asked once the temporary file is written and flushed, right before it
  // takes the target's name: false removes it and leaves the target as it
  // is (the write still succeeds). A writer that must not land over a newer
  // one decides here, after the flush that a busy disk can make last. The
  // question and the rename are kept apart from those of every other write
  // that asks one.
  std::function<bool()> before_rename;
};

// Writes the file whole: a temporary file beside it, created with the mode
// (never through a more open moment), then renamed over the target.
Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                               const WriteOptions& options = {});

// The name a file is written under before it is renamed to its own:
// "<stem>.tmp<pid>.<number>", unique in this process, so that two writers of
// one file never share it, and that remove_abandoned_temporaries finds it.
std::string temporary_name(std::string_view stem);

// Removes what writes through temporary_name (those above and
// write_replacing among them) left in `dir` when their process was killed
// between creating the temporary file and renaming it: every later write
// takes a name of its own, so each such kill would leave one more for good. A temporary file is removed only when the process that
// names it no longer runs, or is this one (a pid reused after a restart):
// call it before this process writes in the folder. Returns how many went.
std::size_t remove_abandoned_temporaries(const stdfs::path& dir);
// The same in an open folder (an O_PATH descriptor will do).
std::size_t remove_abandoned_temporaries(int dir);

// Writes the file in one call, creating or truncating it.
Result<void> write_file(const stdfs::path& path, std::string_view bytes, unsigned mode = 0644);

// Removes a file; a missing file is not an error.
Result<void> remove_file(const stdfs::path& path);
// Flushes a folder, so that names created or removed in it survive a crash.
Result<void> sync_dir(const stdfs::path& dir);
// Flushes a file another program wrote (a download), so that its bytes
// reach the disk before a rename gives it its name.
Result<void> sync_file(const stdfs::path& path);

// The permission bits of a file (for tests and checks).
Result<unsigned> file_mode(const stdfs::path& path);

}  // namespace vemor::fs
