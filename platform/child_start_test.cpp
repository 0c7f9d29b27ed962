#include "platform/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tests/support/children.h"
#include "tests/support/process.h"

namespace vemor::child_start {
namespace {

using namespace std::chrono_literals;

Plan shell(std::string script, bool new_session) {
  Plan plan;
  plan.program = "/bin/sh";
  plan.argv = {"sh", "-c", std::move(script)};
  plan.environment = {"PATH=/usr/bin:/bin"};
  for (auto& stream : plan.streams) stream.kind = Stream::Kind::null;
  plan.new_session = new_session;
  return plan;
}

// A Server that starts the plan and is then killed outright: the program,
// and whatever it started in its group or session, must go with it.
TEST(ChildStart, NothingOutlivesAKilledParent) {
  struct Case {
    const char* name;
    bool new_session;
    std::string script;
  };
  const Case cases[] = {
      // A job of its own in the group, beside the leader.
      {"group", false, "sleep 1000 & exec sleep 1001"},
      // A job in a group of its own (job control on), in the same session.
      {"session", true, "set -m; sleep 1000 & wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      // Goes with the test, should the test stop early.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto started = start(shell(c.script, c.new_session));
      pid_t pid = started ? *started : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      while (true) ::pause();
    }
    ::close(report[1]);
    pid_t leader = -1;
    ASSERT_EQ(::read(report[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
    ::close(report[0]);
    ASSERT_GT(leader, 0);
    auto members = [&] { return c.new_session ? testing::session_members(leader) : testing::live_members(leader); };
    ASSERT_TRUE(testing::eventually([&] { return members().size() >= 2; }, 60s)) << members().size();

    ::kill(server, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(testing::eventually([&] { return members().empty(); }, 60s))
        << members().size() << " processes outlived their Server";
  }
}

TEST(ChildStart, AFailedExecIsTheSystemsReasonAndLeavesNothing) {
  auto plan = shell("", false);
  plan.program = "/nonexistent/program";
  auto started = start(plan);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().joined(), "No such file or directory (os error 2)");
  plan = shell("true", false);
  plan.cwd = "/nonexistent/dir";
  EXPECT_FALSE(start(plan));
}

// The system reads a name, an argument or an environment entry only up to a
// NUL byte: one that holds it would run another program, with other
// arguments, in another folder than the one named (a configured agent
// command with a "\u0000" in it). Such a start is refused.
TEST(ChildStart, ANulByteAnywhereInThePlanIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    Plan plan;
  } cases[] = {
      {"program", shell("exit 0", false)},
      {"argument", shell("exit 0\0; exit 1"s, false)},
      {"argv[0]", shell("exit 0", false)},
      {"environment", shell("exit 0", false)},
      {"folder", shell("exit 0", false)},
  };
  cases[0].plan.program = "/bin/sh\0-not-this"s;
  cases[2].plan.argv[0] = "sh\0x"s;
  cases[3].plan.environment.push_back("NAME=value\0OTHER=value"s);
  cases[4].plan.cwd = "/\0nonexistent"s;
  for (auto& c : cases) {
    auto started = start(c.plan);
    if (started) {
      int status = 0;
      ::waitpid(*started, &status, 0);
      forget(*started);
    }
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().joined(), "Invalid argument (os error 22)") << c.name;
  }
  auto plain = start(shell("exit 0", false));
  ASSERT_TRUE(plain);
  int status = 0;
  ASSERT_EQ(::waitpid(*plain, &status, 0), *plain);
  forget(*plain);
  EXPECT_EQ(status, 0);
}

// Each start borrows its own thread's memory until the exec: starts from
// many threads at once must each run their own program with their own
// arguments and streams.
TEST(ChildStart, StartsFromManyThreadsAtOnceKeepTheirOwnPlans) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::string> wrong[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        auto expected = fmt::format("{}-{}", t, i);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
          wrong[t].push_back("pipe");
          continue;
        }
        auto plan = shell("printf %s " + expected, false);
        plan.streams[1] = {Stream::Kind::fd, out[1]};
        auto pid = start(plan);
        ::close(out[1]);
        std::string got;
        char buffer[64];
        ssize_t n = 0;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        if (!pid) {
          wrong[t].push_back(expected + ": " + pid.error().joined());
          continue;
        }
        forget(*pid);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        if (got != expected || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          wrong[t].push_back(expected + " gave " + got);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failures : wrong) EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(ChildStart, TheServerGetsTheHardOpenFileLimitAndChildrenTheOldOne) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "no room between the soft and the hard limit";
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  raise_open_file_limit();
  struct rlimit raised {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

  testing::TempDir dir;
  auto out = dir / "limit";
  auto plan = shell("ulimit -n > '" + out.string() + "'", false);
  auto pid = start(plan);
  ASSERT_TRUE(pid) << pid.error().joined();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  forget(*pid);
  EXPECT_EQ(fs::read_file(out).value_or(""), "256\n");
}

}  // namespace
}  // namespace vemor::child_start
