// Installing Claude Code with npm: the node version check, the install with
// its fallback to a per-user prefix (`$HOME/.local`), and the search for the
// installed program. npm talks to the user on the console; the quick
// questions (`node --version`, `sh -lc "command -v claude"`) get 30 seconds
// and keep the first 1 MiB of their output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/error.h"

namespace vemor::login {

inline constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code";
inline constexpr std::uint32_t kNodeNeeded = 18;

// "v20.11.1" gives 20: blanks and leading "v"s off, the text before the first
// ".", a decimal number ("+" allowed in front).
std::optional<std::uint32_t> parse_node_major(std::string_view text);
// The major version of `node --version`; none when it cannot be started or
// gives no number.
asio::awaitable<std::optional<std::uint32_t>> check_node();

// The installed program's path, or an error with its causes.
asio::awaitable<Result<std::string>> install_claude_code(std::optional<std::filesystem::path> node_dir);
// `<prefix>/bin/claude` when it is a file, else what a login shell finds.
asio::awaitable<std::optional<std::string>> find_installed_claude(std::optional<std::filesystem::path> prefix);

}  // namespace vemor::login
