#include "server/src/session/git_requests.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <map>

#include "kernel/src/messages/fit.h"
#include "platform/rt/runtime.h"
#include "platform/fs.h"
#include "server/src/git/snapshot.h"
#include "server/src/git/status.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"

namespace vemor::session {
namespace {

messages::ControlMessage decoded(const Bytes& frame) {
  EXPECT_TRUE(messages::frame_fits(frame));
  auto parsed = frame::parse(frame).value().value();
  return messages::decode_control(parsed.frame.type, parsed.frame.body).value();
}

std::vector<std::string> names(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i) + std::string(size, 'p'));
  return out;
}

// Each answer keeps its list's first entries, as many as one frame holds.
TEST(GitAnswers, ListsAreCutToTheFrameLimit) {
  messages::GitBranches branches{{{"main", true, 1, 0, 0}}, messages::GitState::Changed, names(100'000, 20)};
  auto got = std::get<messages::GitBranches>(decoded(git_branches_frame(branches)));
  EXPECT_GT(got.changed.size(), 30'000u);
  EXPECT_LT(got.changed.size(), 100'000u);
  EXPECT_TRUE(std::equal(got.changed.begin(), got.changed.end(), branches.changed.begin()));
  EXPECT_EQ(got.branches, branches.branches);
  EXPECT_EQ(got.state, messages::GitState::Changed);

  // A branch list too long by itself keeps its first branches, no entries.
  messages::GitBranches many;
  for (const auto& name : names(5000, 400)) many.branches.push_back({name, false, 0, 0, 0});
  many.changed = {"x"};
  got = std::get<messages::GitBranches>(decoded(git_branches_frame(many)));
  EXPECT_TRUE(got.changed.empty());
  EXPECT_GT(got.branches.size(), 1000u);
  EXPECT_LT(got.branches.size(), 5000u);
  EXPECT_EQ(got.branches.front(), many.branches.front());

  // A commit's changes count the ones left out in `truncated`.
  messages::GitCommit commit{"abc", {}, 7, "def"};
  for (const auto& path : names(300, 4000)) commit.changes.push_back({path, messages::FileChangeKind::Added, 1, 0, false});
  auto cut = std::get<messages::GitCommit>(decoded(git_commit_frame(commit)));
  EXPECT_LT(cut.changes.size(), 300u);
  EXPECT_EQ(cut.truncated, 7 + 300 - cut.changes.size());
  EXPECT_EQ(cut.hash, "abc");
  EXPECT_EQ(cut.base, "def");
  commit.changes.resize(3);
  EXPECT_EQ(std::get<messages::GitCommit>(decoded(git_commit_frame(commit))), commit);

  // The history keeps its newest commits, which come first.
  messages::GitLog log{"main", {}};
  for (const auto& subject : names(500, 3000)) log.commits.push_back({"abc", {"def"}, "A", 1, subject, {}});
  auto history = std::get<messages::GitLog>(decoded(git_log_frame(log)));
  EXPECT_EQ(history.branch, "main");
  EXPECT_GT(history.commits.size(), 100u);
  EXPECT_LT(history.commits.size(), 500u);
  EXPECT_TRUE(std::equal(history.commits.begin(), history.commits.end(), log.commits.begin()));

  messages::GitOperationResult refused{false, "main", "switch refused", names(2000, 1000)};
  auto result = std::get<messages::GitOperationResult>(decoded(git_operation_frame(refused)));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.description, "switch refused");
  EXPECT_GT(result.obstacles.size(), 500u);
  EXPECT_LT(result.obstacles.size(), 2000u);

  // git's complaint (a commit hook's output, say) may be longer than a
  // frame by itself: its end gives way.
  messages::GitOperationResult noisy{false, "main", std::string(3'000'000, 'e'), {"a.c"}};
  result = std::get<messages::GitOperationResult>(decoded(git_operation_frame(noisy)));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.branch, "main");
  EXPECT_GT(result.description.size(), 500'000u);
  EXPECT_TRUE(result.description.starts_with("eee"));
  EXPECT_TRUE(result.description.ends_with("…"));
}

// The diff of a working-tree file is asked for by the entry the phone was
// shown. A name that git quotes or that is not UTF-8 reads differently there
// than on disk, and still names its file, tracked or new; so does a name
// that holds " -> " without being a rename, and a rename by its two names.
// A commit's files are asked for by the name its change list gave.
TEST(GitAnswers, DiffOfAnEntryAsItWasShown) {
  testing::use_git_options_here();
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  const std::string tracked[] = {"say \"hi\".txt", "tab\there.txt", "caf\xe9.txt", "plain.txt", "arrow -> x.txt"};
  for (const auto& name : tracked) repo.write(name, "before\n");
  repo.write("old.txt", "one\ntwo\nthree\nfour\nbefore\n");
  repo.commit_all("first");
  for (const auto& name : tracked) repo.write(name, "after\n");
  repo.git({"mv", "old.txt", "moved -> on.txt"});
  repo.write("moved -> on.txt", "one\ntwo\nthree\nfour\nafter\n");
  repo.write("new \"one\".txt", "after\n");
  repo.write("new -> two.txt", "after\n");
  rt::Runtime rt(2);
  auto changed = rt.block_on(git::status(repo.dir()));
  ASSERT_EQ(changed.size(), 8u);
  for (const auto& entry : changed) {
    auto diff = rt.block_on(git_diff(repo.dir(), messages::GitDiffRequest{"", entry, ""}));
    EXPECT_EQ(diff.path, entry);
    EXPECT_NE(diff.text.find("+after\n"), std::string::npos) << entry << ": " << diff.text;
  }

  auto commit = repo.commit_all("second");
  auto listed = rt.block_on(git_commit(repo.dir(), messages::GitCommitRequest{commit, ""}));
  ASSERT_EQ(listed.changes.size(), 8u);
  for (const auto& change : listed.changes) {
    auto diff = rt.block_on(git_diff(repo.dir(), messages::GitDiffRequest{commit, change.path, ""}));
    EXPECT_NE(diff.text.find("+after\n"), std::string::npos) << change.path << ": " << diff.text;
  }
}

// A turn's or a commit's file whose name is not UTF-8 is listed by the name
// the phone can show, and that name still gives its diff and tells rightly
// whether the file is back as it was.
TEST(GitAnswers, ATurnsFileWhoseNameIsNotUtf8) {
  testing::use_git_options_here();
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  const std::string name = "caf\xe9.txt";
  repo.write(name, "before\n");
  repo.commit_all("first");
  rt::Runtime rt(2);
  auto before = rt.block_on(git::snapshot(repo.dir()));
  repo.write(name, "after\n");
  auto after = rt.block_on(git::snapshot(repo.dir()));
  ASSERT_TRUE(before && after);
  auto commit = repo.commit_all("second");

  struct Case {
    std::string_view name;
    std::string hash;
    std::string base;
  } cases[] = {{"a turn", *after, *before}, {"a commit", commit, ""}};
  for (const auto& c : cases) {
    auto listed = rt.block_on(git_commit(repo.dir(), messages::GitCommitRequest{c.hash, c.base}));
    ASSERT_EQ(listed.changes.size(), 1u) << c.name;
    const auto& change = listed.changes[0];
    EXPECT_EQ(change.path, "caf\xEF\xBF\xBD.txt") << c.name;
    EXPECT_FALSE(change.restored) << c.name;
    auto diff = rt.block_on(git_diff(repo.dir(), messages::GitDiffRequest{c.hash, change.path, c.base}));
    EXPECT_NE(diff.text.find("+after\n"), std::string::npos) << c.name << ": " << diff.text;
  }
}

// A diff the phone reads runs no program that the repository names: a
// text conversion chosen in .gitattributes and set in the repository's own
// configuration would run at every look at a changed file, a turn's among
// them. The phone is shown the file's own lines.
TEST(GitAnswers, DiffRunsNoTextConversion) {
  testing::use_git_options_here();
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  auto ran = dir / "ran";
  auto program = dir / "program";
  ASSERT_TRUE(fs::write_file(program, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\necho converted\n", ran.string()),
                             0755));
  repo.write(".gitattributes", "*.txt diff=shown\n");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.git({"config", "diff.shown.textconv", program.string()});
  rt::Runtime rt(2);
  auto before = rt.block_on(git::snapshot(repo.dir()));
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "new\n");
  auto after = rt.block_on(git::snapshot(repo.dir()));
  ASSERT_TRUE(before && after);
  auto commit = repo.commit_all("second");
  repo.write("a.txt", "three\n");
  repo.write("later.txt", "later\n");

  struct Case {
    std::string_view name;
    messages::GitDiffRequest request;
    std::string_view line;
  } cases[] = {
      {"a turn's file", {*after, "a.txt", *before}, "+two\n"},
      {"a commit's file", {commit, "a.txt", ""}, "+two\n"},
      {"a working-tree file", {"", "a.txt", ""}, "+three\n"},
      {"a new file", {"", "later.txt", ""}, "+later\n"},
  };
  for (const auto& c : cases) {
    auto diff = rt.block_on(git_diff(repo.dir(), c.request));
    EXPECT_NE(diff.text.find(c.line), std::string::npos) << c.name << ": " << diff.text;
    EXPECT_FALSE(fs::read_file(ran)) << c.name << ": " << fs::read_file(ran).value_or("");
    std::filesystem::remove(ran);
  }
}

}  // namespace
// A turn's link is back when it names what it named before: it was judged
// by the content of the file it points to, which is never what git keeps of
// a link, so a link put back was never shown as back.
TEST(GitAnswers, ALinkIsBackWhenItNamesWhatItNamedBefore) {
  testing::use_git_options_here();
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  std::filesystem::create_symlink("a.txt", repo / "link");
  repo.commit_all("first");
  rt::Runtime rt(2);
  auto before = rt.block_on(git::snapshot(repo.dir()));
  std::filesystem::remove(repo / "link");
  std::filesystem::create_symlink("b.txt", repo / "link");
  auto after = rt.block_on(git::snapshot(repo.dir()));
  ASSERT_TRUE(before && after);
  // The user puts the link back as it was.
  std::filesystem::remove(repo / "link");
  std::filesystem::create_symlink("a.txt", repo / "link");

  auto listed = rt.block_on(git_commit(repo.dir(), messages::GitCommitRequest{*after, *before}));
  std::map<std::string, bool> restored;
  for (const auto& change : listed.changes) restored[change.path] = change.restored;
  EXPECT_EQ(restored, (std::map<std::string, bool>{{"link", true}}));
  // Pointing elsewhere again, it is not back.
  std::filesystem::remove(repo / "link");
  std::filesystem::create_symlink("b.txt", repo / "link");
  listed = rt.block_on(git_commit(repo.dir(), messages::GitCommitRequest{*after, *before}));
  ASSERT_EQ(listed.changes.size(), 1u);
  EXPECT_FALSE(listed.changes[0].restored);
}

// A file far larger than git reads as text (a sparse one a build left or
// rewrote, say), new or tracked, is shown as git shows it, a binary file, at
// once: git hashed it whole first, and for a file of a terabyte the phone's
// Control stream waited the whole of git's time limit for an empty answer.
// A new file within that size still shows its lines.
TEST(GitAnswers, AHugeFileIsBinaryWithoutBeingRead) {
  testing::use_git_options_here();
  // Past this limit a git still hashing gives no answer at all.
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_GIT_LIMIT_MS", "30000");
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.write("tracked.img", "small\n");
  repo.commit_all("first");
  repo.write("small.txt", "small\n");
  repo.write("huge.img", "");
  for (const char* name : {"huge.img", "tracked.img"}) {
    ASSERT_EQ(::truncate((repo / name).c_str(), off_t{1} << 40), 0) << name;
  }
  rt::Runtime rt(2);
  for (const char* name : {"huge.img", "tracked.img"}) {
    auto huge = rt.block_on(git_diff(repo.dir(), messages::GitDiffRequest{"", name, ""}));
    EXPECT_TRUE(huge.binary) << name;
    EXPECT_EQ(huge.text, "") << name;
  }
  auto small = rt.block_on(git_diff(repo.dir(), messages::GitDiffRequest{"", "small.txt", ""}));
  EXPECT_EQ(small.text, "@@ -0,0 +1 @@\n+small\n");
  EXPECT_FALSE(small.binary);
}

// A file added to the index while small and grown huge since (a disk image
// a build rewrote as a sparse file of terabytes) is new to HEAD, and git
// hashed it whole before calling it binary: the phone's Control stream
// waited out git's time limit for an answer that needs no git at all. With
// a limit far beyond the wait here, a git still hashing holds the answer.
TEST(GitAnswers, AHugeFileAddedToTheIndexIsBinaryWithoutBeingRead) {
  testing::use_git_options_here();
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_GIT_LIMIT_MS", "180000");
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.write("added.img", "small\n");
  repo.git({"add", "added.img"});
  ASSERT_EQ(::truncate((repo / "added.img").c_str(), off_t{1} << 43), 0);
  rt::Runtime rt(2);
  std::promise<messages::GitDiff> answered;
  auto answer = answered.get_future();
  auto ask = [](std::filesystem::path dir, std::promise<messages::GitDiff> to) -> asio::awaitable<void> {
    to.set_value(co_await git_diff(std::move(dir), messages::GitDiffRequest{"", "added.img", ""}));
  };
  asio::co_spawn(rt.context(), ask(repo.dir(), std::move(answered)), asio::detached);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "git is still hashing";
  auto diff = answer.get();
  EXPECT_TRUE(diff.binary);
  EXPECT_EQ(diff.text, "");
}

// Whether a turn's file is back as it was before the turn is asked of every
// change of a turn the phone opens. A file the turn changed and a build has
// grown huge since (a disk image rewritten as a sparse file of terabytes)
// was hashed whole by git to tell: the phone's Control stream waited out
// git's time limit for a "no" that its size gives at once. A file of the
// size it had is still judged by its content.
TEST(GitAnswers, AHugeFileIsNotBackWithoutBeingRead) {
  testing::use_git_options_here();
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_GIT_LIMIT_MS", "180000");
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("disk.img", "before\n");
  repo.write("same.txt", "before\n");
  repo.commit_all("first");
  rt::Runtime rt(2);
  auto before = rt.block_on(git::snapshot(repo.dir()));
  repo.write("disk.img", "during\n");
  repo.write("same.txt", "during\n");
  auto after = rt.block_on(git::snapshot(repo.dir()));
  ASSERT_TRUE(before && after);
  ASSERT_EQ(::truncate((repo / "disk.img").c_str(), off_t{1} << 43), 0);
  repo.write("same.txt", "before\n");
  std::promise<messages::GitCommit> answered;
  auto answer = answered.get_future();
  auto ask = [](std::filesystem::path dir, std::string after, std::string before,
                std::promise<messages::GitCommit> to) -> asio::awaitable<void> {
    messages::GitCommitRequest request{std::move(after), std::move(before)};
    auto listed = co_await git_commit(std::move(dir), std::move(request));
    to.set_value(std::move(listed));
  };
  asio::co_spawn(rt.context(), ask(repo.dir(), *after, *before, std::move(answered)), asio::detached);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "git is still hashing";
  std::map<std::string, bool> restored;
  for (const auto& change : answer.get().changes) restored[change.path] = change.restored;
  EXPECT_EQ(restored, (std::map<std::string, bool>{{"disk.img", false}, {"same.txt", true}}));
}

}  // namespace vemor::session
