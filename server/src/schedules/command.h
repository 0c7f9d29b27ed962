// A schedule's command: its text run by /bin/sh in the project, in a process
// group of its own, under a time limit, its output collected.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/process.h"

namespace vemor::schedules {

// The output kept for the Conversation's event; the Run keeps 4096 of it.
inline constexpr std::size_t kEventOutputBytes = 16384;
inline constexpr std::size_t kRunOutputBytes = 4096;

struct CommandOutcome {
  // Not started, or the wait failed: no exit code, the output says why.
  bool finished = false;
  bool timed_out = false;
  // As a shell reports it: the code, or 128 + the signal that ended it.
  std::optional<std::int32_t> exit_code;
  // Standard output, then error output, as UTF-8, at most the last 16384
  // bytes (after "…" and a line feed when cut); empty when timed out.
  std::string output;
};

// The command line: the text on lines of its own in a group whose error
// output joins the standard output.
process::Command schedule_command(const std::string& text, const std::filesystem::path& project);

// Runs the text. `started` is told how to end the command's group once it
// runs (the Server's end kills running commands).
asio::awaitable<CommandOutcome> run_command(std::string text, std::filesystem::path project,
                                            std::chrono::steady_clock::duration limit,
                                            std::function<void(process::Killer)> started);

}  // namespace vemor::schedules
