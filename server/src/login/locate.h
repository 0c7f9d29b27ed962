// Finding the Claude Code program afresh on every use: nothing is cached, so
// a Claude Code installed while the Server runs is found by the next call.
//
// The name comes from a "--claude <path>" pair of the agent-host command
// (how a stored or installed path reaches here), else `VEMOR_CLAUDE`, else
// "claude". A bare name is the first executable regular file of that name in
// `PATH`, then in `$HOME/.local/bin`; a name with a directory part is that
// path alone. The program found is run directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vemor::login {

struct ClaudeCommand {
  // A bare name ("claude") or a path.
  std::string program;
  // What goes before the program's own arguments (empty here; kept so that a
  // program run through an interpreter is called the same way).
  std::vector<std::string> args;
};

std::string claude_command_name(const std::vector<std::string>& agent_args);
// Never fails: nothing found gives the name unchanged, which the system's own
// program search then tries (and reports).
ClaudeCommand locate_claude_cli(const std::vector<std::string>& agent_args,
                                const std::optional<std::filesystem::path>& node_dir);
// A path of an existing file was found (a bare name never counts).
bool claude_cli_installed(const std::vector<std::string>& agent_args,
                          const std::optional<std::filesystem::path>& node_dir);
// The path that is stored and handed to the agent host, or none.
std::optional<std::string> claude_cli_path(const std::vector<std::string>& agent_args,
                                           const std::optional<std::filesystem::path>& node_dir);

}  // namespace vemor::login
