// Where the Agent's programs and files live for the user running the Server,
// read afresh from the environment on every call: the per-user directory that
// every Server of the user shares, the home directory, the Antigravity CLI's
// settings file, and `PATH` with a directory put first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace vemor::login {

// An environment variable that is set and not empty.
std::optional<std::string> env_value(const char* name);

// `$XDG_CONFIG_HOME/vemor` when that is absolute, else `$HOME/.config/vemor`;
// none when neither is set (the Agent's files then live in the state
// directory alone).
std::optional<std::filesystem::path> per_user_dir();
// Makes the per-user directory (or another private one) and its missing
// parents, and narrows it to 0700 when it was there already.
Result<void> make_private_dir(const std::filesystem::path& dir);
// `$HOME`, or none.
std::optional<std::filesystem::path> home_dir();
// `$HOME/.gemini/antigravity-cli/settings.json`, or none without a home.
std::optional<std::filesystem::path> gemini_settings_path();

// The entries of a `PATH` value (":" separated; an empty entry stays, as the
// system reads it as the current directory).
std::vector<std::string> split_path(std::string_view value);
// Joins entries with ":"; none when an entry holds ":" itself.
std::optional<std::string> join_path(const std::vector<std::string>& entries);
// `dir` in front of `path_value`'s entries (an empty or unset value gives the
// directory alone); none without a directory or when it cannot be joined.
std::optional<std::string> path_with_dir(const std::optional<std::filesystem::path>& dir,
                                         std::optional<std::string_view> path_value);
// The same over the Server's own `PATH`.
std::optional<std::string> path_with_dir(const std::optional<std::filesystem::path>& dir);

// A small file of ours or of the Agent's programs, read whole.
using fs::read_small_file;

// The element after the first `option` of an agent host command ("--codex
// <path>"), else the variable's value when it is set and valid UTF-8 (an
// empty one counts); none otherwise.
std::optional<std::string> program_from_command(const std::vector<std::string>& agent_command,
                                                std::string_view option, const char* variable);

// The node program of a node directory (`<dir>/node`), else the bare "node".
std::string node_program(const std::optional<std::filesystem::path>& node_dir);

}  // namespace vemor::login
