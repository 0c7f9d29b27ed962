#include "server/src/agent/command.h"

#include <system_error>


namespace vemor::agent {

namespace {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// "node" and the script named `file` in the chosen directory. Without the
// executable's path there is no command: a relative script would be looked
// for in the project, which must never run its own.
std::vector<std::string> host_command(std::string_view file) {
  auto index = find_agent_host_dir();
  if (!index) return {};
  return {"node", (index->parent_path() / file).string()};
}

}  // namespace

std::optional<std::filesystem::path> find_agent_host_dir() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  const char* candidates[] = {"agent-host", "../lib/vemor/agent-host", "../../server/agent-host"};
  for (const char* c : candidates) {
    auto index = *dir / c / "index.mjs";
    std::error_code ec;
    if (std::filesystem::exists(index, ec)) return index;
  }
  return *dir / candidates[0] / "index.mjs";
}

std::vector<std::string> claude_host_command() { return host_command("index.mjs"); }
std::vector<std::string> codex_host_command() { return host_command("codex.mjs"); }
std::vector<std::string> gemini_host_command() { return host_command("gemini.mjs"); }

std::vector<std::string> default_host_command(const std::optional<std::string>& agent) {
  std::string name = agent.value_or("");
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name == "codex") return codex_host_command();
  if (name == "gemini") return gemini_host_command();
  return claude_host_command();
}

}  // namespace vemor::agent
