#include "server/src/login/places.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/fs.h"
#include "platform/text.h"

namespace vemor::login {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> per_user_dir() {
  // Only an absolute value counts: a relative one would be read against
  // wherever the Server runs, usually a project somebody else wrote.
  if (auto config = env_value("XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    return std::filesystem::path(*config) / "vemor";
  }
  if (auto home = env_value("HOME")) return std::filesystem::path(*home) / ".config" / "vemor";
  return std::nullopt;
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
  Result<void> made = fs::create_dir_all(dir, 0700);
  if (made && ::chmod(dir.c_str(), 0700) != 0) made = fail_errno();
  return made;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_value("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> gemini_settings_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity-cli" / "settings.json";
}

std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> entries;
  if (value.empty()) return entries;
  for (auto piece : text::split(value, ':')) entries.emplace_back(piece);
  return entries;
}

std::optional<std::string> join_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i) joined += ':';
    joined += entries[i];
  }
  return joined;
}

std::optional<std::string> path_with_dir(const std::optional<std::filesystem::path>& dir,
                                         std::optional<std::string_view> path_value) {
  if (!dir) return std::nullopt;
  std::vector<std::string> entries{dir->string()};
  for (auto& entry : split_path(path_value.value_or(""))) entries.push_back(std::move(entry));
  return join_path(entries);
}

std::optional<std::string> path_with_dir(const std::optional<std::filesystem::path>& dir) {
  const char* path = std::getenv("PATH");
  return path_with_dir(dir, path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::optional<std::string> program_from_command(const std::vector<std::string>& agent_command,
                                                std::string_view option, const char* variable) {
  for (std::size_t i = 0; i < agent_command.size(); ++i) {
    if (agent_command[i] != option) continue;
    if (i + 1 < agent_command.size()) return agent_command[i + 1];
    break;
  }
  if (const char* value = std::getenv(variable); value && text::is_utf8(value)) return std::string(value);
  return std::nullopt;
}

std::string node_program(const std::optional<std::filesystem::path>& node_dir) {
  if (node_dir) {
    auto node = *node_dir / "node";
    std::error_code ec;
    if (std::filesystem::is_regular_file(node, ec)) return node.string();
  }
  return "node";
}

}  // namespace vemor::login
