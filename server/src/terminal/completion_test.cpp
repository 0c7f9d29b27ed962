#include "server/src/terminal/completion.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::commands {
namespace {

using testing::TempDir;

struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) saved = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

void program(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  fs::write_file(file, "#!/bin/sh\n", 0755).value();
}

TEST(Completion, TheCases) {
  TempDir dir;
  auto cwd = dir / "cwd";
  std::filesystem::create_directories(cwd / "gitdocs");
  std::filesystem::create_directories(cwd / "src/main");
  std::filesystem::create_directories(cwd / ".hidden");
  std::filesystem::create_directories(dir / "home/Documents");
  std::filesystem::create_directories(dir / "home/Downloads");
  fs::write_file(dir / "home/Dopis.txt", "x").value();
  fs::write_file(cwd / "src/main.cpp", "x").value();
  fs::write_file(cwd / "src/makefile", "x").value();
  fs::write_file(cwd / "src/other", "x").value();
  fs::write_file(cwd / ".gitignore", "x").value();
  fs::write_file(cwd / "gone.txt", "x").value();
  program(dir / "bin1/git");
  program(dir / "bin1/gitk.exe");
  program(dir / "bin2/git");
  program(dir / "bin2/gimp.cmd.bat");
  program(dir / "bin2/GIT.EXE");
  std::filesystem::create_directories(dir / "bin2/gifolder");
  EnvGuard home("HOME", (dir / "home").string());
  EnvGuard path("PATH", (dir / "bin1").string() + "::" + (dir / "bin2").string() + ":" + (dir / "none").string());

  struct Case {
    std::string word;
    bool first;
    std::vector<std::string> items;
  } cases[] = {
      // The first word, empty: the folders only.
      {"", true, {"gitdocs/", "src/"}},
      // A command name: folders, built-ins and programs, each once.
      {"gi", true, {"gimp.cmd", "git", "gitdocs/", "gitk"}},
      {"ec", true, {"echo"}},
      {"ex", true, {"exit", "export"}},
      // A separator turns file mode on.
      {"src/ma", true, {"src/main.cpp", "src/main/", "src/makefile"}},
      {"~/Do", false, {"~/Documents/", "~/Dopis.txt", "~/Downloads/"}},
      {".g", false, {".gitignore"}},
      {"g", false, {"gitdocs/", "gone.txt"}},
      {(cwd / "src/o").string(), false, {(cwd / "src/other").string()}},
      {"nothing/x", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(completions(cwd, c.word, c.first), c.items) << c.word;
}

TEST(Completion, AtMostTwoHundredInOrder) {
  TempDir dir;
  for (int i = 0; i < 250; ++i) fs::write_file(dir / ("f" + std::to_string(1000 - i)), "").value();
  auto items = completions(dir.path(), "f", false);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front(), "f1000");
  EXPECT_EQ(items.back(), "f949");
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
}

// No folder's name holds a NUL, so a word with one names a folder that cannot
// be read; the system would take the name only up to the NUL and list a
// folder the word does not name.
TEST(Completion, AWordWithANulListsNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub/inner");
  using namespace std::string_literals;
  for (const auto& word : {"sub\0zzz/"s, "sub\0/in"s, (dir / "sub").string() + "\0x/"s}) {
    EXPECT_EQ(completions(dir.path(), word, false), std::vector<std::string>{}) << word.size();
  }
}

}  // namespace
}  // namespace vemor::commands
