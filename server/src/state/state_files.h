// Reading and writing the state directory's files whole, with the contexts
// that name the file concerned.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace vemor::state_files {

// Creates a missing state directory, private (0700), and gives it (new or
// not) a .gitignore holding "*" when it has none: the directory may lie
// inside the project, and git must never offer its keys, tokens and logs
// for a commit. Whether an existing one may be used at all is
// trust::check_state_dir's to say, before this.
Result<void> create_state_dir(const std::filesystem::path& state_dir);

// Keeps the state directory to this Server while the descriptor lives (a
// lock the system drops when the process ends, however it ends). Two Servers
// on one state directory would cut each other's log appends back and
// replace each other's files, so the second is refused: "another Server
// already runs with the state directory {}".
Result<fs::Fd> hold_state_dir(const std::filesystem::path& state_dir);

// The file read whole as text; bytes that are not UTF-8 fail like a read.
Result<std::string> read_text(const std::filesystem::path& path, fs::Kinds kinds = fs::Kinds::regular);

// Replaces the file through a temporary file in the same folder: the bytes
// are written to `temp_name` ("writing {}" with its path), flushed to disk,
// renamed over the target ("renaming to {}" with the target's path), and the
// folder is flushed. The file is private (0600).
Result<void> replace_file(const std::filesystem::path& path, std::string_view temp_name, std::string_view bytes);

// A record written in the pretty style and put in place as above.
template <class T>
Result<void> write_record(const std::filesystem::path& path, std::string_view temp_name, const T& record) {
  auto text = TRY(json::to_pretty(record).with_context([&] { return fmt::format("writing {}", path.string()); }));
  return replace_file(path, temp_name, text);
}

}  // namespace vemor::state_files
