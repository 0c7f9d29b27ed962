#include "server/src/terminal/completion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/src/frame.h"
#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::commands {
namespace {

using testing::TempDir;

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
  testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  env.set("PATH", (dir / "bin1").string() + "::" + (dir / "bin2").string() + ":" + (dir / "none").string());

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

// A word may be as long as a frame, and a "~" with any number of separators
// after it still names the home folder: the answer costs memory by what one
// frame can carry, not by the word's length times the folder's names. The
// work runs in a child process, whose peak is its own.
TEST(Completion, ALongWordAgainstAFullFolderTakesMemoryByOneFrame) {
  TempDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  for (int i = 0; i < 400; ++i) fs::write_file(home / ("f" + std::to_string(1000 + i)), "").value();
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  const std::string typed = "~" + std::string(600 << 10, '/');
  auto growth = testing::peak_growth_kib_in_child([&] {
    auto items = completions(dir.path(), typed + "f", false);
    std::size_t total = 0;
    for (const auto& item : items) total += item.size();
    // Only the first name fits a frame beside the word; it comes first still.
    return items == std::vector<std::string>{typed + "f1000"} && total <= frame::kMaxBody;
  });
  ASSERT_TRUE(growth) << "the answer was not the first name that fits";
  // 400 copies of the word would be some 240 MiB.
  EXPECT_LT(*growth, 64 << 10);
}

// A folder of many names that all match: the answer keeps the first 200, and
// so does the memory it takes while the folder is read. The work runs in a
// child process, whose peak is its own.
TEST(Completion, AHugeFolderTakesMemoryByTheAnswer) {
  TempDir dir;
  constexpr int kNames = 120000;
  const std::string tail(240, 'x');
  for (int i = 0; i < kNames; ++i) {
    auto name = (dir / ("f" + std::to_string(100000 + i) + tail)).string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  auto growth = testing::peak_growth_kib_in_child([&] {
    auto items = completions(dir.path(), "f", false);
    return items.size() == kCompletionLimit && items.front() == "f100000" + tail &&
           items.back() == "f100199" + tail;
  });
  ASSERT_TRUE(growth) << "the answer was not the first 200 names";
  // Every name kept at once would be some 36 MiB.
  EXPECT_LT(*growth, 24 << 10);
}

}  // namespace
}  // namespace vemor::commands
