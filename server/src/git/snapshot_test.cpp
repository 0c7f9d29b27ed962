#include "server/src/git/snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "server/src/git/runner.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
using testing::ScopedEnv;
using testing::use_git_options_here;
using testing::TempDir;

bool temp_dir_empty() {
  auto dir = temp_dir::path().value();
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

messages::ConversationId conversation(std::uint8_t n) {
  messages::ConversationId id{};
  id[0] = n;
  return id;
}

// A repository in `dir / "repo"` whose first commit holds `files`, and the
// turns of one conversation in a project there: the repository's top, or
// its folder `folder`.
struct Project {
  Project(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
          const std::string& folder = "")
      : repo(dir / "repo"), dir(folder.empty() ? repo.dir() : repo / folder) {
    for (const auto& [name, content] : files) repo.write(name, content);
    repo.commit_all("first");
  }

  // What a turn during which `work` ran changed, as the Server takes it.
  std::optional<messages::TurnChanges> turn(rt::Runtime& rt, const std::function<void()>& work) const {
    rt.block_on(before_turn(snapshots, dir, conversation(1)));
    if (work) work();
    return rt.block_on(turn_end(snapshots, dir, conversation(1)));
  }

  // The paths the diff between a turn's two snapshots lists.
  std::vector<std::string> paths(rt::Runtime& rt, const messages::TurnChanges& changes) const {
    auto listed = rt.block_on(diff(dir, changes.after, changes.before));
    if (!listed) ADD_FAILURE() << "the turn's changes could not be listed";
    std::vector<std::string> out;
    if (listed) {
      for (const auto& change : listed->changes) out.push_back(change.path);
    }
    return out;
  }

  GitRepo repo;
  std::filesystem::path dir;
  std::shared_ptr<TurnSnapshots> snapshots = std::make_shared<TurnSnapshots>();
};

// A turn's counts as one text: files, lines added and lines removed; "none"
// for a turn that reports no changes.
std::string counts(const std::optional<messages::TurnChanges>& changes) {
  if (!changes) return "none";
  return fmt::format("{} files +{} -{}", changes->files, changes->added, changes->removed);
}

// The git found on PATH.
std::string real_git() {
  const char* path = std::getenv("PATH");
  for (auto folder : text::split(path ? path : "/usr/bin:/bin", ':')) {
    auto candidate = std::filesystem::path(std::string(folder)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// While it lives, git on PATH goes through a script in `bin` that runs the
// shell commands `hook` (git's arguments in "$@") before the real git.
class GitWithHook {
 public:
  GitWithHook(const std::filesystem::path& bin, std::string_view hook) {
    auto git = real_git();
    EXPECT_FALSE(git.empty());
    std::filesystem::create_directories(bin);
    EXPECT_TRUE(fs::write_file(bin / "git", fmt::format("#!/bin/sh\n{}\nexec {} \"$@\"\n", hook, git)));
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

 private:
  ScopedEnv env_;
};

TEST(GitSnapshot, OutsideARepository) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  EXPECT_EQ(rt.block_on(snapshot(dir.path())), std::nullopt);
  EXPECT_TRUE(temp_dir_empty());
  auto snapshots = std::make_shared<TurnSnapshots>();
  snapshots->put(conversation(1), "abc");
  rt.block_on(before_turn(snapshots, dir.path(), conversation(1)));
  // The stale id of an earlier turn is gone.
  EXPECT_EQ(snapshots->take(conversation(1)), std::nullopt);
}

TEST(GitSnapshot, WhatATurnChanged) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  // A repository without commits works: write-tree needs no HEAD.
  GitRepo fresh(dir / "fresh");
  fresh.write("project/keep.txt", "one\n");
  auto before_commit = rt.block_on(snapshot(fresh / "project"));
  EXPECT_TRUE(before_commit && is_commit_hash(*before_commit));

  Project p(dir, {{".gitignore", "*.log\n"}, {"project/keep.txt", "one\ntwo\nthree\n"}, {"outside.txt", "x\n"}},
            "project");
  const auto& repo = p.repo;
  auto index = repo / ".git/index";
  struct stat index_before{};
  ASSERT_EQ(::stat(index.c_str(), &index_before), 0);

  // A turn that changes nothing.
  EXPECT_EQ(p.turn(rt, nullptr), std::nullopt);
  // Without a before-snapshot there is nothing to compare.
  EXPECT_EQ(rt.block_on(turn_end(p.snapshots, p.dir, conversation(1))), std::nullopt);

  // A turn that deletes a tracked file and makes untracked ones: the one of
  // exactly 1 MiB counts, a larger one and an ignored one do not, nor does a
  // change outside the project.
  auto changes = p.turn(rt, [&] {
    std::filesystem::remove(repo / "project/keep.txt");
    repo.write("project/limit.bin", std::string(kSnapshotFileLimit - 1, 'a') + "\n");
    repo.write("project/large.bin", std::string(kSnapshotFileLimit + 1, 'a'));
    repo.write("project/debug.log", "ignored\n");
    repo.write("outside.txt", "changed\n");
  });
  EXPECT_EQ(counts(changes), "2 files +1 -3");
  if (changes) {
    EXPECT_EQ(p.paths(rt, *changes), (std::vector<std::string>{"keep.txt", "limit.bin"}));
  }

  // Growing the large file during a turn changes nothing the turn reports.
  EXPECT_EQ(p.turn(rt, [&] { repo.write("project/large.bin", std::string(kSnapshotFileLimit + 2, 'b')); }),
            std::nullopt);

  // 350 changed files: all counted, lines summed over the 300 listed.
  changes = p.turn(rt, [&] {
    for (int i = 0; i < 350; ++i) repo.write("project/many/f" + std::to_string(1000 + i) + ".txt", "a\nb\n");
  });
  EXPECT_EQ(counts(changes), "350 files +600 -0");

  // The repository's index is untouched and no temporary file is left.
  struct stat index_after{};
  ASSERT_EQ(::stat(index.c_str(), &index_after), 0);
  EXPECT_EQ(index_after.st_size, index_before.st_size);
  EXPECT_EQ(index_after.st_mtim.tv_sec, index_before.st_mtim.tv_sec);
  EXPECT_EQ(index_after.st_mtim.tv_nsec, index_before.st_mtim.tv_nsec);
  EXPECT_EQ(repo.out({"status", "--porcelain", "--", "project"}).find("A "), std::string::npos);
  EXPECT_TRUE(temp_dir_empty());
}

// A turn may put a symbolic link where a tracked folder was (the folder's
// files moved elsewhere, a dependency linked in): git refuses to add a path
// that lies beyond a link, and the turn's other changes must not go with it,
// nor the changes of the turns after it while the link stays.
TEST(GitSnapshot, AFolderReplacedByALink) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{"keep.txt", "one\n"}, {"vendor/lib.txt", "a\nb\n"}, {"vendor/deep/more.txt", "c\n"}});
  auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_TRUE(fs::write_file(elsewhere / "lib.txt", "other\n"));

  auto changes = p.turn(rt, [&] {
    p.repo.write("keep.txt", "two\n");
    std::filesystem::remove_all(p.repo / "vendor");
    std::filesystem::create_directory_symlink(elsewhere, p.repo / "vendor");
  });
  EXPECT_EQ(counts(changes), "3 files +1 -4");

  // The next turn, with the link still there.
  changes = p.turn(rt, [&] { p.repo.write("keep.txt", "three\n"); });
  EXPECT_EQ(counts(changes), "1 files +1 -1");
  EXPECT_TRUE(temp_dir_empty());
}

// A turn may leave a FIFO or a socket where a tracked file was (a dev server's
// control pipe, a socket of a tool it started). Git takes neither into a
// tree: the file is gone all the same, and the turn's other changes, like the
// changes of the turns after it while the special file stays, must not go
// with it; also in a project that is a folder below the repository's top.
TEST(GitSnapshot, ATrackedFileReplacedByAFifoOrASocket) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir,
            {{"outside.txt", "x\n"}, {"app/keep.txt", "one\n"}, {"app/pipe", "a\nb\n"}, {"app/run/tool.sock", "c\n"}},
            "app");

  auto changes = p.turn(rt, [&] {
    p.repo.write("app/keep.txt", "two\n");
    std::filesystem::remove(p.dir / "pipe");
    EXPECT_EQ(::mkfifo((p.dir / "pipe").c_str(), 0600), 0);
    std::filesystem::remove(p.dir / "run/tool.sock");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto sock_path = (p.dir / "run/tool.sock").string();
    ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
    std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(sock);
  });
  EXPECT_EQ(counts(changes), "3 files +1 -4") << "the turn's changes went missing";

  // The next turn, with both still there.
  changes = p.turn(rt, [&] { p.repo.write("app/keep.txt", "three\n"); });
  EXPECT_EQ(counts(changes), "1 files +1 -1") << "the next turn's changes went missing";
  EXPECT_TRUE(temp_dir_empty());
}

// A folder's name may hold a line break; a project in such a folder takes a
// FIFO and a link where tracked entries were out of its snapshot as in any
// other: the entries must show as gone, not as they were.
TEST(GitSnapshot, EntriesGitCannotAddInAFolderWithALineBreakInItsName) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  const std::string folder = "two\nlines";
  Project p(dir,
            {{folder + "/keep.txt", "one\n"},
             {folder + "/pipe", "a\nb\n"},
             {folder + "/lib/code.c", "c\n"},
             {"shared/other.c", "d\n"}},
            folder);

  auto changes = p.turn(rt, [&] {
    p.repo.write(folder + "/keep.txt", "two\n");
    std::filesystem::remove(p.dir / "pipe");
    EXPECT_EQ(::mkfifo((p.dir / "pipe").c_str(), 0600), 0);
    std::filesystem::remove_all(p.dir / "lib");
    std::filesystem::create_directory_symlink("../shared", p.dir / "lib");
  });
  EXPECT_EQ(counts(changes), "3 files +1 -4") << "the turn's changes went missing";
  EXPECT_TRUE(temp_dir_empty());
}

// Tools at work in the project make and remove files of their own (an
// editor's swap file, a build's temporary file) while a snapshot is taken: a
// file listed as untracked may be gone by the time it is added, and the
// turn's changes must not be lost with it.
TEST(GitSnapshot, UntrackedFilesComingAndGoingMeanwhile) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{"keep.txt", "one\n"}});
  const auto& repo = p.repo;
  std::string content = "one\n";

  // A file that is there whenever git lists the untracked files and gone
  // whenever git comes to take files: each try of each snapshot meets it, so
  // no try again can make up for a snapshot that fails on it.
  {
    GitWithHook git(dir / "bin", fmt::format(R"(for arg; do
  case "$arg" in
    --others) echo x > '{0}' ;;
    add|--add) rm -f '{0}' ;;
  esac
done)",
                                             (repo / "gone.swp").string()));
    content += "more\n";
    auto changes = p.turn(rt, [&] { repo.write("keep.txt", content); });
    EXPECT_EQ(counts(changes), "1 files +1 -0") << "the turn's changes went missing";
  }

  // Files that live 20 ms, as a tool makes them. A snapshot may still meet
  // the tree changing under each of its tries and give up; every turn whose
  // snapshots were taken lists its edit as made, beside the tool's files.
  std::atomic<bool> done{false};
  std::thread tool([&] {
    for (int i = 0; !done; ++i) {
      auto file = repo / ("tmp" + std::to_string(i % 3) + ".swp");
      (void)fs::write_file(file, "x\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  });
  int listed = 0;
  for (int turn = 0; turn < 10; ++turn) {
    content += "more\n";
    auto changes = p.turn(rt, [&] { repo.write("keep.txt", content); });
    if (!changes) continue;
    ++listed;
    auto paths = p.paths(rt, *changes);
    EXPECT_EQ(changes->files, paths.size());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "keep.txt"), paths.end()) << ::testing::PrintToString(paths);
    for (const auto& path : paths) {
      EXPECT_TRUE(path == "keep.txt" || (path.size() == 8 && path.rfind("tmp", 0) == 0 && path.ends_with(".swp")))
          << path;
    }
    EXPECT_EQ(repo.git({"cat-file", "blob", changes->after + ":keep.txt"}).out, content);
  }
  done = true;
  tool.join();
  EXPECT_GE(listed, 1) << "no turn kept its changes";
  EXPECT_TRUE(temp_dir_empty());
}

// A file rewritten at its old size in the second its index entry was
// written looks unchanged by its size and times; git knows it may not be by
// the index file's own time, no older than the entry. The snapshot works on a
// copy of the index, and a copy made a second later must not hide the edit.
TEST(GitSnapshot, AnEditAsLargeAsTheFileInTheSecondOfItsCommit) {
  use_git_options_here();
  rt::Runtime rt(2);
  // File times come from the coarse clock.
  auto second = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
  };
  bool tried = false;
  for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    // Begun as a second begins: the most time for the three steps.
    for (auto before = second(); second() == before;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = second();
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    repo.write("a.txt", "two\n");
    if (second() != start) continue;  // not within one second: again
    tried = true;
    while (second() == start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto taken = rt.block_on(snapshot(repo.dir()));
    ASSERT_TRUE(taken);
    EXPECT_NE(*taken, repo.out({"rev-parse", "HEAD^{tree}"})) << "the edit is missing from the snapshot";
  }
  if (!tried) GTEST_SKIP() << "no attempt fell within one second: too slow a machine for the case";
}

// Runs `work` in a child process that, when this one is root, has become
// nobody (65534) first, so that a file of mode 000 is one it cannot read; the
// folder `mine` and what it holds become that user's. What `work` answers is
// handed back; a child that fails to answer gives a text that says so.
std::string as_plain_user(const std::filesystem::path& mine, const std::function<std::string()>& work) {
  constexpr uid_t kNobody = 65534;
  bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mine)) {
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return "chown failed";
    }
    if (::lchown(mine.c_str(), kNobody, kNobody) != 0) return "chown failed";
    // The folders above the test's own only need to be passable.
    for (auto up = mine.parent_path(); up != up.parent_path(); up = up.parent_path()) {
      struct stat st{};
      if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return "a folder above is closed";
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string answer;
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      answer = "dropping to nobody failed";
    } else {
      ::setenv("HOME", mine.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", mine.c_str(), 1);
      answer = work();
      // The child's own temporary directory goes with it; it must be empty.
      if (auto own = temp_dir::path()) {
        if (std::filesystem::directory_iterator(*own) != std::filesystem::directory_iterator()) {
          answer += " a temporary file was left behind";
        }
        std::error_code ignored;
        std::filesystem::remove_all(*own, ignored);
      }
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Ours again, so that git here trusts the repository.
  if (root) {
    (void)::lchown(mine.c_str(), 0, 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mine)) {
      (void)::lchown(entry.path().c_str(), 0, 0);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end well " + answer;
  return answer;
}

// A file the Server cannot read (a tool's private key of mode 000, a file of
// another user's in a shared project) is left out of the snapshot like one
// that cannot be examined: it must not take the turn's other changes with
// it, nor those of every turn after it while it stays.
TEST(GitSnapshot, AFileTheServerCannotRead) {
  use_git_options_here();
  TempDir dir;
  Project p(dir, {{"keep.txt", "one\n"}, {"locked.txt", "a\n"}});
  const auto& repo = p.repo;
  auto answer = as_plain_user(dir.path(), [&]() -> std::string {
    rt::Runtime rt(2);
    std::string wrong;
    auto turn = [&](std::string_view content, const std::function<void()>& also) -> std::uint32_t {
      auto changes = p.turn(rt, [&] {
        (void)fs::write_file(repo / "keep.txt", content);
        if (also) also();
      });
      return changes ? changes->files : 0;
    };
    // An untracked one appears; then it stays.
    auto files = turn("two\n", [&] {
      (void)fs::write_file(repo / "secret.key", "k\n");
      ::chmod((repo / "secret.key").c_str(), 0);
    });
    if (::access((repo / "secret.key").c_str(), R_OK) == 0) return "the file is readable all the same";
    if (files != 1) wrong += fmt::format(" appearing: {} files;", files);
    files = turn("three\n", nullptr);
    if (files != 1) wrong += fmt::format(" staying: {} files;", files);
    // A tracked one is changed and closed; it keeps what the snapshots knew
    // of it, and the other changes count.
    files = turn("four\n", [&] {
      (void)fs::write_file(repo / "locked.txt", "b\n");
      ::chmod((repo / "locked.txt").c_str(), 0);
    });
    if (files != 1) wrong += fmt::format(" tracked: {} files;", files);
    files = turn("five\n", nullptr);
    if (files != 1) wrong += fmt::format(" tracked staying: {} files;", files);
    return wrong;
  });
  EXPECT_EQ(answer, "");
  // The user's own index is as it was.
  EXPECT_EQ(repo.out({"diff", "--cached", "--name-only"}), "");
}

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In a sparse checkout the files outside its patterns are not in the working
// tree, yet a turn may write one there (the Agent edits a path it was told
// of, a generator fills a folder): git add refuses such paths unless told
// otherwise, and the turn's changes, and those of every turn after it while
// the file stays, must not be lost with it; in cone and non-cone mode and
// with a sparse index alike, and the user's index stays as it was.
TEST(GitSnapshot, FilesOutsideASparseCheckout) {
  use_git_options_here();
  struct Case {
    const char* name;
    std::vector<std::string> set;
  };
  const Case cases[] = {
      {"cone", {"sparse-checkout", "set", "--cone", "in"}},
      {"sparse index", {"sparse-checkout", "set", "--cone", "--sparse-index", "in"}},
      {"non-cone", {"sparse-checkout", "set", "--no-cone", "/in/"}},
  };
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Project p(dir, {{"in/a.txt", "one\n"}, {"out/b.txt", "b\n"}, {"out/pipe", "p\n"}, {"top.txt", "t\n"}});
    const auto& repo = p.repo;
    repo.git(c.set);
    ASSERT_FALSE(std::filesystem::exists(repo / "out/b.txt"));
    auto index = file_bytes(repo / ".git/index");

    auto changes = p.turn(rt, [&] {
      repo.write("in/a.txt", "two\n");
      repo.write("out/b.txt", "b\nc\n");
      repo.write("out/new.txt", "n\n");
      EXPECT_EQ(::mkfifo((repo / "out/pipe").c_str(), 0600), 0);
    });
    EXPECT_EQ(counts(changes), "4 files +3 -2") << "the turn's changes went missing";

    changes = p.turn(rt, [&] { repo.write("in/a.txt", "three\n"); });
    EXPECT_EQ(counts(changes), "1 files +1 -1") << "the next turn's changes went missing";
    EXPECT_EQ(file_bytes(repo / ".git/index"), index) << "the user's index changed";
    EXPECT_TRUE(temp_dir_empty());
  }
}

// A file may change between the snapshot's listing and git's taking it (a
// tool writes, moves and removes files all the time). The snapshot must
// neither fail for it nor take what the listing leaves out (a folder, a
// FIFO, a link, a file over the limit), follow no link and open no FIFO. Git
// on PATH goes through a script that makes the change once, right before the
// git run that takes the file.
TEST(GitSnapshot, AFileChangingBetweenTheListingAndTheAdd) {
  use_git_options_here();
  struct Case {
    const char* name;
    // The git command before which the change is made.
    const char* before;
    // The change, a shell command run in the repository.
    const char* change;
    std::uint32_t files;
  };
  const Case cases[] = {
      {"new file turned into a folder", "update-index", "rm late.txt && mkdir late.txt", 2},
      {"new file turned into a FIFO", "update-index", "rm late.txt && mkfifo late.txt", 2},
      {"new file turned into a link to /dev/zero", "update-index", "ln -sf /dev/zero late.txt", 2},
      {"new file turned into a link to a FIFO", "update-index", "mkfifo ../fifo && ln -sf ../fifo late.txt", 2},
      {"new file grown over the limit", "update-index", "head -c 1048577 /dev/zero > late.txt", 2},
      {"changed file turned into a FIFO", "add", "rm edit.txt && mkfifo edit.txt", 3},
  };
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Project p(dir, {{"keep.txt", "one\n"}, {"edit.txt", "e\n"}});
    const auto& repo = p.repo;
    auto index = file_bytes(repo / ".git/index");
    auto action = dir / "change";
    ASSERT_TRUE(fs::write_file(action, c.change));

    // Only the snapshot at the turn's end meets the change.
    std::optional<GitWithHook> git;
    auto changes = p.turn(rt, [&] {
      repo.write("keep.txt", "two\n");
      repo.write("edit.txt", "f\n");
      repo.write("late.txt", "l\n");
      git.emplace(dir / "bin", fmt::format(R"(for arg; do
  if [ "$arg" = {} ] && [ -f {} ]; then
    mv {} {}.done && (cd {} && sh {}.done) || exit 99
    break
  fi
done)",
                                           c.before, action.string(), action.string(), action.string(),
                                           repo.dir().string(), action.string()));
    });
    git.reset();
    EXPECT_TRUE(std::filesystem::exists(dir / "change.done")) << "the change was not made";
    ASSERT_TRUE(changes) << "the turn's changes went missing";
    EXPECT_EQ(changes->files, c.files) << ::testing::PrintToString(p.paths(rt, *changes));
    EXPECT_EQ(file_bytes(repo / ".git/index"), index) << "the user's index changed";
    EXPECT_TRUE(temp_dir_empty());
  }
}

// A turn that makes thousands of files (a dependency folder nobody
// ignores, a generator's output), some with names git quotes or takes for
// options or patterns: every one of them counts, and none is taken for
// another.
TEST(GitSnapshot, ManyNewFilesAndNamesThatNeedQuoting) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{"keep.txt", "one\n"}, {"*.txt", "pattern\n"}});
  const auto& repo = p.repo;
  const std::string odd[] = {
      "line\nbreak",   "tab\there",  "quote\"d",   "back\\slash", "-n",       "--",      ":(top)keep.txt",
      "[k]eep.txt",    "sp ace ",    "\xff\xfe",   "ü.txt",       "a*b",      "?",       "dir/-",
      "dir/\\",        " lead",      "trail.",     "#hash",       "!bang",    "@{u}",    "x\x01y",
  };
  constexpr int kMany = 4'000;
  auto changes = p.turn(rt, [&] {
    for (int i = 0; i < kMany; ++i) {
      auto folder = repo / "gen" / std::to_string(i / 1000);
      if (i % 1000 == 0) std::filesystem::create_directories(folder);
      ASSERT_TRUE(fs::write_file(folder / ("file-with-a-longish-name-" + std::to_string(i) + ".js"), "x\n"));
    }
    std::filesystem::create_directories(repo / "dir");
    for (const auto& name : odd) ASSERT_TRUE(fs::write_file(repo / name, "o\n")) << name;
  });
  ASSERT_TRUE(changes) << "the turn's changes went missing";
  EXPECT_EQ(changes->files, kMany + std::size(odd));
  // The files whose names look like others' are in the tree under their own.
  auto tree = repo.git({"ls-tree", "-r", "-z", "--name-only", changes->after}).out;
  std::vector<std::string> names;
  for (auto name : text::split(tree, '\0')) {
    if (!name.empty() && name.rfind("gen/", 0) != 0) names.emplace_back(name);
  }
  std::vector<std::string> expected(std::begin(odd), std::end(odd));
  expected.push_back("keep.txt");
  expected.push_back("*.txt");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(repo.git({"cat-file", "blob", changes->after + ":keep.txt"}).out, "one\n");
  EXPECT_TRUE(temp_dir_empty());
}

// A merge may stop on a conflict while a turn runs in a project that is a
// folder of the repository, with the conflict outside it. Git writes no tree
// of an index that holds a conflicted entry, and the turns in the project
// must not lose their change lists while the conflict stays; nor when the
// conflict is in the project.
TEST(GitSnapshot, TurnsDuringAMergeConflict) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{"app/keep.txt", "one\n"}, {"app/both.txt", "base\n"}, {"lib/both.txt", "base\n"}}, "app");
  const auto& repo = p.repo;
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("app/both.txt", "other\n");
  repo.write("lib/both.txt", "other\n");
  repo.commit_all("other");
  repo.git({"checkout", "-q", "main"});
  repo.write("lib/both.txt", "mine\n");
  repo.commit_all("mine");
  repo.git({"merge", "-q", "other"}, true);
  ASSERT_EQ(repo.out({"diff", "--name-only", "--diff-filter=U"}), "lib/both.txt");
  auto index = file_bytes(repo / ".git/index");

  auto changes = p.turn(rt, [&] { repo.write("app/keep.txt", "two\n"); });
  EXPECT_EQ(counts(changes), "1 files +1 -1") << "the turn's changes went missing";
  if (changes) {
    EXPECT_EQ(p.paths(rt, *changes), (std::vector<std::string>{"keep.txt"}));
  }

  // A conflict in the project too: the file is taken as it stands, markers
  // and all.
  repo.git({"merge", "--abort"});
  repo.write("app/both.txt", "mine\n");
  repo.commit_all("mine too");
  repo.git({"merge", "-q", "other"}, true);
  ASSERT_EQ(repo.out({"diff", "--name-only", "--diff-filter=U"}), "app/both.txt\nlib/both.txt");
  index = file_bytes(repo / ".git/index");
  changes = p.turn(rt, [&] { repo.write("app/both.txt", "resolved\n"); });
  EXPECT_NE(changes, std::nullopt) << "the turn's changes went missing";
  if (changes) {
    EXPECT_EQ(p.paths(rt, *changes), (std::vector<std::string>{"both.txt"}));
  }
  EXPECT_EQ(file_bytes(repo / ".git/index"), index) << "the user's index changed";
  EXPECT_TRUE(temp_dir_empty());
}

// Random turns of edits, each snapshot checked against what git add -A of
// the project on a copy of the index writes: files made, changed, made
// executable and removed, folders put where files were and back, a tracked
// link pointed elsewhere, ignored files, with commits between.
TEST(GitSnapshot, RandomEditsAsGitAddTakesThem) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{"app/a.txt", "a\n"}, {"app/sub/b.txt", "b\n"}, {"app/.gitignore", "*.log\n"}, {"top.txt", "t\n"}},
            "app");
  const auto& repo = p.repo;
  std::filesystem::create_symlink("a.txt", p.dir / "link");
  repo.commit_all("link");
  const std::string names[] = {"a.txt", "b", "sub", "sub/b.txt", "sub/c",
                               "sub/deep/d.txt", "x.log", "sub/y.log", "e f"};
  std::mt19937 random(20261217);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  auto reference_index = dir / "reference-index";
  testing::RunOptions with_index = testing::git_options();
  with_index.env["GIT_INDEX_FILE"] = reference_index.string();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t edits = 1 + pick(4); edits > 0; --edits) {
      auto path = p.dir / names[pick(std::size(names))];
      std::error_code ignored;
      switch (pick(5)) {
        case 0:
        case 1: {
          // Whatever stands in the way goes: a file where a folder is
          // needed, a folder where the file goes.
          for (auto up = path.parent_path(); up != p.dir; up = up.parent_path()) {
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(up))) {
              std::filesystem::remove(up, ignored);
            }
          }
          if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) std::filesystem::remove_all(path);
          std::filesystem::create_directories(path.parent_path());
          ASSERT_TRUE(fs::write_file(path, std::string(pick(3), 'x') + std::to_string(pick(1000)) + "\n"));
          break;
        }
        case 2:
          std::filesystem::remove_all(path, ignored);
          break;
        case 3:
          if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
            ::chmod(path.c_str(), pick(2) ? 0755 : 0644);
          }
          break;
        default:
          if (std::filesystem::is_symlink(p.dir / "link")) {
            std::filesystem::remove(p.dir / "link");
            std::filesystem::create_symlink(names[pick(std::size(names))], p.dir / "link");
          }
      }
    }
    if (pick(4) == 0) {
      repo.git({"add", "-A"});
      repo.git({"commit", "-q", "--allow-empty", "-m", "more"});
    }
    auto taken = rt.block_on(snapshot(p.dir));
    // The copy keeps the index's time, by which git knows which entries may
    // be older than their file's last edit.
    ASSERT_EQ(testing::run_program({"cp", "-p", (repo / ".git/index").string(), reference_index.string()}).status, 0);
    auto added = testing::run_program({"git", "-C", p.dir.string(), "add", "-A", "--", "."}, with_index);
    ASSERT_EQ(added.status, 0) << added.err;
    auto reference = testing::run_program({"git", "-C", p.dir.string(), "write-tree"}, with_index);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken + "\n", reference.out)
        << repo.git({"diff", "--stat", "--no-renames", reference.out.substr(0, 40), *taken}).out;
  }
  EXPECT_TRUE(temp_dir_empty());
}

// The repository's configuration may name programs that git add runs on the
// files it takes (clean filters, one run per file or one long-lived process),
// and may have git add stop at a line ending it would change. A snapshot only
// records what the turn left: it runs none of them, and a check meant for the
// user's own adds does not cost the turn its changes.
TEST(GitSnapshot, TheRepositorysFiltersAndLineEndingChecks) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  Project p(dir, {{".gitattributes", "*.txt filter=clean-up\n*.dat filter=odd.name=x\n"},
                  {"keep.txt", "one\n"},
                  {"keep.dat", "one\n"}});
  const auto& repo = p.repo;
  auto ran = dir / "ran";
  // Each program notes that it ran; a required filter that fails stops git add.
  auto note = fmt::format("sh -c 'echo $0 >> {}; exit 1'", ran.string());
  repo.git({"config", "filter.clean-up.clean", note + " clean"});
  repo.git({"config", "filter.clean-up.required", "true"});
  repo.git({"config", "filter.odd.name=x.process", note + " process"});
  repo.git({"config", "filter.odd.name=x.required", "true"});

  auto changes = p.turn(rt, [&] {
    repo.write("keep.txt", "one\ntwo\n");
    repo.write("new.txt", "a\nb\n");
    repo.write("keep.dat", "one\ntwo\nthree\n");
  });
  EXPECT_EQ(counts(changes), "3 files +5 -0");
  EXPECT_FALSE(std::filesystem::exists(ran)) << file_bytes(ran);

  // Line endings git add would change, and a check that stops it for them.
  repo.git({"config", "core.autocrlf", "true"});
  repo.git({"config", "core.safecrlf", "true"});
  changes = p.turn(rt, [&] {
    repo.write("lf.md", "a\nb\n");
    repo.write("crlf.md", "a\r\nb\r\n");
  });
  EXPECT_EQ(counts(changes), "2 files +4 -0");
  EXPECT_EQ(repo.out({"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(temp_dir_empty());
}

// The files of the repository's folder but its object store, with their
// sizes and modification times (of a shared index its size only: git renews
// its time whenever it reads the index, as the user's own git status does).
std::map<std::string, std::string> repository_files(const std::filesystem::path& git_dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(git_dir)) {
    auto name = entry.path().lexically_relative(git_dir).string();
    if (name.starts_with("objects")) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[name] = name.starts_with("sharedindex.")
                    ? std::to_string(st.st_size)
                    : fmt::format("{} {}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return out;
}

// With a split index the index names a shared file beside it in the
// repository's folder; a snapshot writing its index copy that way would leave
// a new shared file there, or renew the user's, at every turn.
TEST(GitSnapshot, ASplitIndexLeavesTheRepositoryAsItWas) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo fresh(dir / "fresh");
  fresh.git({"config", "core.splitIndex", "true"});
  fresh.write("a.txt", "one\n");
  auto files = repository_files(fresh / ".git");
  EXPECT_TRUE(rt.block_on(snapshot(fresh.dir())));
  EXPECT_EQ(repository_files(fresh / ".git"), files);

  Project p(dir, {{"keep.txt", "one\n"}});
  p.repo.git({"config", "core.splitIndex", "true"});
  p.repo.git({"update-index", "--split-index"});
  files = repository_files(p.repo / ".git");
  auto changes = p.turn(rt, [&] {
    p.repo.write("keep.txt", "one\ntwo\n");
    p.repo.write("new.txt", "a\n");
  });
  EXPECT_EQ(counts(changes), "2 files +2 -0");
  EXPECT_EQ(repository_files(p.repo / ".git"), files);
  EXPECT_TRUE(temp_dir_empty());
}

TEST(GitSnapshot, Summary) {
  ChangeList none;
  EXPECT_EQ(summarize("a", "b", none), std::nullopt);
  ChangeList some{{{"x", FileChangeKind::Changed, 4294967295u, 1, false}, {"y", FileChangeKind::Added, 5, 0, false}},
                  7};
  EXPECT_EQ(summarize("a", "b", some), (messages::TurnChanges{"a", "b", 9, 4294967295u, 1}));
}

// The snapshot before a turn copies the repository's index, and a repository
// may hold something else under that name: a FIFO, which nobody ever writes,
// must not keep the copy (and the turn behind it) waiting.
TEST(GitSnapshot, AnIndexThatIsNoFile) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  auto index = repo / ".git/index";
  std::filesystem::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);

  // Should the copy wait on the FIFO, a writer that comes and goes after a
  // generous while lets it go on, and the test knows.
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 600 && !done; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done) return;
    released = true;
    int writer = ::open(index.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  });
  auto id = rt.block_on(snapshot(repo.dir()));
  done = true;
  watchdog.join();
  EXPECT_FALSE(released) << "the snapshot waited for a writer of the index";
  (void)id;
  EXPECT_TRUE(temp_dir_empty());
}

}  // namespace
}  // namespace vemor::git
