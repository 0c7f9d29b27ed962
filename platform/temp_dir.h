// The process's own temporary directory: made on first use under the system's
// temporary folder ($TMPDIR, else /tmp) with mode 0700, so no other user can
// read, plant or swap the files the Server keeps there for a moment (the
// index copies of snapshots, the working-directory files of shell commands).
// It is removed with its contents when the process exits normally.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace vemor::temp_dir {

// The directory, made on the first call; later calls give the same path
// while it is there (a new one is made when it was removed under us).
// A failure is reported to every caller and tried again on the next call.
Result<std::filesystem::path> path();

// Creates `name` inside the directory, exclusively (an existing entry of that
// name is an error, kind already_exists), mode 0600, holding `content`.
// On a failed write the file is removed again.
Result<std::filesystem::path> create_file(std::string_view name, std::string_view content);

// The same with a copy of the file at `source` as its content and times.
Result<std::filesystem::path> copy_in(std::string_view name, const std::filesystem::path& source);

// Removes a file of the directory; a missing one is no error.
void remove_file(const std::filesystem::path& file);

}  // namespace vemor::temp_dir
