// Looking at processes from the outside, through /proc: whether one is
// alive, the members of a process group, a process's group, descriptors and
// environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vemor::testing {

// Processes (not zombies) whose process group is `pgid`.
std::vector<pid_t> live_members(pid_t pgid);
// Processes (not zombies) of the session `sid`.
std::vector<pid_t> session_members(pid_t sid);
// Running and not a zombie.
bool alive(pid_t pid);
std::optional<pid_t> process_group(pid_t pid);
// The numbers of the open descriptors.
std::vector<int> open_fds(pid_t pid);
// The processes `root` started, and theirs, and so on (not `root` itself).
std::vector<pid_t> descendants(pid_t root);
// The arguments of a running process, joined with blanks; empty once it is gone.
std::string command_line(pid_t pid);
// The processes whose working directory is `dir`: what a command run there
// left behind.
std::vector<int> processes_in(const std::filesystem::path& dir);

// Polls the condition until it holds or the limit passes (a killed process
// takes a moment to go).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vemor::testing
