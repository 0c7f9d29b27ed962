// Scratch git repositories for tests, made and inspected with git itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace vemor::testing {

class GitRepo {
 public:
  // `git init` in `dir` (made when missing) with a fixed author and the
  // first branch `main`.
  explicit GitRepo(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  // Runs git in the repository (or in `dir_ / in`); the test fails on a
  // non-zero exit unless `may_fail`.
  RunResult git(const std::vector<std::string>& args, bool may_fail = false) const;
  RunResult git_in(const std::filesystem::path& dir, const std::vector<std::string>& args, bool may_fail = false) const;
  // git's standard output without the line end at its end.
  std::string out(const std::vector<std::string>& args) const;

  // Writes a file (folders made as needed).
  void write(std::string_view path, std::string_view content) const;
  // Adds everything and commits; the new commit's id.
  std::string commit_all(std::string_view message) const;

 private:
  std::filesystem::path dir_;
};

// The environment every git of a test runs with: a fixed author and
// committer, no user or system configuration.
RunOptions git_options();
// The same environment for the gits the code under test starts from this
// process: set in the process's own environment.
void use_git_options_here();

}  // namespace vemor::testing
