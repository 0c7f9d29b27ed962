#include "server/src/git/snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/temp_dir.h"
#include "server/src/git/runner.h"
#include "tests/support/git_repo.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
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
  GitRepo repo(dir / "repo");
  auto project = repo / "project";
  repo.write(".gitignore", "*.log\n");
  repo.write("project/keep.txt", "one\ntwo\nthree\n");
  repo.write("outside.txt", "x\n");
  // A repository without commits works: write-tree needs no HEAD.
  auto before_commit = rt.block_on(snapshot(project));
  EXPECT_TRUE(before_commit && is_commit_hash(*before_commit));
  repo.commit_all("first");

  auto index = repo / ".git/index";
  struct stat index_before{};
  ASSERT_EQ(::stat(index.c_str(), &index_before), 0);

  auto snapshots = std::make_shared<TurnSnapshots>();
  // A turn that changes nothing.
  rt.block_on(before_turn(snapshots, project, conversation(1)));
  EXPECT_EQ(rt.block_on(turn_end(snapshots, project, conversation(1))), std::nullopt);
  // Without a before-snapshot there is nothing to compare.
  EXPECT_EQ(rt.block_on(turn_end(snapshots, project, conversation(1))), std::nullopt);

  // A turn that deletes a tracked file and makes untracked ones: the one of
  // exactly 1 MiB counts, a larger one and an ignored one do not, nor does a
  // change outside the project.
  rt.block_on(before_turn(snapshots, project, conversation(2)));
  std::filesystem::remove(repo / "project/keep.txt");
  repo.write("project/limit.bin", std::string(kSnapshotFileLimit - 1, 'a') + "\n");
  repo.write("project/large.bin", std::string(kSnapshotFileLimit + 1, 'a'));
  repo.write("project/debug.log", "ignored\n");
  repo.write("outside.txt", "changed\n");
  auto changes = rt.block_on(turn_end(snapshots, project, conversation(2)));
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->files, 2u);
  EXPECT_EQ(changes->added, 1u);
  EXPECT_EQ(changes->removed, 3u);
  auto listed = rt.block_on(diff(project, changes->after, changes->before));
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& c : listed->changes) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"keep.txt", "limit.bin"}));

  // Growing the large file during a turn changes nothing the turn reports.
  rt.block_on(before_turn(snapshots, project, conversation(3)));
  repo.write("project/large.bin", std::string(kSnapshotFileLimit + 2, 'b'));
  EXPECT_EQ(rt.block_on(turn_end(snapshots, project, conversation(3))), std::nullopt);

  // 350 changed files: all counted, lines summed over the 300 listed.
  rt.block_on(before_turn(snapshots, project, conversation(4)));
  for (int i = 0; i < 350; ++i) repo.write("project/many/f" + std::to_string(1000 + i) + ".txt", "a\nb\n");
  changes = rt.block_on(turn_end(snapshots, project, conversation(4)));
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->files, 350u);
  EXPECT_EQ(changes->added, 600u);
  EXPECT_EQ(changes->removed, 0u);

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
  GitRepo repo(dir / "repo");
  repo.write("keep.txt", "one\n");
  repo.write("vendor/lib.txt", "a\nb\n");
  repo.write("vendor/deep/more.txt", "c\n");
  repo.commit_all("first");
  auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_TRUE(fs::write_file(elsewhere / "lib.txt", "other\n"));

  auto snapshots = std::make_shared<TurnSnapshots>();
  rt.block_on(before_turn(snapshots, repo.dir(), conversation(1)));
  repo.write("keep.txt", "two\n");
  std::filesystem::remove_all(repo / "vendor");
  std::filesystem::create_directory_symlink(elsewhere, repo / "vendor");
  auto changes = rt.block_on(turn_end(snapshots, repo.dir(), conversation(1)));
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->files, 3u);
  EXPECT_EQ(changes->added, 1u);
  EXPECT_EQ(changes->removed, 4u);

  // The next turn, with the link still there.
  rt.block_on(before_turn(snapshots, repo.dir(), conversation(1)));
  repo.write("keep.txt", "three\n");
  changes = rt.block_on(turn_end(snapshots, repo.dir(), conversation(1)));
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->files, 1u);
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
  GitRepo repo(dir / "repo");
  auto project = repo / "app";
  repo.write("outside.txt", "x\n");
  repo.write("app/keep.txt", "one\n");
  repo.write("app/pipe", "a\nb\n");
  repo.write("app/run/tool.sock", "c\n");
  repo.commit_all("first");

  auto snapshots = std::make_shared<TurnSnapshots>();
  rt.block_on(before_turn(snapshots, project, conversation(1)));
  repo.write("app/keep.txt", "two\n");
  std::filesystem::remove(project / "pipe");
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  std::filesystem::remove(project / "run/tool.sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto sock_path = (project / "run/tool.sock").string();
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  auto changes = rt.block_on(turn_end(snapshots, project, conversation(1)));
  ASSERT_TRUE(changes) << "the turn's changes went missing";
  EXPECT_EQ(changes->files, 3u);
  EXPECT_EQ(changes->added, 1u);
  EXPECT_EQ(changes->removed, 4u);

  // The next turn, with both still there.
  rt.block_on(before_turn(snapshots, project, conversation(1)));
  repo.write("app/keep.txt", "three\n");
  changes = rt.block_on(turn_end(snapshots, project, conversation(1)));
  ASSERT_TRUE(changes) << "the next turn's changes went missing";
  EXPECT_EQ(changes->files, 1u);
  EXPECT_TRUE(temp_dir_empty());
}

// A folder's name may hold a line break; a project in such a folder takes a
// FIFO and a link where tracked entries were out of its snapshot as in any
// other: the entries must show as gone, not as they were.
TEST(GitSnapshot, EntriesGitCannotAddInAFolderWithALineBreakInItsName) {
  use_git_options_here();
  TempDir dir;
  rt::Runtime rt(2);
  GitRepo repo(dir / "repo");
  const std::string folder = "two\nlines";
  auto project = repo / folder;
  repo.write(folder + "/keep.txt", "one\n");
  repo.write(folder + "/pipe", "a\nb\n");
  repo.write(folder + "/lib/code.c", "c\n");
  repo.write("shared/other.c", "d\n");
  repo.commit_all("first");

  auto snapshots = std::make_shared<TurnSnapshots>();
  rt.block_on(before_turn(snapshots, project, conversation(1)));
  repo.write(folder + "/keep.txt", "two\n");
  std::filesystem::remove(project / "pipe");
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  std::filesystem::remove_all(project / "lib");
  std::filesystem::create_directory_symlink("../shared", project / "lib");
  auto changes = rt.block_on(turn_end(snapshots, project, conversation(1)));
  ASSERT_TRUE(changes) << "the turn's changes went missing";
  EXPECT_EQ(changes->files, 3u);
  EXPECT_EQ(changes->added, 1u);
  EXPECT_EQ(changes->removed, 4u);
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
  GitRepo repo(dir / "repo");
  repo.write("keep.txt", "one\n");
  repo.commit_all("first");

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
  auto snapshots = std::make_shared<TurnSnapshots>();
  int lost = 0;
  std::string content = "one\n";
  for (int turn = 0; turn < 10; ++turn) {
    rt.block_on(before_turn(snapshots, repo.dir(), conversation(1)));
    content += "more\n";
    repo.write("keep.txt", content);
    if (!rt.block_on(turn_end(snapshots, repo.dir(), conversation(1)))) ++lost;
  }
  done = true;
  tool.join();
  EXPECT_EQ(lost, 0) << "turns whose changes went missing";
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
