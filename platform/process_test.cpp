#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/this_coro.hpp>

#include "platform/eager_read.h"
#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "tests/support/children.h"
#include "tests/support/process.h"
#include "tests/support/coro.h"

namespace vemor::process {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}, .environment = inherited_environment()};
}

Output run(rt::Runtime& runtime, Command command, OutputOptions options = {}) {
  auto result = runtime.block_on(run_output(std::move(command), options));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().joined());
  return result ? *result : Output{};
}

using testing::alive;
using testing::eventually;
using testing::live_members;

TEST(Process, OutputsAndExitCodes) {
  rt::Runtime runtime(2);
  struct Case {
    std::string script;
    Stdio err;
    std::string out, err_text;
    int shell_code;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", Stdio::pipe, "out\n", "err\n", 3},
      {"echo a; echo b >&2", Stdio::merge, "a\nb\n", "", 0},
      {"kill -TERM $$", Stdio::pipe, "", "", 128 + SIGTERM},
      {"head -c 300000 /dev/zero | tr '\\0' x", Stdio::pipe, std::string(300000, 'x'), "", 0},
  };
  for (const auto& c : cases) {
    auto command = sh(c.script);
    command.err = c.err;
    auto output = run(runtime, command);
    EXPECT_EQ(output.out, c.out) << c.script;
    EXPECT_EQ(output.err, c.err_text) << c.script;
    EXPECT_EQ(output.status.shell_code(), c.shell_code) << c.script;
    EXPECT_FALSE(output.timed_out);
  }
  auto killed = run(runtime, sh("kill -KILL $$"));
  EXPECT_EQ(killed.status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(run(runtime, sh("exit 4")).status.describe(), "exit status: 4");
}

// The end of a long output, and a way to end the program told at its start.
TEST(Process, KeepsTheTailAndHandsOverAKiller) {
  rt::Runtime runtime(2);
  std::string all;
  for (int i = 1; i <= 100000; ++i) all += fmt::format("{}\n", i);
  for (std::size_t limit : {std::size_t{1}, std::size_t{70000}, std::size_t{100000}, all.size(), all.size() + 1}) {
    OutputOptions tail{.max_bytes = limit, .keep_tail = true};
    auto output = run(runtime, sh("seq 1 100000"), tail);
    EXPECT_EQ(output.out, all.substr(all.size() - std::min(limit, all.size()))) << limit;
  }

  int told = 0;
  OutputOptions options;
  options.started = [&](Killer killer) {
    ++told;
    EXPECT_TRUE(killer.kill_group());
  };
  auto ended = run(runtime, sh("sleep 100"), options);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(ended.status.shell_code(), 128 + SIGKILL);
  auto missing = runtime.block_on(run_output(Command{.program = "no-such-program-here", .environment = {"PATH=/bin"}},
                                             std::move(options)));
  EXPECT_FALSE(missing);
  EXPECT_EQ(told, 1);
}

// Output that must not run on: the program is ended once it passes the
// limit, whatever it would print; output within the limit is untouched.
TEST(Process, KillsAnOutputThatPassesItsLimit) {
  rt::Runtime runtime(2);
  OutputOptions capped{.max_bytes = 1000, .kill_beyond_max = true};
  auto endless = run(runtime, sh("exec cat /dev/zero"), capped);
  EXPECT_TRUE(endless.cut);
  EXPECT_EQ(endless.out, std::string(1000, '\0'));
  EXPECT_EQ(endless.status.shell_code(), 128 + SIGKILL);
  auto loud = run(runtime, sh("exec cat /dev/zero >&2"), capped);
  EXPECT_TRUE(loud.cut);
  auto exact = run(runtime, sh("head -c 1000 /dev/zero"), capped);
  EXPECT_FALSE(exact.cut);
  EXPECT_EQ(exact.out.size(), 1000u);
  EXPECT_EQ(exact.status.shell_code(), 0);
}

asio::awaitable<void> stay_in_group(pid_t* group, ExitStatus* status) {
  auto executor = co_await asio::this_coro::executor;
  auto command = sh("exec sleep 1000");
  command.own_group = false;
  auto child = Child::spawn(executor, command);
  CO_ASSERT(child.has_value());
  *group = ::getpgid(child->pid());
  EXPECT_TRUE(child->kill_group(SIGTERM));
  auto ended = co_await child->wait();
  CO_ASSERT(ended.has_value());
  *status = *ended;
}

// A child kept in the caller's group (a Ctrl-C at the terminal reaches it);
// its killer then signals the child alone, not the caller's group.
TEST(Process, AChildCanStayInTheCallersGroup) {
  rt::Runtime runtime(2);
  pid_t group = 0;
  ExitStatus status;
  runtime.block_on(stay_in_group(&group, &status));
  EXPECT_EQ(group, ::getpgid(0));
  EXPECT_EQ(status.shell_code(), 128 + SIGTERM);
}

TEST(Process, ChildStartsClean) {
  rt::Runtime runtime(2);
  // The Server's own state must not leak: the seed and Service secret, open
  // descriptors, blocked or ignored signals, its process group.
  ::setenv("VEMOR_SEED", "seed-value", 1);
  ::setenv("VEMOR_SERVICE_SECRET", "secret-value", 1);
  auto env = inherited_environment();
  ::unsetenv("VEMOR_SEED");
  ::unsetenv("VEMOR_SERVICE_SECRET");
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("VEMOR_SEED=") || entry.starts_with("VEMOR_SERVICE_SECRET=")) << entry;
  }
  int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto output = run(runtime, sh("ls /proc/$$/fd; grep -E 'SigBlk|SigIgn' /proc/$$/status | tr -d '\\t';"
                                "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own-group"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  EXPECT_EQ(output.out, "0\n1\n2\nSigBlk:0000000000000000\nSigIgn:0000000000000000\nown-group\n");

  Command env_only{.program = "/usr/bin/env", .environment = {"A=1", "B=two words"}};
  set_variable(env_only.environment, "A", "3");
  EXPECT_EQ(run(runtime, env_only).out, "A=3\nB=two words\n");
  EXPECT_EQ(variable(env_only.environment, "B"), "two words");
  remove_variable(env_only.environment, "B");
  EXPECT_EQ(variable(env_only.environment, "B"), std::nullopt);

  auto dir = std::filesystem::temp_directory_path();
  Command pwd{.program = "pwd", .cwd = dir, .environment = inherited_environment()};
  EXPECT_EQ(run(runtime, pwd).out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(Process, ProgramLookupAndFailures) {
  rt::Runtime runtime(2);
  EXPECT_EQ(find_program("sh", "/nonexistent::/bin"), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_program("sh", ""), std::nullopt);  // the current directory is never searched
  EXPECT_EQ(find_program("./x", ""), std::filesystem::path("./x"));
  // Relative entries would search wherever the Server runs: a cloned
  // repository's bin/git must never be found for git.
  testing::TempDir dir;
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(fs::write_file(bin / "sh", "#!/bin/sh\n"));
  std::filesystem::permissions(bin / "sh", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(find_program("sh", "bin:/bin"), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_program("sh", "./bin:bin:"), std::nullopt);
  EXPECT_EQ(find_program("sh", (bin.string() + ":/bin")), bin / "sh");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(search_path("bin:/usr/bin::./x:/bin/"), (std::vector<std::string_view>{"/usr/bin", "/bin/"}));

  auto missing = runtime.block_on(run_output(Command{.program = "no-such-program-here", .environment = {"PATH=/bin"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "No such file or directory (os error 2)");

  auto bad_dir = runtime.block_on(
      run_output(Command{.program = "true", .cwd = "/nonexistent/dir", .environment = inherited_environment()}));
  EXPECT_FALSE(bad_dir);
}

asio::awaitable<void> talk_to_cat(std::string* answer) {
  auto executor = co_await asio::this_coro::executor;
  auto child = Child::spawn(executor, Command{.program = "cat", .environment = inherited_environment(),
                                              .in = Stdio::pipe, .err = Stdio::null});
  CO_ASSERT(child.has_value());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto written = co_await in.write_all("hello\n");
  CO_ASSERT(written.has_value());
  char buffer[64];
  auto n = co_await out.read_some(buffer);
  CO_ASSERT(n.has_value());
  answer->assign(buffer, *n);
  in.close();
  auto rest = co_await out.read_all();
  CO_ASSERT(rest.has_value() && rest->empty());
  auto status = co_await child->wait();
  CO_ASSERT(status.has_value() && status->success());
  auto again = co_await child->wait();
  CO_ASSERT(again.has_value() && again->success());
  // Reaped: its group id may belong to someone else now.
  EXPECT_FALSE(child->kill_group());
}

asio::awaitable<void> write_to_closed_input(bool* broken) {
  auto executor = co_await asio::this_coro::executor;
  auto child = Child::spawn(executor, Command{.program = "true", .environment = inherited_environment(),
                                              .in = Stdio::pipe});
  CO_ASSERT(child.has_value());
  auto status = co_await child->wait();
  CO_ASSERT(status.has_value());
  auto in = child->take_stdin();
  auto written = co_await in.write_all(std::string(1 << 20, 'x'));
  *broken = !written.has_value();
}

// A read that never waits: nothing while the pipe is empty and open, the
// bytes once they are there, 0 at the end; waiting reads still work beside it.
asio::awaitable<void> read_without_waiting(std::string* seen) {
  auto executor = co_await asio::this_coro::executor;
  auto cat = Child::spawn(executor, Command{.program = "cat", .environment = inherited_environment(),
                                            .in = Stdio::pipe, .err = Stdio::null});
  CO_ASSERT(cat.has_value());
  auto in = cat->take_stdin();
  auto out = cat->take_stdout();
  char buffer[64];
  auto empty = out.try_read_some(buffer);
  CO_ASSERT(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  auto written = co_await in.write_all("hello\n");
  CO_ASSERT(written.has_value());
  auto n = co_await out.read_some(buffer);
  CO_ASSERT(n.has_value());
  seen->assign(buffer, *n);
  in.close();
  (void)co_await cat->wait();

  auto printer = Child::spawn(executor, Command{.program = "printf", .args = {"abc"},
                                                .environment = inherited_environment(), .err = Stdio::null});
  CO_ASSERT(printer.has_value());
  auto printed = printer->take_stdout();
  auto status = co_await printer->wait();
  CO_ASSERT(status.has_value() && status->success());
  auto now = printed.try_read_some(buffer);
  CO_ASSERT(now.has_value() && now->has_value());
  seen->append(buffer, **now);
  auto end = printed.try_read_some(buffer);
  CO_ASSERT(end.has_value() && end->has_value());
  EXPECT_EQ(**end, 0u);
  EagerReads eager;
  auto eager_end = co_await eager.read(&printed, buffer);
  CO_ASSERT(eager_end.has_value());
  EXPECT_EQ(*eager_end, 0u);
  printed.close();
  EXPECT_FALSE(printed.try_read_some(buffer).has_value());
}

TEST(Process, ReadsWithoutWaiting) {
  rt::Runtime runtime(2);
  std::string seen;
  runtime.block_on(read_without_waiting(&seen));
  EXPECT_EQ(seen, "hello\nabc");
}

TEST(Process, PipesBothWays) {
  rt::Runtime runtime(2);
  std::string answer;
  runtime.block_on(talk_to_cat(&answer));
  EXPECT_EQ(answer, "hello\n");
  bool broken = false;
  runtime.block_on(write_to_closed_input(&broken));  // EPIPE, not SIGPIPE
  EXPECT_TRUE(broken);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  rt::Runtime runtime(2);
  // Long enough for the shell to start and print on a loaded machine: what
  // came out before the limit is kept.
  auto output = run(runtime, sh("echo started; sleep 1000 & sleep 1001; wait"), {.limit = 3s});
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.shell_code(), 137);
  EXPECT_EQ(output.out, "started\n");
}

// A job that moved to a session of its own is still below the shell: the
// kill at the limit takes it along.
TEST(Process, TheKillTakesAlongWhatMovedToASessionOfItsOwn) {
  rt::Runtime runtime(2);
  auto output = run(runtime, sh("setsid sleep 1000 & echo $!; wait"), {.limit = 5s});
  EXPECT_TRUE(output.timed_out);
  pid_t sleeper = std::atoi(output.out.c_str());
  ASSERT_GT(sleeper, 0) << output.out;
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
  if (alive(sleeper)) ::kill(sleeper, SIGKILL);
}

// A job out of reach of the program's group (a session of its own) keeps
// the output's pipe open after the program has ended: the output still ends
// with the program, whatever a limit or the group says. Should it not, the
// job is ended after a while so that the test fails instead of hanging.
TEST(Process, TheOutputEndsWithTheProgramNotWithAJobInASessionOfItsOwn) {
  rt::Runtime runtime(2);
  testing::TempDir dir;
  auto pid_file = dir / "job";
  for (bool group_ended : {false, true}) {
    SCOPED_TRACE(group_ended ? "group ended on exit" : "group left");
    auto command = sh("setsid sleep 1000 & echo $! > '" + pid_file.string() + "'; echo started");
    command.kill_group_on_exit = group_ended;
    std::atomic<bool> ended = false, ended_by_us = false;
    std::thread watchdog([&] {
      for (int i = 0; i < 1200 && !ended; ++i) std::this_thread::sleep_for(100ms);
      if (ended) return;
      ended_by_us = true;
      std::ifstream in(pid_file);
      pid_t job = 0;
      if (in >> job && job > 0) ::kill(job, SIGKILL);
    });
    auto output = run(runtime, command, {.limit = 60s});
    ended = true;
    watchdog.join();
    std::ifstream in(pid_file);
    pid_t job = 0;
    if (in >> job && job > 0) ::kill(job, SIGKILL);
    EXPECT_FALSE(ended_by_us) << "the output waited for the job";
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.status.shell_code(), 0);
    EXPECT_EQ(output.out, "started\n");
  }
}

TEST(Process, BackgroundJobsEndWithTheLeaderWhenAsked) {
  rt::Runtime runtime(2);
  auto command = sh("sleep 1000 & echo $!");
  command.kill_group_on_exit = true;
  auto output = run(runtime, command, {.limit = 20s});
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.status.shell_code(), 0);
  pid_t sleeper = std::atoi(output.out.c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

asio::awaitable<void> spawn_and_drop(pid_t* pid) {
  auto executor = co_await asio::this_coro::executor;
  auto child = Child::spawn(executor, sh("sleep 1000 & sleep 1001"));
  CO_ASSERT(child.has_value());
  *pid = child->pid();
  co_await rt::sleep(100ms);
}

asio::awaitable<Result<ExitStatus>> wait_owned(Child child) {
  auto status = co_await child.wait();
  co_return status;
}

asio::awaitable<void> wait_while_killed(ExitStatus* status) {
  auto executor = co_await asio::this_coro::executor;
  auto child = Child::spawn(executor, sh("sleep 1000"));
  CO_ASSERT(child.has_value());
  auto killer = child->killer();
  auto waiting = rt::spawn(executor, wait_owned(std::move(*child)));
  co_await rt::sleep(50ms);
  EXPECT_TRUE(killer.kill_group(SIGTERM));
  auto joined = co_await waiting.join();
  CO_ASSERT(joined.has_value() && joined->has_value());
  *status = **joined;
}

TEST(Process, DroppingTheHandleEndsTheGroup) {
  rt::Runtime runtime(2);
  pid_t pid = 0;
  runtime.block_on(spawn_and_drop(&pid));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return live_members(pid).empty(); }));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie

  ExitStatus status;
  runtime.block_on(wait_while_killed(&status));
  EXPECT_EQ(status.signal, SIGTERM);
}

// A child kept in the Server's group (a program that talks on its terminal):
// it shares our group, and killing it signals it alone.
asio::awaitable<void> spawn_in_our_group(pid_t* group, ExitStatus* status) {
  auto executor = co_await asio::this_coro::executor;
  auto command = sh("exec sleep 1000");
  command.own_group = false;
  auto child = Child::spawn(executor, command);
  if (!child) co_return;
  *group = ::getpgid(child->pid());
  EXPECT_TRUE(child->kill_group(SIGTERM));
  auto waited = co_await child->wait();
  if (waited) *status = *waited;
}

TEST(Process, AChildInTheServersGroupIsSignalledAlone) {
  rt::Runtime runtime(2);
  pid_t group = 0;
  ExitStatus status;
  runtime.block_on(spawn_in_our_group(&group, &status));
  EXPECT_EQ(group, ::getpgrp());
  EXPECT_EQ(status.signal, SIGTERM);
}

// Kills every group once the child has started, and again until the run
// ends: however slow the machine, the child is registered by the time one of
// them lands.
asio::awaitable<void> kill_all_once_started(std::filesystem::path marker, std::shared_ptr<std::atomic<bool>> ended) {
  while (!ended->load()) {
    if (std::filesystem::exists(marker)) kill_all_groups();
    co_await rt::sleep(50ms);
  }
}

asio::awaitable<Result<Output>> run_until_killed(std::filesystem::path marker) {
  auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(executor, kill_all_once_started(marker, ended), "stopper");
  auto out = co_await run_output(sh("touch '" + marker.string() + "'; exec sleep 1000"));
  ended->store(true);
  co_return out;
}

TEST(Process, KillAllGroupsAtTheEnd) {
  rt::Runtime runtime(2);
  testing::TempDir dir;
  auto output = runtime.block_on(run_until_killed(dir / "started"));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->status.signal, SIGKILL);
}

// A job its leader left behind (a git hook's) stays in reach of the Server's
// end while it runs, also when the look at who is left in its group could
// not read the process table (no descriptor to spare): one that looked empty
// let the leader go, and the job with it.
TEST(Process, AJobLeftBehindEndsWithTheServerWhateverTheLookAtItsGroupSaw) {
  rt::Runtime runtime(2);
  // How many descriptors are left to the look: plenty, one (the process
  // table opens, no process's entry does), none.
  const struct {
    const char* name;
    std::optional<int> left;
  } cases[] = {{"descriptors to spare", std::nullopt}, {"one descriptor left", 1}, {"no descriptor left", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = run(runtime, sh("sleep 1000 >/dev/null 2>&1 </dev/null & echo $!"), {.limit = 20s});
    pid_t sleeper = std::atoi(output.out.c_str());
    ASSERT_GT(sleeper, 0) << output.out;
    // The kept leaders are looked at once a second at most, when a child
    // starts: past that pause, the next start looks.
    std::this_thread::sleep_for(1500ms);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (c.left) {
      // Every number below the lowest free one is taken: only `left` more open.
      int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      struct rlimit few = before;
      few.rlim_cur = static_cast<rlim_t>(lowest + *c.left);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    }
    runtime.block_on([]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto child = Child::spawn(executor, sh("exit 0"));
      if (child) (void)co_await child->wait();
    }());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(alive(sleeper));

    kill_all_groups();
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << "the job outlived the Server's end";
    if (alive(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace vemor::process
