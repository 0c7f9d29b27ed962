#include "server/src/git/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/rt/runtime.h"
#include "server/src/git/runner.h"
#include "tests/support/git_repo.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
using testing::use_git_options_here;
using testing::TempDir;

TEST(GitStatus, ChangeList) {
  using namespace std::string_literals;
  std::string name_status = "M\0a.txt\0D\0gone.txt\0R100\0old.txt\0new.txt\0A\0image.png\0X\0\0"s;
  std::string numstat = "3\t1\ta.txt\0000\t5\tgone.txt\0001\t1\t\0old.txt\0new.txt\0-\t-\timage.png\0+2\tx\tnone\0"s;
  auto list = parse_change_list(name_status, numstat);
  using K = FileChangeKind;
  EXPECT_EQ(list.changes, (std::vector<FileChange>{{"a.txt", K::Changed, 3, 1, false},
                                                   {"gone.txt", K::Removed, 0, 5, false},
                                                   {"new.txt", K::Renamed, 0, 0, false},
                                                   {"image.png", K::Added, 0, 0, false}}));
  EXPECT_EQ(list.left_out, 0u);

  std::string many;
  for (int i = 0; i < 301; ++i) many += "A"s + '\0' + "f" + std::to_string(i) + '\0';
  auto cut = parse_change_list(many, "");
  EXPECT_EQ(cut.changes.size(), 300u);
  EXPECT_EQ(cut.left_out, 1u);
  EXPECT_EQ(cut.changes.back().path, "f299");

  EXPECT_EQ(parse_count("+12"), 12u);
  EXPECT_EQ(parse_count("4294967296"), 0u);
  EXPECT_EQ(parse_count("-"), 0u);
  EXPECT_EQ(parse_count("+"), 0u);
  EXPECT_EQ(parse_time(" 1700000000 "), 1700000000u);
}

TEST(GitStatus, UnifiedDiff) {
  EXPECT_EQ(parse_unified_diff("diff --git a/x b/x\nBinary files a/x and b/x differ\n"), (UnifiedDiff{"", false, true}));
  EXPECT_EQ(parse_unified_diff("Binary files\n"), (UnifiedDiff{"", false, false}));
  EXPECT_EQ(parse_unified_diff("Binary files x\r\n"), (UnifiedDiff{"", false, true}));
  EXPECT_EQ(parse_unified_diff(""), (UnifiedDiff{}));
  EXPECT_EQ(parse_unified_diff("@@ -1 +1 @@\n-a\n+b\n"), (UnifiedDiff{"@@ -1 +1 @@\n-a\n+b\n", false, false}));
  EXPECT_EQ(parse_unified_diff("diff\n--- a\n+++ b\n@@ -1 +1 @@\n+b"), (UnifiedDiff{"@@ -1 +1 @@\n+b", false, false}));

  // 300,000 bytes of hunks: cut at a line end within the limit.
  std::string big = "header\n@@ -1 +1 @@\n";
  while (big.size() < 300'000) big += "+čeština a další řádek\n";
  auto cut = parse_unified_diff(big);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.text.size(), kDiffTextLimit);
  EXPECT_TRUE(cut.text.ends_with('\n'));
  EXPECT_EQ(cut.text, big.substr(7, cut.text.size()));
  EXPECT_GT(cut.text.size(), kDiffTextLimit - 40);

  // Exactly at the limit nothing is cut.
  std::string exact = "@@" + std::string(kDiffTextLimit - 2, 'x');
  EXPECT_FALSE(parse_unified_diff(exact).truncated);
  // One line longer than the limit: cut at a character boundary.
  std::string one_line = "@@ " + std::string(kDiffTextLimit, 'x');
  auto long_line = parse_unified_diff(one_line);
  EXPECT_TRUE(long_line.truncated);
  EXPECT_EQ(long_line.text.size(), kDiffTextLimit);
}

struct Env {
  Env() { use_git_options_here(); }
};

TEST(GitStatus, AgainstARepository) {
  Env env;
  TempDir dir;
  rt::Runtime rt(2);
  // Outside a repository.
  std::filesystem::create_directories(dir / "plain");
  EXPECT_EQ(rt.block_on(repo_state(dir / "plain")), GitState::NotVersioned);
  EXPECT_TRUE(rt.block_on(git::status(dir / "plain")).empty());
  EXPECT_EQ(rt.block_on(current_branch(dir / "plain")), "");

  GitRepo repo(dir / "repo");
  auto project = repo / "sub";
  // No commit yet: files make it Changed, and the branch is the unborn one.
  repo.write("sub/a.txt", "a\n");
  EXPECT_EQ(rt.block_on(repo_state(project)), GitState::Changed);
  EXPECT_EQ(rt.block_on(current_branch(project)), "main");
  auto first = repo.commit_all("first");
  EXPECT_EQ(rt.block_on(repo_state(project)), GitState::Clean);

  // A rename below the project and a change outside it.
  repo.git({"mv", "sub/a.txt", "sub/b.txt"});
  repo.write("top.txt", "outside\n");
  repo.write("sub/new dir/x.txt", "x\n");
  EXPECT_EQ(rt.block_on(git::status(project)), (std::vector<std::string>{"a.txt -> b.txt", "new dir/"}));
  EXPECT_EQ(rt.block_on(repo_state(project)), GitState::Changed);

  // The change list of a commit, relative to the project.
  auto second = repo.commit_all("second");
  auto listed = rt.block_on(diff(project, second, std::nullopt));
  ASSERT_TRUE(listed);
  using K = FileChangeKind;
  EXPECT_EQ(listed->changes, (std::vector<FileChange>{{"b.txt", K::Renamed, 0, 0, false},
                                                      {"new dir/x.txt", K::Added, 1, 0, false}}));
  auto against = rt.block_on(diff(project, second, first));
  ASSERT_TRUE(against);
  EXPECT_EQ(against->changes, listed->changes);
  auto bad = rt.block_on(diff(project, "-p", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), "-p není otisk commitu");
  bad = rt.block_on(diff(project, second, std::string("HEAD")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), "HEAD není otisk commitu");

  // Detached, then in the middle of a merge (which wins over changes).
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(rt.block_on(repo_state(project)), GitState::DetachedHead);
  EXPECT_EQ(rt.block_on(current_branch(project)), "HEAD");
  repo.git({"checkout", "-q", "main"});
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("sub/b.txt", "other\n");
  repo.commit_all("other");
  repo.git({"checkout", "-q", "main"});
  repo.write("sub/b.txt", "main\n");
  repo.commit_all("main");
  repo.git({"merge", "-q", "other"}, true);
  repo.write("sub/untracked.txt", "u\n");
  EXPECT_EQ(rt.block_on(repo_state(project)), GitState::MergeState);
}


// The project's folder may be named in any bytes a folder can have: its
// place in the repository is taken off git's names as it is, so the changes
// are named relative to the project.
TEST(GitStatus, AProjectFolderWithALeadingBlankOrANameThatIsNotUtf8) {
  Env env;
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  for (std::string folder : {" lead", "caf\xe9", "\xc2\xa0nbsp"}) {
    repo.write(folder + "/a.txt", "a\n");
    repo.write(folder + "/b.txt", "b\n");
    repo.commit_all(folder);
    repo.write(folder + "/a.txt", "changed\n");
    repo.git({"mv", folder + "/b.txt", folder + "/c.txt"});
    repo.write(folder + "/new.txt", "new\n");
    EXPECT_EQ(rt.block_on(git::status(repo / folder)),
              (std::vector<std::string>{"a.txt", "b.txt -> c.txt", "new.txt"}))
        << folder;
    repo.commit_all("again");
  }
}

// A repository can make `git status` and the change list of a commit write
// more than the Server keeps of one git output. What was kept still says what
// it is: changes, listed as whole names and counted, never an empty list that
// reads as a clean repository or a commit that changed nothing.
TEST(GitStatus, ListingsPastTheOutputLimitStillNameTheChanges) {
  Env env;
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  // Long names in a deep folder: a few thousand untracked files pass the
  // limit. A tracked file in the same folder keeps git listing them one by
  // one instead of the folder alone.
  std::filesystem::path folder;
  std::size_t depth = (3900 - repo.dir().string().size()) / 241 - 1;
  for (std::size_t i = 0; i < depth; ++i) folder /= std::string(240, static_cast<char>('a' + i % 26));
  repo.write((folder / "tracked").string(), "t\n");
  repo.commit_all("deep");
  auto name_of = [](std::size_t i) { return fmt::format("{:0>6}{}", i, std::string(200, 'n')); };
  std::size_t record = folder.string().size() + 1 + name_of(0).size() + 4;
  std::size_t files = kOutputLimit / record + 100;
  for (std::size_t i = 0; i < files; ++i) {
    std::ofstream(repo.dir() / folder / name_of(i)).put('x');
  }
  EXPECT_EQ(rt.block_on(repo_state(repo.dir())), GitState::Changed);
  auto listed = rt.block_on(git::status(repo.dir()));
  ASSERT_FALSE(listed.empty());
  EXPECT_LT(listed.size(), files);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    ASSERT_EQ(listed[i], (folder / name_of(i)).string()) << i;
  }

  auto commit = repo.commit_all("many");
  auto changes = rt.block_on(diff(repo.dir(), commit, std::nullopt));
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->changes.size(), kChangeListLimit);
  EXPECT_EQ(changes->left_out, files - kChangeListLimit);
  for (std::size_t i = 0; i < kChangeListLimit; ++i) {
    ASSERT_EQ(changes->changes[i], (FileChange{(folder / name_of(i)).string(), FileChangeKind::Added, 1, 0, false}))
        << i;
  }
}

// The change list names each file as it is on disk, whatever the name holds,
// so that the phone can ask for its diff or put it back.
TEST(GitStatus, ChangeListKeepsOddNamesWhole) {
  Env env;
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("sub/keep.txt", "k\n");
  repo.write("sub/old \"name\".txt", "r\n");
  auto first = repo.commit_all("first");
  const std::vector<std::string> names = {
      "a b.md",       "q\"uote.md",   "é.md",          "tab\there.md", "new\nline.md",
      "back\\slash.md", " lead.md",   "trail.md ",     "arrow -> x.md", "ctl\x01.md",
  };
  for (const auto& name : names) repo.write("sub/" + name, "line one\nline two\n");
  repo.git({"mv", "sub/old \"name\".txt", "sub/new\tname.txt"});
  auto second = repo.commit_all("second");
  using K = FileChangeKind;
  std::vector<FileChange> expected;
  for (const auto& name : names) expected.push_back({name, K::Added, 2, 0, false});
  expected.push_back({"new\tname.txt", K::Renamed, 0, 0, false});
  std::sort(expected.begin(), expected.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  for (auto base : {std::optional<std::string>(), std::optional<std::string>(first)}) {
    auto listed = rt.block_on(diff(repo / "sub", second, base));
    ASSERT_TRUE(listed);
    auto changes = listed->changes;
    std::sort(changes.begin(), changes.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    std::vector<std::string> paths;
    std::vector<std::string> expected_paths;
    for (const auto& change : changes) paths.push_back(change.path);
    for (const auto& change : expected) expected_paths.push_back(change.path);
    EXPECT_EQ(paths, expected_paths);
    EXPECT_EQ(changes, expected);
  }
}

}  // namespace
}  // namespace vemor::git
