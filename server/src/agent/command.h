// Where the agent host scripts are looked for and the command that starts
// each Agent's host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vemor::agent {

// index.mjs in the first of "agent-host", "../lib/vemor/agent-host" and
// "../../server/agent-host" beside the running executable that has one (the
// first candidate when none has); nothing when the executable's directory
// is unknown.
std::optional<std::filesystem::path> find_agent_host_dir();

std::vector<std::string> claude_host_command();
std::vector<std::string> codex_host_command();
std::vector<std::string> gemini_host_command();
// "codex" and "gemini" (any case) choose their host; anything else, or no
// name, the Claude Code host. Empty when the executable's directory is
// unknown (starting it then fails, saying why).
std::vector<std::string> default_host_command(const std::optional<std::string>& agent);

}  // namespace vemor::agent
