// What the Server's children get from it, seen from outside through /proc
// while they run: nothing of the Server's open files but their own three
// streams, no secret of its environment, the project as their directory, the
// user's umask, and signals as a fresh program expects them, also when the
// Server itself was started the way a script starts a background job
// (SIGINT and SIGQUIT ignored) with signals blocked and SIGPIPE ignored.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/bytes.h"
#include "platform/fs.h"
#include "tests/support/children.h"
#include "tests/support/served_project.h"

namespace vemor::testing::children_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "service-secret-of-the-test";
constexpr std::string_view kSeed = "seed-text-of-the-test";

// What /proc shows of a running process.
struct Seen {
  // Descriptor number and what it points at.
  std::map<int, std::string> fds;
  std::string environment;
  std::string status;
  std::filesystem::path cwd;

  std::string status_line(std::string_view name) const {
    auto at = status.find(std::string(name) + ":");
    if (at == std::string::npos) return "(none)";
    auto value = status.find_first_not_of(" \t", at + name.size() + 1);
    return status.substr(value, status.find('\n', value) - value);
  }
};

Seen seen(pid_t pid) {
  Seen out;
  for (int fd : open_fds(pid)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
    out.fds[fd] = ec ? "(gone)" : target.string();
  }
  out.environment = fs::read_file(fmt::format("/proc/{}/environ", pid)).value_or("");
  out.status = fs::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
  std::error_code ec;
  out.cwd = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  return out;
}

// The running process below the Server whose arguments are `argv` joined.
std::optional<pid_t> started_by(pid_t server, const std::string& argv) {
  std::optional<pid_t> found;
  eventually([&] {
    for (pid_t pid : descendants(server)) {
      if (command_line(pid) == argv) found = pid;
    }
    return found.has_value();
  });
  return found;
}

// The start conditions of a background job of a script, for the process
// forked while it lives (the Server); the test's own are restored after.
class StartedAsABackgroundJob {
 public:
  StartedAsABackgroundJob() {
    umask_ = ::umask(027);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &ignore, &actions_[i]);
  }
  ~StartedAsABackgroundJob() {
    for (std::size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &actions_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::umask(umask_);
  }

 private:
  static constexpr std::array<int, 3> kIgnored{SIGINT, SIGQUIT, SIGPIPE};
  mode_t umask_;
  sigset_t mask_;
  std::array<struct sigaction, kIgnored.size()> actions_{};
};

TEST(Children, GetNothingOfTheServersButWhatTheyAreGiven) {
  TempDir dir;
  auto project = std::filesystem::canonical(dir.path()) / "project";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(dir / "home");
  RunOptions options;
  options.env["SHELL"] = "/bin/bash";
  options.env["HOME"] = (dir / "home").string();
  options.env["VEMOR_SERVICE_SECRET"] = std::string(kSecret);
  options.env["VEMOR_SEED"] = std::string(kSeed);
  options.env["CHILDREN_TEST_PLAIN"] = "kept";
  std::optional<ServedProject> served;
  {
    StartedAsABackgroundJob job;
    served.emplace(project, dir / "state", options);
  }
  auto& server = served->server();
  auto phone = served->pair();
  ASSERT_TRUE(phone);
  // The Server did start that way: what the children show is not the
  // test's own state.
  auto of_server = seen(server.pid());
  ASSERT_EQ(of_server.status_line("Umask"), "0027");
  ASSERT_NE(of_server.status_line("SigBlk"), "0000000000000000");

  // A command and a terminal, both running while the other is there (its
  // pipes and its pseudo-terminal open in the Server).
  auto command = fmt::format("sleep 1001.{}", ::getpid());
  auto in_terminal = fmt::format("sleep 1002.{}", ::getpid());
  phone->send(messages::CommandRun{1, command});
  phone->send(messages::TerminalOpen{2, 80, 24});
  std::string screen;
  while (screen.find("\r\n") == std::string::npos) {
    auto message = phone->next(60s);
    ASSERT_TRUE(message) << "the terminal did not start: " << screen;
    if (auto* out = std::get_if<messages::TerminalOutput>(&*message)) screen += to_string(out->data);
  }
  phone->send(messages::TerminalInput{2, to_bytes(in_terminal + "\r")});

  for (const auto& argv : {command, in_terminal}) {
    SCOPED_TRACE(argv);
    auto pid = started_by(server.pid(), argv);
    ASSERT_TRUE(pid);
    // Right after the exec the loader holds a library open for a moment:
    // what counts is what the child keeps.
    Seen child;
    eventually(
        [&] {
          child = seen(*pid);
          std::set<std::string> standard;
          for (int fd = 0; fd <= 2; ++fd) {
            if (child.fds.contains(fd)) standard.insert(child.fds[fd]);
          }
          return std::ranges::all_of(child.fds, [&](const auto& fd) { return standard.contains(fd.second); });
        },
        10s);

    // Its three streams and nothing else: a shell may keep a copy of one of
    // them, but no socket, database, log or another child's pipe or terminal.
    std::set<std::string> streams;
    for (int fd = 0; fd <= 2; ++fd) {
      ASSERT_TRUE(child.fds.contains(fd)) << fd;
      EXPECT_FALSE(child.fds[fd].starts_with("socket:")) << fd << " " << child.fds[fd];
      streams.insert(child.fds[fd]);
    }
    for (const auto& [fd, target] : child.fds) {
      EXPECT_TRUE(streams.contains(target)) << "the child has " << target << " as " << fd;
    }

    EXPECT_EQ(child.environment.find(kSecret), std::string::npos);
    EXPECT_EQ(child.environment.find(kSeed), std::string::npos);
    EXPECT_EQ(child.environment.find("VEMOR_SERVICE_SECRET="), std::string::npos);
    EXPECT_EQ(child.environment.find("VEMOR_SEED="), std::string::npos);
    EXPECT_NE(child.environment.find(std::string("CHILDREN_TEST_PLAIN=kept") + '\0'), std::string::npos);

    EXPECT_EQ(child.cwd, project);
    EXPECT_EQ(child.status_line("Umask"), "0027");
    EXPECT_EQ(child.status_line("SigBlk"), "0000000000000000");
    EXPECT_EQ(child.status_line("SigIgn"), "0000000000000000");
  }
}

// A program that is updated restarts into the new version, and the Server
// raises its own soft limit on open files: the children of the Server that
// runs after the restart still get the soft limit the user gave, not the
// hard one (a program that waits with select() fails on a descriptor above
// 1023, one that closes every possible descriptor takes ages).
TEST(Children, KeepTheOpenFileLimitTheUserGaveAcrossARestartOnUpdate) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves the Server nothing to raise";
  TempDir dir;
  auto project = dir / "project";
  std::filesystem::create_directories(project);
  auto program = dir / "vemor-server";
  std::filesystem::copy_file(server_binary(), program);
  // The agent host notes the Server that started it and the soft limit it
  // got, once per start, and waits for its input to end.
  auto limits = dir / "limits";
  auto host = dir / "host.sh";
  std::ofstream(host) << "echo \"$PPID $(ulimit -Sn)\" >>'" << limits.string() << "'\nexec cat >/dev/null\n";
  RunOptions options;
  options.program = program;
  options.env["VEMOR_RESTART_ON_UPDATE"] = "1";
  std::optional<ServerProcess> server;
  {
    struct rlimit lowered = before;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    server.emplace(start_args(project, dir / "state", {"--agent", "/bin/sh", host.string()}), options);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }
  // The limit each start got, by the Server that started it.
  auto by_server = [&] {
    std::map<std::string, std::set<std::string>> out;
    std::istringstream lines(fs::read_file(limits).value_or(""));
    std::string parent, limit;
    while (lines >> parent >> limit) out[parent].insert(limit);
    return out;
  };
  // The new process is no child of the test and holds the output pipes:
  // `stop` ends it below, and this when the test ends early.
  struct Successor {
    std::function<std::map<std::string, std::set<std::string>>()> starts;
    pid_t first;
    ~Successor() {
      for (const auto& [parent, limit] : starts()) {
        pid_t pid = std::stoi(parent);
        if (pid != first && command_line(pid).find("vemor-server") != std::string::npos) ::kill(pid, SIGKILL);
      }
    }
  } successor{by_server, server->pid()};
  ASSERT_TRUE(eventually([&] { return by_server().size() == 1; })) << server->output();
  ASSERT_TRUE(server->wait_for("server: listening on")) << server->output();

  std::filesystem::copy_file(server_binary(), dir / "next");
  std::filesystem::rename(dir / "next", program);
  ASSERT_TRUE(server->wait_for("server: program byl aktualizován, restartuji se do nové verze")) << server->output();
  ASSERT_TRUE(eventually([&] { return by_server().size() == 2; })) << server->output();
  for (const auto& [parent, limit] : by_server()) {
    EXPECT_EQ(limit, std::set<std::string>{"1024"}) << "started by " << parent;
  }

  EXPECT_TRUE(eventually([&] { return server->count("server: listening on") >= 2; })) << server->output();
  EXPECT_TRUE(eventually([&] { return run_server({"stop", "--state-dir", (dir / "state").string()}).status == 0; }))
      << server->output();
}

}  // namespace
}  // namespace vemor::testing::children_test
