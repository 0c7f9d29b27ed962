#include "tests/support/git_repo.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace vemor::testing {

RunOptions git_options() {
  RunOptions options;
  options.env["GIT_AUTHOR_NAME"] = "Tester";
  options.env["GIT_AUTHOR_EMAIL"] = "tester@example.com";
  options.env["GIT_COMMITTER_NAME"] = "Tester";
  options.env["GIT_COMMITTER_EMAIL"] = "tester@example.com";
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return options;
}

void use_git_options_here() {
  for (const auto& [name, value] : git_options().env) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

GitRepo::GitRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  git({"init", "-q", "-b", "main"});
}

RunResult GitRepo::git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          bool may_fail) const {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_program(argv, git_options());
  if (!may_fail) {
    EXPECT_EQ(result.status, 0) << "git";
    if (result.status != 0) {
      for (const auto& a : args) ADD_FAILURE() << "  " << a;
      ADD_FAILURE() << result.err;
    }
  }
  return result;
}

RunResult GitRepo::git(const std::vector<std::string>& args, bool may_fail) const {
  return git_in(dir_, args, may_fail);
}

std::string GitRepo::out(const std::vector<std::string>& args) const {
  auto text = git(args).out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void GitRepo::write(std::string_view path, std::string_view content) const {
  auto file = dir_ / path;
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(fs::write_file(file, content));
}

std::string GitRepo::commit_all(std::string_view message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", std::string(message)});
  return out({"rev-parse", "HEAD"});
}

}  // namespace vemor::testing
