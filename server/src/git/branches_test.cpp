#include "server/src/git/branches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/rt/runtime.h"
#include "server/src/git/operations.h"
#include "server/src/git/status.h"
#include "tests/support/git_repo.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
using testing::use_git_options_here;
using testing::TempDir;

// One history line: the fields joined by the unit separator.
std::string line(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    if (!out.empty()) out += '\x1f';
    out += f;
  }
  return out;
}

TEST(GitLog, Lines) {
  auto merge = parse_log_line(line({"abc1234", "1111111 2222222", "Jan Novák ", "1700000000", "  Merge větve",
                                    "HEAD -> main, origin/main, tag: release"}));
  ASSERT_TRUE(merge);
  EXPECT_EQ(*merge, (Commit{"abc1234", {"1111111", "2222222"}, "Jan Novák ", 1700000000, "  Merge větve",
                            {"main", "origin/main", "tag: release"}}));
  auto root = parse_log_line(line({"def5678", "", "A", "x", "first", ""}));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (Commit{"def5678", {}, "A", 0, "first", {}}));
  EXPECT_EQ(parse_log_line(line({"d", "", "", "", "", "HEAD"}))->tags, std::vector<std::string>{"HEAD"});
  EXPECT_EQ(parse_log_line(line({"d", "", "", "", "", "HEAD -> main, tag: stable"}))->tags,
            (std::vector<std::string>{"main", "tag: stable"}));
  EXPECT_EQ(parse_log_line("abc"), (Commit{"abc", {}, "", 0, "", {}}));
  EXPECT_FALSE(parse_log_line(line({" ", "p"})));
  EXPECT_EQ(parse_log_output(line({"a"}) + "\n\n" + line({"b"}) + "\r\n").size(), 2u);

  EXPECT_EQ(log_length(0), 50u);
  EXPECT_EQ(log_length(7), 7u);
  EXPECT_EQ(log_length(1000), 500u);
  EXPECT_EQ(log_length(4294967295u), 500u);
}

// Every field of a history line is cut to its limit at a character
// boundary, however the output is split into pieces on its way in.
TEST(GitLog, FieldsAreCutAsTheOutputStreams) {
  std::string subject = "č" + std::string(kLogSubjectLimit, 'x');
  std::string author = std::string(kLogAuthorLimit - 1, 'a') + "é";
  std::string decorations;
  while (decorations.size() < 2 * kLogDecorationsLimit) decorations += "tag: v1, ";
  std::string output = line({"h1", "p1 p2", author, "1700000000", subject, decorations, "extra"}) + "\n" +
                       line({"h2", "", "short", "1", "ok", ""});
  auto whole = cut_log_fields(output);
  std::string pieced;
  auto cutter = log_field_cutter();
  for (std::size_t at = 0; at < output.size(); at += 7) cutter(std::string_view(output).substr(at, 7), pieced);
  cutter(std::string_view(), pieced);
  EXPECT_EQ(pieced, whole);

  auto commits = parse_log_output(whole);
  ASSERT_EQ(commits.size(), 2u);
  // The author's last character does not fit whole and goes entirely.
  EXPECT_EQ(commits[0].author, std::string(kLogAuthorLimit - 1, 'a'));
  EXPECT_EQ(commits[0].description, subject.substr(0, kLogSubjectLimit));
  EXPECT_EQ(commits[0].time_unix, 1700000000u);
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(commits[0].tags.empty());
  EXPECT_LE(whole.find('\n'), 2 + 5 + kLogAuthorLimit + 10 + kLogSubjectLimit + kLogDecorationsLimit + 7);
  EXPECT_EQ(commits[1], (Commit{"h2", {}, "short", 1, "ok", {}}));
  // Short lines pass unchanged.
  std::string plain = line({"a", "b", "c", "1", "s", "HEAD -> main"}) + "\n" + line({"d", "", "", "", "", ""});
  EXPECT_EQ(cut_log_fields(plain), plain);
}

// A project may hold a file or a folder named HEAD: git's history of HEAD
// is still the history, not a question of which of the two was meant.
TEST(GitLog, AProjectThatHoldsAFileNamedHead) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  for (std::string name : {"HEAD", "HEAD/inside.txt"}) {
    GitRepo repo(dir / std::to_string(name.size()));
    repo.write(name, "not a revision\n");
    auto id = repo.commit_all("first");
    auto history = rt.block_on(log(repo.dir(), 50));
    ASSERT_TRUE(history) << name;
    EXPECT_EQ(history->status.code, 0) << name << ": " << history->err;
    auto commits = parse_log_output(history->out);
    ASSERT_EQ(commits.size(), 1u) << name;
    EXPECT_TRUE(id.starts_with(commits[0].hash)) << name;
  }
}

// An author's name and a subject are the repository's text and may hold the
// byte that divides the fields of a history line: it stays in its field (as
// a blank), and the time, the subject and the names after it stay theirs.
TEST(GitLog, TheFieldSeparatorInAnAuthorOrASubjectStaysInItsField) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "r");
  repo.write("a.txt", "a\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "--author=Ann\x1f" "1234\x1f" "Bee <ann@example.com>", "-m",
            "sub\x1f" "ject\x1f" "HEAD -> fake"});
  repo.git({"tag", "v1"});
  auto id = repo.out({"rev-parse", "HEAD"});
  auto time = repo.out({"log", "-1", "--format=%at"});
  auto history = rt.block_on(log(repo.dir(), 50));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status.code, 0) << history->err;
  auto commits = parse_log_output(decode(history->out));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(id.starts_with(commits[0].hash));
  EXPECT_EQ(commits[0].author, "Ann 1234 Bee");
  EXPECT_EQ(commits[0].time_unix, std::stoull(time));
  EXPECT_EQ(commits[0].description, "sub ject HEAD -> fake");
  EXPECT_EQ(commits[0].tags, (std::vector<std::string>{"main", "tag: v1"}));
}

TEST(GitBranches, Lines) {
  auto list = parse_branch_lines("main\x1f" "1700000000\x1f*\nfeature/č\x1f+5\x1f \n--orphan=x\x1f" "1\x1f\n\x1f" "2\x1f\n"
                                 "old\x1f" "18446744073707811682\x1f\nlast\x1f" "9223372036854775807\x1f\n");
  // A time past 2^63 - 1 is no date git can show: it is a date before 1970
  // that git printed wrapped round.
  EXPECT_EQ(list, (std::vector<Branch>{{"main", true, 1700000000, 0, 0},
                                       {"feature/č", false, 5, 0, 0},
                                       {"old", false, 0, 0, 0},
                                       {"last", false, 9223372036854775807u, 0, 0}}));
}

TEST(GitBranches, AgainstARepository) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  // No commit yet: no branches, no history.
  repo.write("a.txt", "a\n");
  auto empty = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->branches.empty());
  EXPECT_EQ(empty->state, messages::GitState::Changed);
  auto no_history = rt.block_on(log(repo.dir(), 50));
  ASSERT_TRUE(no_history);
  EXPECT_NE(no_history->status.code, 0);

  repo.commit_all("first");
  repo.git({"checkout", "-q", "-b", "feature/č"});
  repo.write("b.txt", "b\n");
  repo.commit_all("second");
  repo.write("c.txt", "c\n");
  repo.commit_all("third");
  // A branch whose name reads as an option is no branch.
  repo.git({"update-ref", "refs/heads/--orphan=x", "HEAD"});
  auto listed = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->branches.size(), 2u);
  auto find = [&](std::string_view name) {
    for (const auto& b : listed->branches) {
      if (b.name == name) return b;
    }
    return Branch{};
  };
  EXPECT_EQ(find("main").ahead, 0u);
  EXPECT_FALSE(find("main").active);
  EXPECT_EQ(find("feature/č").ahead, 2u);
  EXPECT_EQ(find("feature/č").behind, 0u);
  EXPECT_TRUE(find("feature/č").active);
  EXPECT_EQ(listed->state, messages::GitState::Clean);

  // An origin/HEAD that names an option is no base: nothing is counted and
  // git is never handed the option.
  repo.git({"update-ref", "refs/remotes/origin/--output=" + (dir / "made").string(), "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/--output=" + (dir / "made").string()});
  listed = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(listed);
  for (const auto& b : listed->branches) EXPECT_EQ(b.ahead + b.behind, 0u) << b.name;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("made")) << entry.path();
  }
}

// A clone brings its tags, and a tag may share its name with a branch. The
// branch keeps its own name on the phone, is counted as the branch, and the
// operations on it reach the branch: switching to it stands on it, it does not
// leave HEAD detached at the commit.
TEST(GitBranches, ABranchNamedLikeATag) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"tag", "feature"});
  repo.git({"tag", "main"});
  repo.git({"tag", "old"});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("b.txt", "b\n");
  repo.commit_all("second");
  repo.write("c.txt", "c\n");
  repo.commit_all("third");
  repo.git({"update-ref", "refs/heads/old", "HEAD"});
  repo.git({"checkout", "-q", "main"});

  auto listed = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& b : listed->branches) names.push_back(b.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"feature", "main", "old"}));
  // The phone asks by the names it was given.
  auto listed_as = [&](std::string_view ending) {
    for (const auto& b : listed->branches) {
      if (b.name.ends_with(ending)) return b;
    }
    return Branch{};
  };
  EXPECT_EQ(listed_as("feature").ahead, 2u);
  EXPECT_EQ(rt.block_on(current_branch(repo.dir())), "main");

  namespace op = messages::git_operation;
  auto switched = rt.block_on(apply_operation(repo.dir(), op::SwitchBranch{listed_as("feature").name}));
  EXPECT_TRUE(switched.success) << switched.description;
  EXPECT_EQ(switched.branch, "feature");
  EXPECT_EQ(repo.out({"symbolic-ref", "-q", "HEAD"}), "refs/heads/feature");
  EXPECT_EQ(rt.block_on(current_branch(repo.dir())), "feature");

  auto deleted = rt.block_on(apply_operation(repo.dir(), op::DeleteBranch{listed_as("old").name}));
  EXPECT_TRUE(deleted.success) << deleted.description;
  EXPECT_EQ(deleted.branch, "feature");
  EXPECT_TRUE(repo.git({"rev-parse", "--verify", "-q", "refs/heads/old"}, true).status != 0);
  EXPECT_EQ(repo.out({"rev-parse", "refs/tags/old"}), repo.out({"rev-parse", "refs/heads/main"}));
}

// A tag named like the base branch, left behind on an older commit of it
// (a release tagged "main", or "master" from before a rename): the other
// branches are still counted against the branch, whether the base is the one
// origin/HEAD names or the first of main and master.
TEST(GitBranches, CountedAgainstTheBaseBranchNotATagOfItsName) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"tag", "main"});
  repo.write("b.txt", "b\n");
  repo.commit_all("second");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("c.txt", "c\n");
  repo.commit_all("third");
  repo.git({"update-ref", "refs/heads/old", "refs/tags/main"});
  auto counts = [&] {
    auto listed = rt.block_on(branches(repo.dir()));
    EXPECT_TRUE(listed);
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
    if (listed) {
      for (const auto& b : listed->branches) out[b.name] = {b.ahead, b.behind};
    }
    return out;
  };
  using Counts = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;
  Counts expected{{"feature", {1, 0}}, {"main", {0, 0}}, {"old", {0, 1}}};
  EXPECT_EQ(counts(), expected);
  repo.git({"update-ref", "refs/remotes/origin/main", "refs/heads/main"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  EXPECT_EQ(counts(), expected);

  // No branch main, only the tag: the base is master, the first of the two
  // that is a branch.
  repo.git({"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  repo.git({"branch", "-m", "main", "master"});
  Counts on_master{{"feature", {1, 0}}, {"master", {0, 0}}, {"old", {0, 1}}};
  EXPECT_EQ(counts(), on_master);
}

// A commit dated before 1970 comes with some imported histories, which git
// commit itself refuses to make. for-each-ref prints its date wrapped round
// to a 64-bit number near 2^64, while the history prints no date for it at
// all: the branch is no newest one, its time is unreadable.
TEST(GitBranches, ALastCommitDatedBefore1970) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  auto tree = repo.out({"mktree"});
  repo.write("old-commit", "tree " + tree +
                               "\nauthor A <a@b> -1739934 +0000\ncommitter A <a@b> -1739934 +0000\n\nimported\n");
  auto old = repo.out({"hash-object", "-t", "commit", "-w", "old-commit"});
  std::filesystem::remove(repo / "old-commit");
  repo.git({"update-ref", "refs/heads/imported", old});

  auto listed = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->branches.size(), 2u);
  EXPECT_EQ(listed->branches[0].name, "main");
  EXPECT_EQ(listed->branches[1].name, "imported");
  EXPECT_EQ(listed->branches[1].time_unix, 0u);
  // The same commit in the history.
  repo.git({"checkout", "-q", "imported"});
  auto history = rt.block_on(log(repo.dir(), 50));
  ASSERT_TRUE(history);
  auto commits = parse_log_output(history->out);
  auto imported = std::find_if(commits.begin(), commits.end(), [](const Commit& c) { return c.description == "imported"; });
  ASSERT_NE(imported, commits.end());
  EXPECT_EQ(imported->time_unix, 0u);
}

}  // namespace
}  // namespace vemor::git
