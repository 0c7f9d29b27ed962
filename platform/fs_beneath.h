// Files inside a folder whose contents are outside input: the project the
// Server serves is often a repository the user just cloned, and it can hold
// links, FIFOs and huge files where the Server keeps its own. Everything here
// starts from a descriptor of that folder and opens one name at a time with
// O_NOFOLLOW, so a link at any step is refused (the error names it) instead
// of leading elsewhere; only regular files are read or written, and every read
// has a size cap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace vemor::fs {

// A folder opened for the calls below, with the path that names it in texts.
struct Beneath {
  Fd dir;             // O_PATH descriptor of the folder
  std::string shown;  // its path, for error texts and logs

  // The path of `name` inside it, for texts.
  std::string show(std::string_view name) const;
};

// The folder at `path` itself (links in `path` are followed: the caller
// chose it). With `create`, it and its missing parents are made first.
Result<Beneath> open_root(const std::filesystem::path& path, bool create = false);

// The folder reached from `from` through `names`, one at a time, never
// following a link. With `create`, missing folders are made with `mode`,
// each new name flushed in the folder above it.
// Fails with "{} is a link, which is not followed" or "{} is not a folder"
// naming the step, or the system's error (kind not_found when missing).
Result<Beneath> open_beneath(const Beneath& from, std::span<const std::string_view> names, bool create = false,
                             unsigned mode = 0777);
Result<Beneath> open_beneath(const Beneath& from, std::initializer_list<std::string_view> names, bool create = false,
                             unsigned mode = 0777);

// Opens the regular file `name` in the folder with `flags` (O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC are added; O_CREAT uses `mode`). A link, FIFO,
// device or folder there is refused, and a FIFO never blocks the open.
Result<Fd> open_regular(const Beneath& in, const std::string& name, int flags, unsigned mode = 0644);

// The whole regular file, at most `cap` bytes: a larger one fails with
// "{} is larger than {} bytes" (kind invalid_data). Kind not_found when it is
// not there.
Result<std::string> read_regular(const Beneath& in, const std::string& name, std::size_t cap);

// Creates or truncates the regular file and writes it in place.
Result<void> write_in_place(const Beneath& in, const std::string& name, std::string_view bytes,
                            unsigned mode = 0644);

// Writes the file whole through a temporary file in the same folder and a
// rename. An existing entry of that name that is not a regular file (a link
// above all) is refused, not replaced.
Result<void> write_replacing(const Beneath& in, const std::string& name, std::string_view bytes,
                             unsigned mode = 0644);

// Flushes the folder open as `dir` (O_PATH will do), so that names created
// or replaced in it survive a power loss; a failure is not reported.
void sync_folder(int dir);

// Appends to an existing regular file; never creates it. An append that
// fails part way leaves the file as it was.
Result<void> append_existing(const Beneath& in, const std::string& name, std::string_view bytes);

// The folders a walk down a tree is in: the one it started in and those it
// entered below it, the deepest last. A tree planted in a project can be
// thousands of folders deep, and a descriptor held per level would fill the
// process's table while the walk runs, failing the walk and every other
// open in the process meanwhile. So only the deepest kHeld folders are kept
// open; one above them is opened again, when the walk comes back to it,
// through the ".." of the folder below it, or, when that folder was moved
// out of it, by the names the walk went down through; either way it is
// taken only when it is the very folder (device and inode) that was
// entered. A folder moved away meanwhile is lost to the walk when it cannot
// be reached from below, rather than looked for elsewhere; the folders above
// it are not.
class FolderChain {
 public:
  static constexpr std::size_t kHeld = 16;

  // `top` stays the caller's, open for the whole walk.
  explicit FolderChain(int top) : top_(top) {}

  // Opens the folder `name` of the deepest one, never through a link, and
  // makes it the deepest. Fails as the open does, changing nothing.
  Result<void> enter(const std::string& name);
  // Goes back to the folder above the deepest one.
  void leave();
  // The deepest folder (an O_PATH descriptor); fails when it could not be
  // found again as the folder that was entered.
  Result<int> deepest() const;
  // The folders entered below the top.
  std::size_t depth() const { return levels_.size(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Level {
    Fd fd;  // empty while let go, or once lost
    dev_t dev;
    ino_t ino;
    std::string name;  // in the folder above
  };
  int top_;
  std::vector<Level> levels_;
  // The first level that could not be found again by its names: it and
  // those below it are lost.
  std::size_t unreachable_from_ = kNone;
};

}  // namespace vemor::fs
