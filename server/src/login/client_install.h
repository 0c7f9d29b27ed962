// Installing an Agent's program when the Client asks for a sign-in and the
// program is missing: nobody watches a console, so the installer's output is
// kept (its last 64 KiB) for the texts the Client gets and the log excerpt,
// and the whole install has 10 minutes before its process group is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace vemor::login {

inline constexpr std::size_t kInstallerOutput = 64 << 10;
inline constexpr std::chrono::seconds kInstallLimit{600};

// How one installer run ended.
struct InstallerRun {
  // The system's reason when it could not be started.
  std::optional<std::string> start_error;
  bool success = false;
  bool timed_out = false;
  // Standard output and error together, the last 64 KiB.
  std::string output;
};

// Runs a program with stdin from /dev/null and PATH led by the node
// directory, until it ends or the deadline passes.
asio::awaitable<InstallerRun> run_installer(std::string program, std::vector<std::string> args,
                                            std::optional<std::filesystem::path> node_dir,
                                            std::chrono::steady_clock::time_point deadline);

// `argv` with "--version" added ended with 0 (a minute at most).
asio::awaitable<bool> answers_version(std::vector<std::string> argv, std::optional<std::filesystem::path> node_dir);

// Claude Code through npm, globally and then into `$HOME/.local`. None on
// success, else the text for the user.
asio::awaitable<std::optional<std::string>> install_claude_code_for_client(
    std::optional<std::filesystem::path> node_dir);

}  // namespace vemor::login
