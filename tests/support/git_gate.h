// Holds the snapshot of the working tree that a turn takes before its Prompt
// goes to the agent host: git on PATH goes through tests/fixtures/git_gate,
// which waits while the gate is closed. The gate is closed from the start
// and opened at the end at the latest, so that nothing waits for ever.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace vemor::testing {

class GitGate {
 public:
  GitGate() { std::ofstream(dir_.path() / "closed").put('\n'); }
  ~GitGate() { open(); }
  GitGate(const GitGate&) = delete;
  GitGate& operator=(const GitGate&) = delete;

  // Only the first snapshot is held; every later one goes through.
  void hold_first_only() { std::ofstream(dir_.path() / "one").put('\n'); }
  // With hold_first_only: whether a snapshot has come to the gate and is the
  // one held.
  bool holds_first() const { return std::filesystem::exists(dir_.path() / "taken"); }
  // Closes the gate again: the snapshots that come from now on wait.
  void close() { std::ofstream(dir_.path() / "closed").put('\n'); }
  void open() {
    std::error_code ignored;
    std::filesystem::remove(dir_.path() / "closed", ignored);
  }
  // What a process that runs git needs for the gate: PATH with the fixture
  // first, and where the gate is.
  std::map<std::string, std::optional<std::string>> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", (source_dir() / "tests/fixtures/git_gate").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"GIT_GATE", dir_.path().string()}};
  }

 private:
  TempDir dir_;
};

}  // namespace vemor::testing
