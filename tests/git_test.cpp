// The git screens of the phone against the real Server: history, branches,
// the change list and diff of a commit, the seven operations, and values that
// must never reach git as options or lead out of the project. Every answer is
// checked against what git itself prints for the scratch repository the test
// makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kernel/src/frame.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/git_repo.h"
#include "tests/support/served_project.h"

namespace vemor::testing::git_test {
namespace {

using namespace std::chrono_literals;
namespace op = messages::git_operation;
using messages::GitOperationResult;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : text::split(text, '\n')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Every entry below the project directory, as git's -z output names them
// (no quoting at all), relative to the project.
std::vector<std::string> status_entries(const GitRepo& repo, const std::string& project) {
  auto raw = repo.git_in(repo / project, {"status", "--porcelain", "-z", "--", "."}).out;
  std::vector<std::string> out;
  auto fields = text::split(raw, '\0');
  auto strip = [&](std::string_view path) {
    std::string p(path);
    if (p.starts_with(project + "/")) p.erase(0, project.size() + 1);
    return p;
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].size() < 4) continue;
    auto path = strip(fields[i].substr(3));
    // A rename is "R  new" followed by the old name on its own.
    if (fields[i][0] == 'R') out.push_back(strip(fields[++i]) + " -> " + path);
    else out.push_back(path);
  }
  return out;
}

struct Project {
  TempDir dir;
  GitRepo repo{dir / "repo"};
  std::filesystem::path project = repo / "proj";
  std::unique_ptr<ServedProject> served;
  std::unique_ptr<PairedPhone> phone;

  void start(std::map<std::string, std::string> env = {}) {
    auto options = git_options();
    for (auto& [name, value] : env) options.env[name] = std::move(value);
    options.env["HOME"] = (dir / "home").string();
    options.env["SPDLOG_LEVEL"] = "debug";
    served = std::make_unique<ServedProject>(project, dir / "state", options);
    phone = served->pair();
    ASSERT_TRUE(phone);
  }

  GitOperationResult operate(messages::GitOperation operation) {
    return phone->ask<GitOperationResult>(messages::GitOperationRequest{std::move(operation)});
  }
};

TEST(GitScreens, HistoryBranchesChangesAndDiffsAsGitPrintsThem) {
  Project p;
  auto& repo = p.repo;
  repo.write("top.txt", "outside the project\n");
  repo.write("proj/a.txt", "a\n");
  repo.write("proj/mezera v názvu.txt", "jedna\n");
  repo.write("proj/čeština.md", "ahoj\n");
  repo.write("proj/image.bin", std::string("\x89PNG\0\0\0\x01", 8));
  repo.commit_all("první");
  for (int i = 0; i < 55; ++i) {
    repo.write("proj/log.txt", std::to_string(i) + "\n");
    repo.commit_all("commit " + std::to_string(i));
  }
  // 301 files in one commit.
  for (int i = 0; i < 301; ++i) repo.write("proj/many/f" + std::to_string(1000 + i) + ".txt", "x\ny\n");
  auto many = repo.commit_all("many files");
  // A diff of more than 300,000 bytes in one file.
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "řádek číslo " + std::to_string(i) + " s češtinou\n";
  repo.write("proj/big.txt", big);
  repo.write("proj/image.bin", std::string("\x89PNG\0\0\0\x02", 8));
  auto big_commit = repo.commit_all("big");
  repo.git({"checkout", "-q", "-b", "feature/č"});
  repo.write("proj/feature.txt", "f\n");
  repo.commit_all("feature one");
  repo.write("proj/feature.txt", "g\n");
  repo.commit_all("feature two");
  repo.git({"checkout", "-q", "main"});
  // The working tree: a rename, a change to a name with blanks, an untracked
  // folder, a change outside the project.
  repo.git({"mv", "proj/a.txt", "proj/b.txt"});
  repo.write("proj/mezera v názvu.txt", "dvě\n");
  repo.write("proj/nová složka/soubor.txt", "nový\n");
  repo.write("top.txt", "changed outside\n");
  p.start();
  auto& phone = *p.phone;

  // Branches, with ahead and behind against main, newest first.
  auto branches = phone.ask<messages::GitBranches>(messages::GitBranchesRequest{});
  EXPECT_EQ(branches.state, messages::GitState::Changed);
  EXPECT_EQ(branches.changed, status_entries(repo, "proj"));
  EXPECT_EQ(branches.changed, (std::vector<std::string>{"a.txt -> b.txt", "mezera v názvu.txt", "nová složka/"}));
  ASSERT_EQ(branches.branches.size(), 2u);
  EXPECT_EQ(branches.branches[0].name, "feature/č");
  EXPECT_EQ(branches.branches[0].ahead, 2u);
  EXPECT_EQ(branches.branches[0].behind, 0u);
  EXPECT_FALSE(branches.branches[0].active);
  EXPECT_EQ(branches.branches[0].time_unix, std::stoull(repo.out({"log", "-1", "--format=%ct", "feature/č"})));
  EXPECT_EQ(branches.branches[1].name, "main");
  EXPECT_TRUE(branches.branches[1].active);

  // The history: 50 for 0, 7, and at most 500.
  for (std::uint32_t limit : {0u, 7u, 1000u}) {
    auto log = phone.ask<messages::GitLog>(messages::GitLogRequest{limit});
    std::uint32_t n = limit == 0 ? 50 : std::min(limit, 500u);
    auto hashes = split_lines(repo.git({"rev-list", "--branches", "HEAD", "--date-order", "--abbrev-commit",
                                        "--max-count=" + std::to_string(n)})
                                  .out);
    auto subjects = split_lines(repo.git({"log", "--branches", "HEAD", "--date-order", "--format=%s",
                                          "--max-count=" + std::to_string(n)})
                                    .out);
    EXPECT_EQ(log.branch, "main");
    ASSERT_EQ(log.commits.size(), hashes.size()) << limit;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(log.commits[i].hash, hashes[i]);
      EXPECT_EQ(log.commits[i].description, subjects[i]);
      EXPECT_EQ(log.commits[i].author, "Tester");
    }
  }

  // The change list of a commit of 301 files: 300 listed and 1 counted.
  auto commit = phone.ask<messages::GitCommit>(messages::GitCommitRequest{many, ""});
  EXPECT_EQ(commit.hash, many);
  ASSERT_EQ(commit.changes.size(), 300u);
  EXPECT_EQ(commit.truncated, 1u);
  auto listed = split_lines(repo.git_in(p.project, {"show", "--format=", "--name-only", "--relative", many}).out);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(commit.changes[i].path, listed[i]);
    EXPECT_EQ(commit.changes[i].kind, messages::FileChangeKind::Added);
    EXPECT_EQ(commit.changes[i].added, 2u);
  }

  // The big diff is cut at a line end within 204,800 bytes of its first hunk.
  auto diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{big_commit, "big.txt", ""});
  auto shown = repo.git_in(p.project, {"show", "--format=", "--no-color", big_commit, "--", "big.txt"}).out;
  auto hunks = shown.substr(shown.find("\n@@") + 1);
  EXPECT_TRUE(diff.truncated);
  EXPECT_FALSE(diff.binary);
  EXPECT_EQ(diff.path, "big.txt");
  EXPECT_LE(diff.text.size(), 204'800u);
  EXPECT_GT(diff.text.size(), 204'000u);
  EXPECT_TRUE(diff.text.ends_with('\n'));
  EXPECT_EQ(diff.text, hunks.substr(0, diff.text.size()));
  // A binary file: no text.
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{big_commit, "image.bin", ""});
  EXPECT_EQ(diff.text, "");
  EXPECT_TRUE(diff.binary);
  // The working tree: a change to a name with blanks, the new side of a
  // rename, and an untracked file as added lines.
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", "mezera v názvu.txt", ""});
  EXPECT_EQ(diff.text, "@@ -1 +1 @@\n-jedna\n+dvě\n");
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", "nová složka/soubor.txt", ""});
  EXPECT_EQ(diff.text, "@@ -0,0 +1 @@\n+nový\n");
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", "a.txt -> b.txt", ""});
  EXPECT_EQ(diff.path, "a.txt -> b.txt");
  EXPECT_EQ(diff.text, "@@ -0,0 +1 @@\n+a\n");

  // A merge in progress wins over the changes; a detached head is named HEAD.
  repo.git({"stash", "-q", "-u"});
  repo.write("proj/feature.txt", "main side\n");
  repo.commit_all("main side");
  repo.git({"merge", "-q", "feature/č"}, true);
  branches = phone.ask<messages::GitBranches>(messages::GitBranchesRequest{});
  EXPECT_EQ(branches.state, messages::GitState::MergeState);
  repo.git({"merge", "--abort"});
  repo.git({"checkout", "-q", "--detach", "HEAD~1"});
  branches = phone.ask<messages::GitBranches>(messages::GitBranchesRequest{});
  EXPECT_EQ(branches.state, messages::GitState::DetachedHead);
  auto log = phone.ask<messages::GitLog>(messages::GitLogRequest{0});
  EXPECT_EQ(log.branch, "HEAD");
  ASSERT_EQ(log.commits.size(), 50u);
  auto detached = repo.out({"rev-parse", "--short", "HEAD"});
  auto at = std::find_if(log.commits.begin(), log.commits.end(),
                         [&](const messages::Commit& c) { return c.hash == detached; });
  ASSERT_NE(at, log.commits.end());
  EXPECT_EQ(at->tags, std::vector<std::string>{"HEAD"});
}

// A tree of the project's working tree as it is now, written with git on a
// private index: what a snapshot around a turn holds.
std::string tree_of_worktree(const GitRepo& repo, const TempDir& dir, const std::string& name) {
  auto options = git_options();
  options.env["GIT_INDEX_FILE"] = (dir / name).string();
  run_program({"git", "-C", repo.dir().string(), "read-tree", "HEAD"}, options);
  run_program({"git", "-C", repo.dir().string(), "add", "-A"}, options);
  auto tree = run_program({"git", "-C", repo.dir().string(), "write-tree"}, options).out;
  return std::string(text::trim(tree));
}

TEST(GitScreens, TheSevenOperations) {
  Project p;
  auto& repo = p.repo;
  repo.write("top.txt", "outside\n");
  repo.write("proj/tracked.txt", "původní\n");
  repo.write("proj/old.txt", "starý\n");
  repo.write("proj/sub/deep.txt", "hluboko\n");
  repo.commit_all("first");
  repo.git({"branch", "merged"});
  repo.git({"checkout", "-q", "-b", "unmerged"});
  repo.write("proj/u.txt", "u\n");
  repo.commit_all("unmerged work");
  repo.git({"checkout", "-q", "main"});
  p.start();
  auto head = [&] { return repo.out({"rev-parse", "HEAD"}); };

  // Switching with uncommitted changes is refused, with the changes named.
  repo.write("proj/tracked.txt", "změněný\n");
  auto result = p.operate(op::SwitchBranch{"merged"});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "v pracovním adresáři jsou nezapsané změny", {"tracked.txt"}}));
  // Names that git would read as options are no branches.
  result = p.operate(op::SwitchBranch{"-f"});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "větev -f v repozitáři není", {}}));
  repo.git({"update-ref", "refs/heads/--orphan=x", "HEAD"});
  result = p.operate(op::SwitchBranch{"--orphan=x"});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "větev --orphan=x v repozitáři není", {}}));
  EXPECT_EQ(repo.out({"symbolic-ref", "HEAD"}), "refs/heads/main");
  repo.git({"update-ref", "-d", "refs/heads/--orphan=x"});

  // Commit: the message is checked, the paths must be changes, and only the
  // project directory is committed; the answer is the new HEAD.
  result = p.operate(op::Commit{"  \n ", {}});
  EXPECT_EQ(result.description, "zpráva commitu je prázdná");
  result = p.operate(op::Commit{std::string(4001, 'x'), {}});
  EXPECT_EQ(result.description, "zpráva commitu je delší než 4000 znaků");
  result = p.operate(op::Commit{"zpráva", {"--output=x"}});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "soubor --output=x mezi změnami není", {}}));
  repo.write("top.txt", "changed outside\n");
  std::string message;
  for (int i = 0; i < 4000; ++i) message += "č";
  result = p.operate(op::Commit{"  " + message + "\n", {"tracked.txt"}});
  EXPECT_TRUE(result.success) << result.description;
  EXPECT_EQ(result.description, head());
  EXPECT_EQ(result.branch, "main");
  EXPECT_EQ(repo.out({"log", "-1", "--format=%s"}), message);
  EXPECT_EQ(repo.out({"status", "--porcelain"}), " M top.txt");
  repo.git({"checkout", "-q", "--", "top.txt"});

  // Switch, delete (active, unmerged, merged).
  result = p.operate(op::SwitchBranch{"merged"});
  EXPECT_EQ(result, (GitOperationResult{true, "merged", "", {}}));
  EXPECT_EQ(repo.out({"symbolic-ref", "--short", "HEAD"}), "merged");
  result = p.operate(op::DeleteBranch{"merged"});
  EXPECT_EQ(result.description, "větev, na které se stojí, smazat nejde — nejdřív přepni na jinou");
  p.operate(op::SwitchBranch{"main"});
  result = p.operate(op::DeleteBranch{"unmerged"});
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.description.find("not fully merged"), std::string::npos) << result.description;
  result = p.operate(op::DeleteBranch{"merged"});
  EXPECT_EQ(result, (GitOperationResult{true, "main", "", {}}));
  EXPECT_EQ(repo.out({"branch", "--list", "merged"}), "");

  // Abort a merge, only when one is in progress.
  result = p.operate(op::AbortMerge{});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "repozitář není uprostřed slučování", {}}));
  repo.write("proj/u.txt", "main side\n");
  repo.commit_all("conflicting");
  repo.git({"merge", "-q", "unmerged"}, true);
  result = p.operate(op::SwitchBranch{"unmerged"});
  EXPECT_EQ(result.description, "repozitář je uprostřed slučování — nejdřív ho dokonči nebo zruš");
  result = p.operate(op::AbortMerge{});
  EXPECT_EQ(result, (GitOperationResult{true, "main", "", {}}));
  EXPECT_FALSE(repo.git({"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}, true).status == 0);

  // Discard: an untracked file named *.log goes alone; a rename is undone as
  // a whole; a change in a folder of the project comes back from HEAD.
  repo.write("proj/*.log", "hvězdička\n");
  repo.write("proj/other.log", "jiný\n");
  repo.git({"mv", "proj/old.txt", "proj/new.txt"});
  repo.write("proj/sub/deep.txt", "změna\n");
  result = p.operate(op::Discard{{".git/config"}});
  EXPECT_EQ(result.description, "soubor .git/config mezi změnami není");
  result = p.operate(op::Discard{{"*.log", "old.txt -> new.txt", "sub/deep.txt"}});
  EXPECT_EQ(result, (GitOperationResult{true, "main", "", {}}));
  EXPECT_FALSE(fs::exists(p.project / "*.log"));
  EXPECT_TRUE(fs::exists(p.project / "other.log"));
  EXPECT_EQ(fs::read_file(p.project / "old.txt").value(), "starý\n");
  EXPECT_FALSE(fs::exists(p.project / "new.txt"));
  EXPECT_EQ(fs::read_file(p.project / "sub/deep.txt").value(), "hluboko\n");
  EXPECT_EQ(repo.out({"status", "--porcelain"}), "?? proj/other.log");
  std::filesystem::remove(p.project / "other.log");

  // Restore from the trees before and after a turn: a changed file comes
  // back, a link the turn added goes and what it points at stays.
  auto before = tree_of_worktree(repo, p.dir, "index-before");
  repo.write("proj/tracked.txt", "turn changed it\n");
  repo.write("cíl.txt", "target outside the project\n");
  std::filesystem::create_symlink(repo / "cíl.txt", p.project / "odkaz");
  auto after = tree_of_worktree(repo, p.dir, "index-after");
  auto restored = p.phone->ask<messages::GitCommit>(messages::GitCommitRequest{after, before});
  for (const auto& change : restored.changes) EXPECT_FALSE(change.restored) << change.path;
  result = p.operate(op::Restore{before, after, "tracked.txt"});
  EXPECT_EQ(result, (GitOperationResult{true, "main", "", {}}));
  EXPECT_EQ(fs::read_file(p.project / "tracked.txt").value(), std::string("změněný\n"));
  result = p.operate(op::Restore{before, after, "odkaz"});
  EXPECT_EQ(result, (GitOperationResult{true, "main", "", {}}));
  EXPECT_FALSE(fs::exists(p.project / "odkaz"));
  EXPECT_EQ(fs::read_file(repo / "cíl.txt").value(), "target outside the project\n");
  restored = p.phone->ask<messages::GitCommit>(messages::GitCommitRequest{after, before});
  ASSERT_EQ(restored.changes.size(), 2u);
  for (const auto& change : restored.changes) EXPECT_TRUE(change.restored) << change.path;
  result = p.operate(op::Restore{before, after, "old.txt"});
  EXPECT_EQ(result, (GitOperationResult{false, "", "old.txt se v tahu nezměnil", {}}));
  result = p.operate(op::Restore{"HEAD", after, "tracked.txt"});
  EXPECT_EQ(result, (GitOperationResult{false, "", "tracked.txt nejde vrátit", {}}));
  result = p.operate(op::Restore{before, after, "../top.txt"});
  EXPECT_EQ(result, (GitOperationResult{false, "", "../top.txt nejde vrátit", {}}));

  // Init: refused in a repository.
  result = p.operate(op::Init{});
  EXPECT_EQ(result, (GitOperationResult{false, "main", "pracovní adresář už pod správou verzí je", {}}));
}

// A commit whose summary (a line per new file) runs past what the Server keeps
// of git's output is made, and answered as made.
TEST(GitScreens, ACommitWithALongSummaryIsAnsweredAsMade) {
  Project p;
  p.repo.write("proj/a.txt", "a\n");
  p.repo.commit_all("first");
  auto deep = p.project;
  for (int i = 0; i < 12; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  for (int i = 0; i < 6500; ++i) fs::write_file(deep / fmt::format("f{:05}.txt", i), "x").value();
  p.start();
  auto result = p.operate(op::Commit{"many", {}});
  auto head = p.repo.out({"rev-parse", "HEAD"});
  EXPECT_EQ(result, (GitOperationResult{true, "main", head, {}})) << result.description;
  EXPECT_EQ(p.repo.out({"log", "-1", "--format=%s"}), "many");
}

TEST(GitScreens, InitInAPlainFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "plain");
  auto options = git_options();
  options.env["SPDLOG_LEVEL"] = "debug";
  ServedProject served(dir / "plain", dir / "state", options);
  auto phone = served.pair();
  ASSERT_TRUE(phone);
  auto branches = phone->ask<messages::GitBranches>(messages::GitBranchesRequest{});
  EXPECT_EQ(branches, (messages::GitBranches{{}, messages::GitState::NotVersioned, {}}));
  auto log = phone->ask<messages::GitLog>(messages::GitLogRequest{0});
  EXPECT_EQ(log, messages::GitLog{});
  auto result = phone->ask<GitOperationResult>(messages::GitOperationRequest{op::Init{}});
  EXPECT_EQ(result, (GitOperationResult{true, "master", "", {}}));
  EXPECT_TRUE(fs::exists(dir / "plain/.git/HEAD"));
  EXPECT_TRUE(served.server().wait_for("has no history"));
}

TEST(GitScreens, WithoutGitOnThePath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "project");
  std::filesystem::create_directories(dir / "empty-bin");
  RunOptions options;
  options.env["PATH"] = (dir / "empty-bin").string();
  ServedProject served(dir / "project", dir / "state", options);
  auto phone = served.pair();
  ASSERT_TRUE(phone);
  auto branches = phone->ask<messages::GitBranches>(messages::GitBranchesRequest{});
  EXPECT_EQ(branches, (messages::GitBranches{{}, messages::GitState::Clean, {}}));
  EXPECT_EQ(phone->ask<messages::GitLog>(messages::GitLogRequest{0}), messages::GitLog{});
  auto commit = phone->ask<messages::GitCommit>(messages::GitCommitRequest{"abc123", ""});
  EXPECT_TRUE(commit.changes.empty());
  auto diff = phone->ask<messages::GitDiff>(messages::GitDiffRequest{"", "a.txt", ""});
  EXPECT_EQ(diff.text, "");
  auto result = phone->ask<GitOperationResult>(messages::GitOperationRequest{op::SwitchBranch{"main"}});
  EXPECT_EQ(result,
            (GitOperationResult{false, "", "repozitář nelze přečíst: No such file or directory (os error 2)", {}}));
  result = phone->ask<GitOperationResult>(messages::GitOperationRequest{op::Init{}});
  EXPECT_EQ(result, (GitOperationResult{false, "", "No such file or directory (os error 2)", {}}));
  EXPECT_TRUE(served.server().wait_for("git: the history cannot be read — No such file or directory (os error 2)"));
  EXPECT_TRUE(served.server().wait_for("git: the branches cannot be read — No such file or directory (os error 2)"));
}

// Everything a test might have made by handing git an option.
std::set<std::string> names_below(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

TEST(GitScreens, NeverAnOptionNorAFileOutside) {
  Project p;
  auto& repo = p.repo;
  repo.write("proj/a.txt", "a\n");
  repo.write("secret.txt", "TAJNÉ\n");
  repo.commit_all("first");
  repo.git({"branch", "feature"});
  std::filesystem::create_symlink(repo / "secret.txt", p.project / "leak");
  // origin/HEAD naming an option.
  repo.git({"update-ref", "refs/remotes/origin/--output=made", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/--output=made"});
  p.start();
  auto& phone = *p.phone;
  auto before = names_below(p.dir.path());

  for (std::string path : {"--output=x", "../secret.txt", ".git/config", "../.git/config", "leak", "/etc/passwd"}) {
    auto diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", path, ""});
    EXPECT_EQ(diff, (messages::GitDiff{"", path, "", false, false, ""})) << path;
  }
  auto head = repo.out({"rev-parse", "HEAD"});
  // A path is a name: pathspec magic does not reach the repository's top,
  // which lies above the project.
  for (std::string path : {":(top)secret.txt", ":/secret.txt", ":(glob)../*.txt", ":(top)*"}) {
    auto shown = phone.ask<messages::GitDiff>(messages::GitDiffRequest{head, path, ""});
    EXPECT_EQ(shown.text, "") << path;
    EXPECT_EQ(shown, (messages::GitDiff{head, path, "", false, false, ""})) << path;
  }
  auto diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"-p", "a.txt", ""});
  EXPECT_EQ(diff.text, "");
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{head, "a.txt", "-p"});
  EXPECT_EQ(diff.text, "");
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", "a.txt", head});
  EXPECT_EQ(diff.text, "");
  auto commit = phone.ask<messages::GitCommit>(messages::GitCommitRequest{"-p", ""});
  EXPECT_TRUE(commit.changes.empty());
  auto branches = phone.ask<messages::GitBranches>(messages::GitBranchesRequest{});
  for (const auto& b : branches.branches) EXPECT_EQ(b.ahead + b.behind, 0u) << b.name;
  auto result = p.operate(op::DeleteBranch{"-D"});
  EXPECT_EQ(result.description, "větev -D v repozitáři není");
  result = p.operate(op::Commit{"x", {"../secret.txt"}});
  EXPECT_EQ(result.description, "soubor ../secret.txt mezi změnami není");

  EXPECT_EQ(names_below(p.dir.path()), before);
  EXPECT_EQ(fs::read_file(repo / "secret.txt").value(), "TAJNÉ\n");
  EXPECT_TRUE(p.served->server().wait_for("není cesta uvnitř projektu"));
  EXPECT_TRUE(p.served->server().wait_for("ke snímku před tahem chybí snímek po něm"));
}

// Files a turn made whose names git would quote: the change list names them
// as they are on disk, so each one's diff can be read and none of them reads
// as already put back.
TEST(GitScreens, OddNamesInAChangeListAreTheNamesOnDisk) {
  Project p;
  auto& repo = p.repo;
  repo.write("proj/keep.txt", "k\n");
  auto first = repo.commit_all("first");
  const std::set<std::string> names = {"a b.md",       "q\"uote.md",     "é.md",    "tab\there.md",
                                       "new\nline.md", "back\\slash.md", " lead.md"};
  for (const auto& name : names) repo.write("proj/" + name, "jedna\n");
  auto second = repo.commit_all("second");
  p.start();
  auto& phone = *p.phone;
  for (const auto& base : {std::string(), first}) {
    auto commit = phone.ask<messages::GitCommit>(messages::GitCommitRequest{second, base});
    std::set<std::string> listed;
    for (const auto& change : commit.changes) {
      listed.insert(change.path);
      EXPECT_FALSE(change.restored) << change.path;
      EXPECT_EQ(change.added, 1u) << change.path;
      auto diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{second, change.path, base});
      EXPECT_EQ(diff.text, "@@ -0,0 +1 @@\n+jedna\n") << change.path;
    }
    EXPECT_EQ(listed, names);
  }
}

TEST(GitScreens, BadInputEndsOnlyItsOwnRequest) {
  Project p;
  p.repo.write("proj/a.txt", "a\n");
  p.repo.commit_all("first");
  p.start();
  auto other = p.served->pair();
  ASSERT_TRUE(other);
  auto& phone = *p.phone;
  auto still_served = [&] {
    auto log = phone.ask<messages::GitLog>(messages::GitLogRequest{0});
    EXPECT_EQ(log.commits.size(), 1u);
    phone.send(messages::TerminalClose{77});
    auto elsewhere = other->ask<messages::GitLog>(messages::GitLogRequest{1});
    EXPECT_EQ(elsewhere.commits.size(), 1u);
  };
  // Frames that do not decode: an unknown type, a body that is no CBOR, a
  // known type with fields of the wrong kind.
  std::vector<Bytes> frames{frame::encode(9999, as_bytes("x")).value(), frame::encode(10, as_bytes("\xff\xff")).value(),
                            frame::encode(38, as_bytes("\xa1\x01\x05")).value()};
  for (const auto& frame : frames) {
    ASSERT_TRUE(p.served->rt().block_on(phone.control().stream().send_raw(frame)));
    still_served();
  }
  auto log = phone.ask<messages::GitLog>(messages::GitLogRequest{4294967295u});
  EXPECT_EQ(log.commits.size(), 1u);
  auto diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{std::string(41, 'a'), "a.txt", ""});
  EXPECT_EQ(diff.text, "");
  diff = phone.ask<messages::GitDiff>(messages::GitDiffRequest{"", std::string("a\0b", 3), ""});
  EXPECT_EQ(diff.text, "");
  still_served();
  // Unknown terminals: nothing happens and nothing is answered.
  phone.send(messages::TerminalInput{5, to_bytes("echo hi\n")});
  phone.send(messages::TerminalResize{5, 80, 24});
  phone.send(messages::CommandCancel{5});
  still_served();
}

// A commit whose pre-commit hook never ends holds the phone's Control stream
// only until git's time limit: the phone is told, the request it sent behind
// the commit is answered, and the repository takes the next commit.
TEST(GitScreens, AHookThatNeverEndsHoldsTheStreamOnlyToTheLimit) {
  Project p;
  p.repo.write("proj/a.txt", "a\n");
  p.repo.commit_all("first");
  fs::write_file(p.repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexec sleep 600\n", 0755).value();
  p.repo.write("proj/a.txt", "b\n");
  p.start({{"VEMOR_TEST_GIT_LIMIT_MS", "3000"}});
  auto& phone = *p.phone;
  phone.send(messages::GitOperationRequest{op::Commit{"held", {}}});
  phone.send(messages::Ping{});
  auto held = phone.expect<GitOperationResult>();
  EXPECT_FALSE(held.success);
  EXPECT_NE(held.description.find("did not end within"), std::string::npos) << held.description;
  phone.expect<messages::Pong>();
  EXPECT_EQ(p.repo.out({"log", "--format=%s"}), "first");
  std::filesystem::remove(p.repo / ".git" / "hooks" / "pre-commit");
  auto next = p.operate(op::Commit{"next", {}});
  EXPECT_TRUE(next.success) << next.description;
}

}  // namespace
}  // namespace vemor::testing::git_test
