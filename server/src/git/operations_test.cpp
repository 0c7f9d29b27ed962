#include "server/src/git/operations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/git/branches.h"
#include "server/src/git/snapshot.h"
#include "server/src/git/status.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
using testing::use_git_options_here;
using testing::TempDir;
namespace op = messages::git_operation;

// The phone chooses what to commit among the entries it was shown. An entry
// that is not its file's plain name (a rename's two names, a name git
// quotes, a name that is not UTF-8) still commits that file.
TEST(GitCommitOperation, ChosenEntriesAsTheyWereShown) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("old.txt", "moved\n");
  repo.write("kept.txt", "kept\n");
  repo.commit_all("first");
  repo.git({"mv", "old.txt", "new.txt"});
  struct Case {
    std::string name;   // the file's name in the working tree
    std::string shown;  // the entry the phone is shown, "" for the file's name
  } cases[] = {
      {"new.txt", "old.txt -> new.txt"},
      {"say \"hi\".txt", "\"say \\\"hi\\\".txt\""},
      {"tab\there.txt", "\"tab\\there.txt\""},
      {"caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
      {"plain.txt", ""},
  };
  for (const auto& c : cases) {
    if (c.name != "new.txt") repo.write(c.name, "content\n");
  }
  repo.write("left.txt", "not chosen\n");
  auto changed = rt.block_on(git::status(repo.dir()));
  std::vector<std::string> chosen;
  for (const auto& c : cases) {
    auto entry = c.shown.empty() ? c.name : c.shown;
    EXPECT_NE(std::find(changed.begin(), changed.end(), entry), changed.end()) << entry;
    chosen.push_back(entry);
  }

  auto result = rt.block_on(apply_operation(repo.dir(), op::Commit{"chosen files", chosen}));
  ASSERT_TRUE(result.success) << result.description;
  EXPECT_EQ(result.description, repo.out({"rev-parse", "HEAD"}));
  auto committed = repo.out({"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  std::vector<std::string> names;
  for (auto name : text::split(committed, '\0')) {
    if (!name.empty()) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted{"kept.txt"};
  for (const auto& c : cases) wanted.push_back(c.name);
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(names, wanted);
  // What was not chosen stays out of the commit.
  EXPECT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{"left.txt"}));
}

// A removal or a rename the Agent staged with git is chosen like any other
// change, wherever the project lies in the repository: the removal, the
// rename and an unstaged removal go into the commit; a file the Agent added
// and deleted again leaves nothing to commit and fails nothing.
TEST(GitCommitOperation, RemovalsAndRenames) {
  use_git_options_here();
  for (std::string project : {"", "proj"}) {
    TempDir dir;
    rt::Runtime rt(2);
    GitRepo repo(dir / "repo");
    auto at = [&](const std::string& name) { return project.empty() ? name : project + "/" + name; };
    // Each its own content, so that git pairs no removal with the new name.
    for (std::string name : {"gone.txt", "deleted.txt", "old.txt", "changed.txt"}) repo.write(at(name), name + "\n");
    repo.commit_all("first");
    auto where = project.empty() ? repo.dir() : repo / project;
    repo.git_in(where, {"rm", "-q", "gone.txt"});
    std::filesystem::remove(where / "deleted.txt");
    repo.git_in(where, {"mv", "old.txt", "new.txt"});
    repo.write(at("changed.txt"), "changed again\n");
    repo.write(at("brief.txt"), "brief\n");
    repo.git_in(where, {"add", "brief.txt"});
    std::filesystem::remove(where / "brief.txt");
    std::vector<std::string> chosen{"gone.txt", "deleted.txt", "old.txt -> new.txt", "changed.txt", "brief.txt"};
    auto changed = rt.block_on(git::status(where));
    std::sort(changed.begin(), changed.end());
    auto sorted = chosen;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(changed, sorted) << project;

    auto result = rt.block_on(apply_operation(where, op::Commit{"removals", chosen}));
    ASSERT_TRUE(result.success) << project << ": " << result.description;
    EXPECT_EQ(repo.out({"ls-tree", "-r", "--name-only", "HEAD"}), at("changed.txt") + "\n" + at("new.txt"))
        << project;
    EXPECT_EQ(repo.out({"show", "HEAD:" + at("changed.txt")}), "changed again") << project;
    EXPECT_EQ(repo.out({"status", "--porcelain"}), "") << project;
  }
}

// Below the repository's top the commit holds the chosen files only: a
// tracked file changed beside them, chosen or not staged, waits for its own
// commit. With nothing chosen, every change of the project goes, and nothing
// outside it.
TEST(GitCommitOperation, BelowTheTopOnlyWhatWasChosen) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  for (std::string name : {"proj/chosen.txt", "proj/left.txt", "proj/staged.txt", "proj/old.txt", "top.txt"}) {
    repo.write(name, name + "\n");
  }
  repo.commit_all("first");
  for (auto name : {"proj/chosen.txt", "proj/left.txt", "proj/staged.txt", "top.txt"}) repo.write(name, "second\n");
  repo.git({"add", "proj/staged.txt"});
  repo.git({"mv", "proj/old.txt", "proj/new.txt"});
  auto project = repo / "proj";

  auto result = rt.block_on(apply_operation(project, op::Commit{"chosen", {"chosen.txt", "old.txt -> new.txt"}}));
  ASSERT_TRUE(result.success) << result.description;
  EXPECT_EQ(repo.out({"diff", "--name-status", "HEAD~1", "HEAD"}),
            "M\tproj/chosen.txt\nR100\tproj/old.txt\tproj/new.txt");
  EXPECT_EQ(repo.out({"status", "--porcelain"}), " M proj/left.txt\nM  proj/staged.txt\n M top.txt");

  result = rt.block_on(apply_operation(project, op::Commit{"the rest", {}}));
  ASSERT_TRUE(result.success) << result.description;
  EXPECT_EQ(repo.out({"diff", "--name-only", "HEAD~1", "HEAD"}), "proj/left.txt\nproj/staged.txt");
  EXPECT_EQ(repo.out({"status", "--porcelain"}), " M top.txt");

  // A file added and deleted again is all that was chosen: nothing to
  // commit, and the change beside it is not taken instead.
  repo.write("proj/brief.txt", "brief\n");
  repo.git({"add", "proj/brief.txt"});
  std::filesystem::remove(project / "brief.txt");
  repo.write("proj/left.txt", "third\n");
  auto head = repo.out({"rev-parse", "HEAD"});
  result = rt.block_on(apply_operation(project, op::Commit{"nothing", {"brief.txt"}}));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(repo.out({"rev-parse", "HEAD"}), head);
}

// A merge stopped on conflicts where one side removed a file: git lists it
// as "DU" (removed here, changed there) or "DD" (both sides renamed it
// apart). Choosing the conflicted entries stages what the working tree
// holds, which resolves them, and the merge is committed.
TEST(GitCommitOperation, ConflictsWithARemovalAreResolvedByTheCommit) {
  use_git_options_here();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> here, there;  // file and content; "" removes it
    std::vector<std::string> chosen;
    std::string committed;  // the merge commit's files
  } cases[] = {
      {"removed here, changed there", {{"f.txt", ""}}, {{"f.txt", "theirs\n"}}, {"f.txt"}, "f.txt\ng.txt"},
      {"renamed apart",
       {{"f.txt", ""}, {"here.txt", "f\n"}},
       {{"f.txt", ""}, {"there.txt", "f\n"}},
       {"f.txt", "here.txt", "there.txt"},
       "g.txt\nhere.txt\nthere.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rt::Runtime rt(2);
    GitRepo repo(dir / "repo");
    repo.write("f.txt", "f\n");
    repo.write("g.txt", "g\n");
    repo.commit_all("first");
    auto side = [&](const std::vector<std::pair<std::string, std::string>>& changes) {
      for (const auto& [name, content] : changes) {
        if (content.empty()) {
          repo.git({"rm", "-q", name});
        } else {
          repo.write(name, content);
          repo.git({"add", name});
        }
      }
      repo.git({"commit", "-q", "-m", "side"});
    };
    auto start = repo.out({"symbolic-ref", "--short", "HEAD"});
    repo.git({"checkout", "-q", "-b", "there"});
    side(c.there);
    repo.git({"checkout", "-q", start});
    side(c.here);
    repo.git({"merge", "there"}, true);
    auto changed = rt.block_on(git::status(repo.dir()));
    std::sort(changed.begin(), changed.end());
    ASSERT_EQ(changed, c.chosen);

    auto result = rt.block_on(apply_operation(repo.dir(), op::Commit{"merged", c.chosen}));
    ASSERT_TRUE(result.success) << result.description;
    EXPECT_EQ(repo.out({"ls-tree", "-r", "--name-only", "HEAD"}), c.committed);
    EXPECT_EQ(repo.out({"rev-list", "--count", "--merges", "HEAD"}), "1");
    EXPECT_EQ(repo.out({"status", "--porcelain"}), "");
  }
}

// Git's plumbing takes branch names that checkout and branch would read as
// options (a hostile remote's, a tool's). Such a branch is not offered, and
// asking for it by name changes nothing.
TEST(GitSwitchBranchOperation, NamesThatReadAsOptionsAreNotBranchesToUse) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  const std::string names[] = {"--orphan=made", "-fd", "--detach", "-Bmade", "--output=x"};
  for (const auto& name : names) repo.git({"update-ref", "refs/heads/" + name, "HEAD"});
  auto refs = repo.out({"for-each-ref", "--format=%(refname)"});
  for (const auto& name : names) {
    auto switched = rt.block_on(apply_operation(repo.dir(), op::SwitchBranch{name}));
    EXPECT_EQ(switched.description, fmt::format("větev {} v repozitáři není", name));
    auto deleted = rt.block_on(apply_operation(repo.dir(), op::DeleteBranch{name}));
    EXPECT_EQ(deleted.description, fmt::format("větev {} v repozitáři není", name));
  }
  EXPECT_EQ(repo.out({"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(repo.out({"for-each-ref", "--format=%(refname)"}), refs);
  EXPECT_EQ(repo.out({"status", "--porcelain"}), "");
  EXPECT_FALSE(std::filesystem::exists(repo / "x"));
}

// A cloned repository can hold a branch whose name is not UTF-8. The list
// shows it with U+FFFD in place of the byte, counted like any other, and the
// phone switches to it and deletes it by that shown name. Two branches that
// read alike are told apart by no one: neither is switched to or deleted by
// the name they share, while a branch named with U+FFFD itself is still
// taken as written.
TEST(GitSwitchBranchOperation, ABranchWhoseNameIsNotUtf8) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"update-ref", "refs/heads/merged\xff", "HEAD"});
  repo.git({"checkout", "-q", "-b", "caf\xe9"});
  repo.write("b.txt", "b\n");
  repo.commit_all("second");
  repo.git({"checkout", "-q", "main"});
  for (std::string name : {"twin\xfe", "twin\xff", "real\xef\xbf\xbd", "real\xff"}) {
    repo.git({"update-ref", "refs/heads/" + name, "HEAD"});
  }

  auto listed = rt.block_on(branches(repo.dir()));
  ASSERT_TRUE(listed);
  auto shown = [&](const std::string& name) {
    auto found = std::find_if(listed->branches.begin(), listed->branches.end(),
                              [&](const messages::Branch& b) { return b.name == name; });
    return found == listed->branches.end() ? messages::Branch{} : *found;
  };
  EXPECT_EQ(shown("caf\xef\xbf\xbd").ahead, 1u);
  EXPECT_EQ(shown("caf\xef\xbf\xbd").behind, 0u);
  EXPECT_EQ(shown("merged\xef\xbf\xbd").name, "merged\xef\xbf\xbd");

  auto switched = rt.block_on(apply_operation(repo.dir(), op::SwitchBranch{"caf\xef\xbf\xbd"}));
  EXPECT_TRUE(switched.success) << switched.description;
  EXPECT_EQ(switched.branch, "caf\xef\xbf\xbd");
  EXPECT_EQ(repo.out({"symbolic-ref", "HEAD"}), "refs/heads/caf\xe9");
  switched = rt.block_on(apply_operation(repo.dir(), op::SwitchBranch{"main"}));
  ASSERT_TRUE(switched.success) << switched.description;

  auto deleted = rt.block_on(apply_operation(repo.dir(), op::DeleteBranch{"merged\xef\xbf\xbd"}));
  EXPECT_TRUE(deleted.success) << deleted.description;
  EXPECT_NE(repo.git({"rev-parse", "--verify", "-q", "refs/heads/merged\xff"}, true).status, 0);

  // Alike: nothing happens to either.
  EXPECT_FALSE(rt.block_on(apply_operation(repo.dir(), op::SwitchBranch{"twin\xef\xbf\xbd"})).success);
  EXPECT_FALSE(rt.block_on(apply_operation(repo.dir(), op::DeleteBranch{"twin\xef\xbf\xbd"})).success);
  EXPECT_EQ(repo.out({"symbolic-ref", "HEAD"}), "refs/heads/main");
  for (std::string name : {"twin\xfe", "twin\xff"}) {
    EXPECT_EQ(repo.git({"rev-parse", "--verify", "-q", "refs/heads/" + name}, true).status, 0) << name;
  }

  // As written before as shown.
  deleted = rt.block_on(apply_operation(repo.dir(), op::DeleteBranch{"real\xef\xbf\xbd"}));
  EXPECT_TRUE(deleted.success) << deleted.description;
  EXPECT_NE(repo.git({"rev-parse", "--verify", "-q", "refs/heads/real\xef\xbf\xbd"}, true).status, 0);
  EXPECT_EQ(repo.git({"rev-parse", "--verify", "-q", "refs/heads/real\xff"}, true).status, 0);
}

// The phone puts a turn's file back by the name it was shown, and a name
// that is not UTF-8 was shown with U+FFFD: the file on disk goes back all
// the same, one the turn changed as well as one it made.
TEST(GitRestoreOperation, AFileWhoseNameIsNotUtf8) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("caf\xe9.txt", "before\n");
  repo.commit_all("first");
  auto before = rt.block_on(snapshot(repo.dir()));
  repo.write("caf\xe9.txt", "after\n");
  repo.write("n\xe9w.txt", "new\n");
  auto after = rt.block_on(snapshot(repo.dir()));
  ASSERT_TRUE(before && after);
  for (std::string shown : {"caf\xef\xbf\xbd.txt", "n\xef\xbf\xbdw.txt"}) {
    auto result = rt.block_on(apply_operation(repo.dir(), op::Restore{*before, *after, shown}));
    EXPECT_TRUE(result.success) << shown << ": " << result.description;
  }
  EXPECT_EQ(fs::read_file(repo / "caf\xe9.txt").value_or(""), "before\n");
  EXPECT_FALSE(std::filesystem::exists(repo / "n\xe9w.txt"));
}

// A new file that .gitignore matches gets into the index only when forced
// (`git add -f`); discarding it unstages it and deletes it like any other new
// file. An ignored file inside a new folder being discarded is not chosen
// and stays.
TEST(GitDiscardOperation, AnIgnoredNewFile) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write(".gitignore", "*.log\n");
  repo.commit_all("first");
  repo.write("forced.log", "forced\n");
  repo.git({"add", "-f", "forced.log"});
  repo.write("new/a.txt", "a\n");
  repo.write("new/build.log", "kept\n");
  ASSERT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{"forced.log", "new/"}));

  auto result = rt.block_on(apply_operation(repo.dir(), op::Discard{{"forced.log", "new/"}}));
  EXPECT_TRUE(result.success) << result.description;
  EXPECT_FALSE(std::filesystem::exists(repo / "forced.log"));
  EXPECT_FALSE(std::filesystem::exists(repo / "new" / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo / "new" / "build.log"));
  EXPECT_EQ(repo.out({"status", "--porcelain", "--ignored"}), "!! new/");
}

// A new file (or a rename's new name) changed again after it was staged has
// staged content that matches neither the last commit nor the file: git
// keeps such an index entry unless told to drop it. Discarding it still
// unstages it and deletes it, as it does a new file without later changes.
TEST(GitDiscardOperation, ANewFileChangedAfterItWasStaged) {
  use_git_options_here();
  struct Case {
    const char* what;
    // Written before the git commands run, when set.
    const char* written;
    std::vector<std::vector<std::string>> gits;
    const char* entry;
    const char* gone;
  };
  const std::vector<Case> cases = {
      {"added, then changed", "new.txt", {{"add", "new.txt"}}, "new.txt", "new.txt"},
      {"renamed, then changed", nullptr, {{"mv", "kept.txt", "moved.txt"}}, "kept.txt -> moved.txt", "moved.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    rt::Runtime rt(2);
    GitRepo repo(dir / "repo");
    repo.write("kept.txt", "one\ntwo\nthree\n");
    repo.commit_all("first");
    if (c.written) repo.write(c.written, "staged\n");
    for (const auto& args : c.gits) repo.git(args);
    repo.write(c.gone, "one\ntwo\nthree\nchanged after staging\n");
    ASSERT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{c.entry})) << c.what;

    auto result = rt.block_on(apply_operation(repo.dir(), op::Discard{{c.entry}}));
    EXPECT_TRUE(result.success) << c.what << ": " << result.description;
    EXPECT_FALSE(std::filesystem::exists(repo / c.gone)) << c.what;
    EXPECT_EQ(repo.out({"status", "--porcelain"}), "") << c.what;
    EXPECT_EQ(fs::read_file(repo / "kept.txt").value(), "one\ntwo\nthree\n") << c.what;
  }
}

// Git lists a folder as untracked ("dir/") when the index holds nothing of
// it, though the last commit may: its files were removed or renamed away.
// Discarding that entry removes the new files in it and leaves those staged
// changes, which are entries of their own, alone.
TEST(GitDiscardOperation, AnUntrackedFolderThatTheLastCommitHad) {
  use_git_options_here();
  struct Case {
    const char* what;
    std::vector<std::string> gits;
    const char* other_entry;
  };
  const std::vector<Case> cases = {
      {"its file removed", {"rm", "-q", "dir/a.txt"}, "dir/a.txt"},
      {"its file renamed away", {"mv", "dir/a.txt", "a.txt"}, "dir/a.txt -> a.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    rt::Runtime rt(2);
    GitRepo repo(dir / "repo");
    repo.write("dir/a.txt", "committed\n");
    repo.commit_all("first");
    repo.git(c.gits);
    repo.write("dir/new.txt", "new\n");
    ASSERT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{c.other_entry, "dir/"})) << c.what;

    auto result = rt.block_on(apply_operation(repo.dir(), op::Discard{{"dir/"}}));
    EXPECT_TRUE(result.success) << c.what << ": " << result.description;
    EXPECT_FALSE(std::filesystem::exists(repo / "dir" / "new.txt")) << c.what;
    EXPECT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{c.other_entry})) << c.what;
  }
}

// A submodule is in the last commit although its commit is not in the
// repository's own objects: discarding its change never stages its removal,
// whether the change is only checked out in it or staged as well.
TEST(GitDiscardOperation, AChangedSubmoduleStaysInTheRepository) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  GitRepo sub(repo / "sub");
  sub.write("x.txt", "first\n");
  sub.commit_all("inner first");
  repo.write("y.txt", "outer\n");
  repo.commit_all("outer first");
  auto recorded = repo.out({"ls-files", "--stage", "--", "sub"});
  ASSERT_TRUE(recorded.starts_with("160000 ")) << recorded;
  sub.write("x.txt", "second\n");
  sub.commit_all("inner second");
  for (bool staged : {false, true}) {
    if (staged) repo.git({"add", "sub"});
    auto changed = rt.block_on(git::status(repo.dir()));
    ASSERT_EQ(changed, (std::vector<std::string>{"sub"})) << staged;
    auto result = rt.block_on(apply_operation(repo.dir(), op::Discard{{"sub"}}));
    EXPECT_TRUE(result.success) << staged << ": " << result.description;
    // The gitlink of the last commit is back in the index, not removed.
    EXPECT_EQ(repo.out({"ls-files", "--stage", "--", "sub"}), recorded) << staged;
    EXPECT_EQ(repo.out({"diff", "--cached", "--name-status"}), "") << staged;
    EXPECT_TRUE(std::filesystem::exists(repo / "sub" / "x.txt")) << staged;
  }
}

// The phone's Control stream waits for an operation's answer before it reads
// its next request. A checkout that fetches what a partial clone left out
// from a remote that never answers, or a commit whose hook never ends (one
// that shrugs off SIGTERM), must not hold it for good: git is ended at its
// time limit with everything it started, and the repository is left as
// usable as before, its index not locked for every later git.
TEST(GitOperations, EndAtTheTimeLimitLeavingTheRepositoryUsable) {
  use_git_options_here();
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_GIT_LIMIT_MS", "3000");
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo source(dir / "source");
  source.write("a.txt", "main\n");
  source.write("sub/b.txt", "main\n");
  source.commit_all("first");
  source.git({"checkout", "-q", "-b", "other"});
  source.write("a.txt", "other\n");
  source.commit_all("second");
  source.git({"checkout", "-q", "main"});
  auto remote = dir / "remote.git";
  source.git({"clone", "-q", "--bare", source.dir().string(), remote.string()});
  source.git_in(remote, {"config", "uploadpack.allowFilter", "true"});
  auto clone = dir / "clone";
  source.git({"clone", "-q", "--filter=blob:none", "file://" + remote.string(), clone.string()});
  source.git_in(clone, {"branch", "-q", "other", "origin/other"});
  // The lock files git left in the repository.
  auto locks = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(clone / ".git")) {
      auto name = entry.path().filename().string();
      if (name.ends_with(".lock")) names.push_back(name);
    }
    return names;
  };
  auto branch_now = [&] { return source.git_in(clone, {"branch", "--show-current"}).out; };

  // The remote stalls: whoever serves it waits for its configuration.
  std::filesystem::remove(remote / "config");
  ASSERT_EQ(::mkfifo((remote / "config").c_str(), 0600), 0);
  auto switched = rt.block_on(rt::timeout(std::chrono::seconds(90), apply_operation(clone, op::SwitchBranch{"other"})));
  // Whatever still waits on the remote is let go.
  int writer = ::open((remote / "config").c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  ASSERT_TRUE(switched) << "the checkout still waits for the remote";
  EXPECT_FALSE(switched->success);
  EXPECT_NE(switched->description.find("did not end within"), std::string::npos) << switched->description;
  EXPECT_EQ(switched->branch, "main");
  EXPECT_EQ(locks(), std::vector<std::string>{});
  EXPECT_EQ(branch_now(), "main\n");

  // Running, not a zombie nobody has reaped yet; a killed process may take a
  // moment to go.
  auto running = [](const std::string& pid) {
    std::ifstream in("/proc/" + std::string(text::trim(pid)) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto state = stat.substr(stat.rfind(')') + 2, 1);
    return state != "Z" && state != "X";
  };
  auto hook_pid = dir / "hook.pid";
  // The project is a folder below the repository's top: git then holds the
  // index locked while the hook runs.
  fs::write_file(clone / "sub" / "b.txt", "changed\n").value();
  auto head = source.git_in(clone, {"rev-parse", "HEAD"}).out;
  struct Hook {
    std::string_view name;
    std::string_view body;  // after the line that writes the hook's pid
  } hooks[] = {
      {"shrugs off SIGTERM", "trap '' TERM\nsleep 600\n"},
      // As git would be when a program it asked something read the terminal.
      {"stops git", "kill -STOP $PPID\nsleep 600\n"},
  };
  for (const auto& h : hooks) {
    std::filesystem::remove(hook_pid);
    fs::write_file(clone / ".git" / "hooks" / "pre-commit",
                   fmt::format("#!/bin/sh\necho $$ > '{}'\n{}", hook_pid.string(), h.body), 0755)
        .value();
    auto committed =
        rt.block_on(rt::timeout(std::chrono::seconds(90), apply_operation(clone / "sub", op::Commit{"hook", {}})));
    auto hook = fs::read_file(hook_pid);
    bool hook_ran_on = hook.has_value();
    for (int i = 0; hook_ran_on && i < 300 && running(*hook); ++i) {
      ::usleep(100 * 1000);
    }
    hook_ran_on = hook && running(*hook);
    if (hook_ran_on) ::kill(std::stoi(*hook), SIGKILL);
    ASSERT_TRUE(committed) << h.name << ": the commit still waits for its hook";
    EXPECT_FALSE(committed->success) << h.name;
    EXPECT_NE(committed->description.find("did not end within"), std::string::npos)
        << h.name << ": " << committed->description;
    ASSERT_TRUE(hook) << h.name << ": the hook did not run";
    EXPECT_FALSE(hook_ran_on) << h.name << ": the hook outlived the commit";
    EXPECT_EQ(locks(), std::vector<std::string>{}) << h.name;
    EXPECT_EQ(source.git_in(clone, {"rev-parse", "HEAD"}).out, head) << h.name;
  }
  // The next operation finds the repository as usable as before.
  std::filesystem::remove(clone / ".git" / "hooks" / "pre-commit");
  auto again = rt.block_on(apply_operation(clone / "sub", op::Commit{"no hook", {}}));
  EXPECT_TRUE(again.success) << again.description;
}

}  // namespace
}  // namespace vemor::git
