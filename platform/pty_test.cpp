#include "platform/pty.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

extern char** environ;

namespace vemor::pty {
namespace {

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// Everything the program writes until the end.
std::string read_all(const Pty& pty) {
  std::string out;
  std::uint8_t buffer[4096];
  while (true) {
    auto n = pty.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A terminal of the size with the program started on it.
Pty started(WindowSize size, Command command) {
  auto pty = Pty::open(size);
  EXPECT_TRUE(pty) << pty.error().joined();
  command.environment = environment();
  auto start = pty->start(command);
  EXPECT_TRUE(start) << start.error().joined();
  return *pty;
}

TEST(Pty, RunsOnATerminalOfTheSize) {
  auto pty = started({100, 30}, {.program = "/bin/sh",
                                 .args = {"-c", "stty size; tty >/dev/null && echo tty; pwd; exit 3"},
                                 .cwd = "/"});
  auto out = read_all(pty);
  EXPECT_EQ(out, "30 100\r\ntty\r\n/\r\n");
  EXPECT_EQ(pty.wait_exit().value(), 3);
}

TEST(Pty, TheExitIsAskedWithoutWaiting) {
  auto pty = started({80, 24}, {.program = "/bin/sh", .args = {"-c", "read line; exit 4"}});
  EXPECT_EQ(pty.try_exit().value(), std::nullopt);
  ASSERT_TRUE(pty.write(as_bytes("go\n")));
  EXPECT_EQ(pty.wait_exit().value(), 4);
  // Still unreaped: asked again it gives the same code.
  EXPECT_EQ(pty.try_exit().value(), 4);
}

TEST(Pty, ResizeInputAndSignals) {
  auto pty = started({80, 24}, {.program = "/bin/sh",
                                .args = {"-c", "read line; stty size; echo got $line; kill -TERM $$"}});
  ASSERT_TRUE(pty.resize({132, 43}));
  ASSERT_TRUE(pty.write(as_bytes("hello\n")));
  auto out = read_all(pty);
  EXPECT_NE(out.find("43 132\r\ngot hello\r\n"), std::string::npos) << out;
  EXPECT_EQ(pty.wait_exit().value(), 128 + SIGTERM);
}

// A program that stops reading: a write with a stall limit gives up once the
// terminal takes nothing more, and the terminal still serves a reader.
TEST(Pty, AWriteWithALimitEndsWhenTheProgramStopsReading) {
  auto pty = started({80, 24}, {.program = "/bin/sh", .args = {"-c", "stty raw -echo; echo ready; exec sleep 1000"}});
  std::string first;
  std::uint8_t buffer[256];
  while (first.find("ready") == std::string::npos) {
    auto n = pty.read(buffer);
    ASSERT_TRUE(n && *n > 0);
    first.append(reinterpret_cast<const char*>(buffer), *n);
  }
  auto written = pty.write(Bytes(1 << 20, std::uint8_t{'x'}), std::chrono::milliseconds(1500));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(written.error().joined(), "the program took no input for 1500 ms");
  pty.kill_session();
  EXPECT_EQ(pty.wait_exit().value(), 128 + SIGKILL);
}

TEST(Pty, AStartFailureIsReported) {
  auto pty = Pty::open({80, 24});
  ASSERT_TRUE(pty);
  auto start = pty->start({.program = "/nonexistent/shell", .environment = environment()});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().joined(), "No such file or directory (os error 2)");
  EXPECT_FALSE(pty->wait_stopped(std::chrono::milliseconds(1)));
  pty->stop();
  EXPECT_TRUE(pty->wait_stopped(std::chrono::milliseconds(1)));
}

TEST(Pty, KillSessionEndsJobsInOtherGroupsAndStopWakesTheReader) {
  // An interactive shell puts each job in its own group; they all share the
  // terminal's session.
  auto pty = started({80, 24}, {.program = "/bin/sh", .args = {"-c", "set -m; sleep 1000 & echo $!; wait"}});
  std::string first;
  std::uint8_t buffer[256];
  while (first.find('\n') == std::string::npos) {
    auto n = pty.read(buffer);
    ASSERT_TRUE(n && *n > 0);
    first.append(reinterpret_cast<const char*>(buffer), *n);
  }
  pid_t job = std::stoi(first);
  ASSERT_TRUE(alive(job));
  ASSERT_NE(::getpgid(job), pty.pid());

  std::thread reader([copy = pty] { (void)read_all(copy); });
  pty.kill_session();
  pty.stop();
  reader.join();
  EXPECT_EQ(pty.wait_exit().value(), 128 + SIGKILL);
  // The job is dead (a zombie until init reaps it at the latest).
  for (int i = 0; i < 200 && alive(job); ++i) {
    char state = 0;
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(job) + "/stat").c_str(), "r")) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, f)) stat = line;
      std::fclose(f);
    }
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
    if (state == 'Z' || stat.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(pty.write(as_bytes("x")));
}

}  // namespace
}  // namespace vemor::pty
