#include "tests/support/children.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vemor::testing {

namespace {

// The fields of /proc/<pid>/stat after the command name.
std::optional<std::string> stat_fields(pid_t pid) {
  std::string stat;
  // A process that ends between the open and the read fails the read
  // (ESRCH), which the stream reports by throwing.
  try {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    stat.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto close = stat.rfind(')');
  if (close == std::string::npos || stat.size() <= close + 2) return std::nullopt;
  return stat.substr(close + 2);
}

// Live processes whose group (or, with `by_session`, session) is `id`.
std::vector<pid_t> live_with(pid_t id, bool by_session) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(std::stoi(name));
    if (!fields) continue;
    std::istringstream in(*fields);
    std::string state;
    pid_t ppid = 0, pgrp = 0, sid = 0;
    in >> state >> ppid >> pgrp >> sid;
    if ((by_session ? sid : pgrp) == id && state != "Z" && state != "X") out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

std::vector<pid_t> live_members(pid_t pgid) { return live_with(pgid, false); }

std::vector<pid_t> session_members(pid_t sid) { return live_with(sid, true); }

bool alive(pid_t pid) {
  auto fields = stat_fields(pid);
  return fields && !fields->empty() && (*fields)[0] != 'Z' && (*fields)[0] != 'X';
}

std::optional<pid_t> process_group(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  std::istringstream in(*fields);
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  in >> state >> ppid >> pgrp;
  return pgrp;
}

std::vector<int> open_fds(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    out.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    auto parent = parents.back();
    parents.pop_back();
    // Each thread's children: a process started from any of the threads.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child = 0; in >> child;) {
        out.push_back(child);
        parents.push_back(child);
      }
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string line;
  try {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
    line.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
  if (!line.empty() && line.back() == '\0') line.pop_back();
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

std::vector<int> processes_in(const std::filesystem::path& dir) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_ec);
    if (!link_ec && cwd == dir) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace vemor::testing
