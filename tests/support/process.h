// Runs the built vemor-server (or any program) as a person would, capturing
// what it prints and how it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/children.h"

namespace vemor::testing {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Another copy of the program to run than the built one.
  std::optional<std::filesystem::path> program;
  std::string stdin_text;
};

// This process's environment with the options' changes, as NAME=value entries.
std::vector<std::string> child_environment(const RunOptions& options);

// This process's sanitizer options with a quarantine of freed memory of `mb`
// MiB, for a child whose resident memory a test bounds: what the sanitizer
// holds back of the memory the child freed (256 MiB unless the options say
// otherwise) would read as the child's own.
std::string asan_options_with_quarantine(int mb);

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs vemor-server with the arguments (the program name is added).
RunResult run_server(const std::vector<std::string>& args, const RunOptions& options = {});

std::filesystem::path server_binary();

// The number of a process that has run and ended (forked, exited and reaped
// here), as a killed Server leaves it in the names of its files; -1 when no
// process could be made.
int ended_pid();
std::filesystem::path source_dir();

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `work` in a child process of its own, whose peak memory is its own,
// and answers by how much that peak passed what the child held as it began, in
// KiB; nothing when `work` answered false or the child did not end normally.
std::optional<long> peak_growth_kib_in_child(const std::function<bool()>& work);

}  // namespace vemor::testing
