#include "server/src/login/locate.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/text.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

bool is_bare(const std::filesystem::path& path) {
  return std::distance(path.begin(), path.end()) <= 1 && !path.has_root_directory();
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_executable_file(const std::filesystem::path& path) {
  return is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path) {
    if (auto found = process::find_program(name, path)) return found;
  }
  if (auto home = home_dir()) {
    auto local = *home / ".local" / "bin" / name;
    if (is_executable_file(local)) return local;
  }
  return std::nullopt;
}

}  // namespace

std::string claude_command_name(const std::vector<std::string>& agent_args) {
  for (size_t i = 0; i < agent_args.size(); ++i) {
    if (agent_args[i] == "--claude") {
      if (i + 1 < agent_args.size()) return agent_args[i + 1];
      break;
    }
  }
  if (const char* value = std::getenv("VEMOR_CLAUDE"); value && text::is_utf8(value)) return value;
  return "claude";
}

ClaudeCommand locate_claude_cli(const std::vector<std::string>& agent_args,
                                const std::optional<std::filesystem::path>&) {
  auto name = claude_command_name(agent_args);
  std::filesystem::path path(name);
  if (!name.empty() && is_bare(path)) {
    if (auto found = search(name)) return {found->string(), {}};
  } else if (is_file(path)) {
    return {name, {}};
  }
  return {name, {}};
}

bool claude_cli_installed(const std::vector<std::string>& agent_args,
                          const std::optional<std::filesystem::path>& node_dir) {
  auto command = locate_claude_cli(agent_args, node_dir);
  std::filesystem::path program(command.program);
  return !is_bare(program) && is_file(program);
}

std::optional<std::string> claude_cli_path(const std::vector<std::string>& agent_args,
                                           const std::optional<std::filesystem::path>& node_dir) {
  auto command = locate_claude_cli(agent_args, node_dir);
  if (!command.args.empty()) return command.args.front();
  if (!is_bare(command.program)) return command.program;
  return std::nullopt;
}

}  // namespace vemor::login
