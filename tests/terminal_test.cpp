// The phone's command line and terminals against the real Server: commands
// stream their output, keep their directory, are cut, cancelled and ended
// with their stream without leaving a process behind; completion; bash
// terminals of the asked size that end with their code, at most eight per
// stream, and whose close ends everything started inside them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/served_project.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::testing::terminal_test {
namespace {

using namespace std::chrono_literals;

// Live processes whose arguments are exactly these (zombies do not count).
std::vector<pid_t> processes(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) {
    wanted += a;
    wanted += '\0';
  }
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    auto base = std::filesystem::path("/proc") / entry->d_name;
    auto cmdline = fs::read_file(base / "cmdline");
    if (!cmdline || *cmdline != wanted) continue;
    auto stat = fs::read_file(base / "stat").value_or("");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Waits until the processes come to be (true) or are gone (false).
bool await_processes(const std::vector<std::string>& argv, bool present) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (processes(argv).empty() == present) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A sleep nobody else on the machine runs.
std::vector<std::string> unique_sleep(int n) {
  return {"sleep", fmt::format("{}.{}", 1000 + n, ::getpid())};
}
std::string sleep_text(int n) { return fmt::format("sleep {}.{}", 1000 + n, ::getpid()); }

struct Output {
  std::string text;
  std::vector<std::string> pieces;
  messages::CommandDone done;
};

// The output and end of command `id`; other messages are kept aside.
Output command_result(PairedPhone& phone, std::uint32_t id, std::vector<messages::ControlMessage>* others = nullptr) {
  Output out;
  while (true) {
    auto message = phone.next(60s);
    if (!message) {
      ADD_FAILURE() << "command " << id << " did not end";
      return out;
    }
    if (auto* piece = std::get_if<messages::CommandOutput>(&*message); piece && piece->id == id) {
      out.text += piece->text;
      out.pieces.push_back(piece->text);
    } else if (auto* done = std::get_if<messages::CommandDone>(&*message); done && done->id == id) {
      out.done = *done;
      return out;
    } else if (others) {
      others->push_back(std::move(*message));
    } else {
      ADD_FAILURE() << "unexpected " << messages::describe(*message);
    }
  }
}

Output run(PairedPhone& phone, std::uint32_t id, const std::string& command) {
  phone.send(messages::CommandRun{id, command});
  return command_result(phone, id);
}

struct Served {
  TempDir dir;
  std::filesystem::path project;
  std::unique_ptr<ServedProject> served;
  std::unique_ptr<PairedPhone> phone;

  Served() {
    project = std::filesystem::canonical(dir.path()) / "project";
    std::filesystem::create_directories(project / "sub");
    std::filesystem::create_directories(dir / "home");
    RunOptions options;
    options.env["SHELL"] = "/bin/bash";
    options.env["HOME"] = (dir / "home").string();
    options.env["PS1"] = "$ ";
    served = std::make_unique<ServedProject>(project, dir / "state", options);
    phone = served->pair();
  }
};

TEST(Commands, OutputDirectoryCodesAndTheCut) {
  Served s;
  ASSERT_TRUE(s.phone);
  auto& phone = *s.phone;

  // Output streams in pieces as it comes.
  auto out = run(phone, 1, "echo eins; sleep 0.3; echo zwei >&2");
  EXPECT_EQ(out.text, "eins\nzwei\n");
  EXPECT_GE(out.pieces.size(), 2u);
  EXPECT_EQ(out.done, (messages::CommandDone{1, 0, s.project.string(), ""}));

  // The directory carries over, also past a comment at the end.
  out = run(phone, 2, "cd sub # a comment");
  EXPECT_EQ(out.done.cwd, (s.project / "sub").string());
  out = run(phone, 3, "pwd");
  EXPECT_EQ(out.text, (s.project / "sub").string() + "\n");
  // A folder the command removed again leaves the directory as it was.
  out = run(phone, 4, "mkdir gone && cd gone && rmdir ../gone");
  EXPECT_EQ(out.done.cwd, (s.project / "sub").string());
  // So does a folder whose name is no UTF-8.
  out = run(phone, 5, "mkdir \"$(printf '\\377')\" && cd \"$(printf '\\377')\"");
  EXPECT_EQ(out.done.code, 0);
  EXPECT_EQ(out.done.cwd, (s.project / "sub").string());
  out = run(phone, 5, "cd ..");
  EXPECT_EQ(out.done.cwd, s.project.string());

  // Codes: the command's own, 128 + a signal, a syntax error of the shell.
  EXPECT_EQ(run(phone, 6, "exit 3").done.code, 3);
  EXPECT_EQ(run(phone, 7, "kill -TERM $$").done.code, 143);
  out = run(phone, 8, "if");
  EXPECT_EQ(out.done.code, 2);
  EXPECT_NE(out.text.find("Syntax error"), std::string::npos) << out.text;
  // Blanks: done at once, nothing started.
  EXPECT_EQ(run(phone, 9, "  \t ").done, (messages::CommandDone{9, 0, s.project.string(), ""}));
  // A character split between two writes arrives whole; bytes that are no
  // UTF-8 become U+FFFD.
  out = run(phone, 10, "printf '\\303'; sleep 0.2; printf '\\251 \\377\\n'");
  EXPECT_EQ(out.text, "é \xEF\xBF\xBD\n");
  for (const auto& piece : out.pieces) EXPECT_TRUE(text::is_utf8(piece));
  // A character split behind some text arrives whole as well; one still cut
  // off when the output ends becomes U+FFFD.
  out = run(phone, 12, "printf 'ab\\303'; sleep 0.2; printf '\\251cd\\n'; sleep 0.2; printf 'x\\342\\202'");
  EXPECT_EQ(out.text, "abécd\nx" + text::to_valid_utf8("\xE2\x82"));
  for (const auto& piece : out.pieces) EXPECT_TRUE(text::is_utf8(piece));

  // 5 MB of output: cut once, just past 4 MiB, with the notice; the real code.
  out = run(phone, 11, "head -c 5000000 /dev/zero | tr '\\0' a; exit 4");
  ASSERT_GE(out.pieces.size(), 2u);
  EXPECT_EQ(out.pieces.back(), "\n… výstup je delší než 4 MB, zbytek se neposílá\n");
  auto sent = out.text.size() - out.pieces.back().size();
  EXPECT_GT(sent, 4'194'304u);
  EXPECT_LE(sent, 4'194'304u + 32'768u);
  EXPECT_EQ(out.done.code, 4);
}

// Over a path that loses, holds back and doubles datagrams both ways, a
// command's output of some MiB arrives whole, as the file it printed holds
// it; then the path falls silent both ways for a few seconds, far less than
// the idle timeout, while the next command prints: the phone keeps its
// connection and that output arrives whole too.
TEST(Commands, OutputCrossesALossyPathWholeAndOutlivesABurstOfTotalLoss) {
  Served s;
  ASSERT_TRUE(s.phone);
  std::string printed;
  // Lines of text that are all different, so that a piece lost, doubled or
  // swapped shows.
  auto bytes = crypto::random_bytes(1'500'000);
  for (std::size_t at = 0; at < bytes.size(); at += 48) {
    printed += text::hex(ByteView(bytes).subspan(at, std::min<std::size_t>(48, bytes.size() - at)));
    printed += '\n';
  }
  ASSERT_LT(printed.size(), 4'194'304u);
  ASSERT_TRUE(fs::write_file(s.project / "printed.txt", printed));
  UdpForwarder path(s.served->rt().executor(),
                    asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), s.served->server().port()));
  path.impair({.seed = 31, .drop = 0.05, .duplicate = 0.03, .reorder = 0.05});
  auto phone = s.served->pair("cs", path.front_address().port());
  ASSERT_TRUE(phone);

  auto out = run(*phone, 1, "cat printed.txt");
  EXPECT_EQ(out.text.size(), printed.size());
  EXPECT_TRUE(out.text == printed) << "the output differs";
  EXPECT_EQ(out.done.code, 0);

  phone->send(messages::CommandRun{2, "sleep 1; cat printed.txt; sleep 1; echo last"});
  path.set_silent(true);
  std::this_thread::sleep_for(4s);
  path.set_silent(false);
  out = command_result(*phone, 2);
  EXPECT_EQ(out.text.size(), printed.size() + 5);
  EXPECT_TRUE(out.text == printed + "last\n") << "the output differs";
  EXPECT_EQ(out.done.code, 0);
  EXPECT_FALSE(phone->client().connection().is_closed());
  EXPECT_EQ(run(*phone, 3, "echo again").text, "again\n");
  auto impaired = path.impaired();
  EXPECT_GT(impaired.dropped, 0u);
  EXPECT_GT(impaired.held, 0u);
  EXPECT_GT(impaired.duplicated, 0u);
}

TEST(Commands, CancelAndTheStreamsEndLeaveNoProcess) {
  Served s;
  ASSERT_TRUE(s.phone);
  auto& phone = *s.phone;

  // Cancel ends the whole group: 137.
  phone.send(messages::CommandRun{1, sleep_text(1) + " & " + sleep_text(2) + "; wait"});
  ASSERT_TRUE(await_processes(unique_sleep(1), true));
  ASSERT_TRUE(await_processes(unique_sleep(2), true));
  phone.send(messages::CommandCancel{1});
  auto out = command_result(phone, 1);
  EXPECT_EQ(out.done.code, 137);
  EXPECT_TRUE(await_processes(unique_sleep(1), false));
  EXPECT_TRUE(await_processes(unique_sleep(2), false));
  // Cancelling what does not run does nothing.
  phone.send(messages::CommandCancel{1});

  // A reused id: cancel ends the newest; the older one runs on.
  phone.send(messages::CommandRun{2, sleep_text(3)});
  ASSERT_TRUE(await_processes(unique_sleep(3), true));
  phone.send(messages::CommandRun{2, sleep_text(4)});
  ASSERT_TRUE(await_processes(unique_sleep(4), true));
  phone.send(messages::CommandCancel{2});
  EXPECT_EQ(command_result(phone, 2).done.code, 137);
  EXPECT_TRUE(await_processes(unique_sleep(4), false));
  EXPECT_FALSE(processes(unique_sleep(3)).empty());

  // A background job of a finished command does not hold it open.
  out = run(phone, 3, sleep_text(5) + " & echo started");
  EXPECT_EQ(out.text, "started\n");
  EXPECT_EQ(out.done.code, 0);
  EXPECT_TRUE(await_processes(unique_sleep(5), false));

  // Completion answers from the command's directory.
  phone.send(messages::CommandComplete{7, "", true});
  EXPECT_EQ(phone.expect<messages::CommandCompletions>(), (messages::CommandCompletions{7, {"sub/"}}));
  phone.send(messages::CommandComplete{8, "ec", true});
  auto items = phone.expect<messages::CommandCompletions>().items;
  EXPECT_NE(std::find(items.begin(), items.end(), "echo"), items.end());
  phone.send(messages::CommandComplete{9, "s", false});
  EXPECT_EQ(phone.expect<messages::CommandCompletions>().items, std::vector<std::string>{"sub/"});

  // The end of the stream ends the shadowed command and another one.
  phone.send(messages::CommandRun{4, sleep_text(6) + " & " + sleep_text(7) + "; wait"});
  ASSERT_TRUE(await_processes(unique_sleep(6), true));
  ASSERT_TRUE(await_processes(unique_sleep(7), true));
  ASSERT_TRUE(s.served->rt().block_on(phone.control().stream().finish()));
  EXPECT_TRUE(await_processes(unique_sleep(3), false));
  EXPECT_TRUE(await_processes(unique_sleep(6), false));
  EXPECT_TRUE(await_processes(unique_sleep(7), false));
}

// Terminal output of `id` until it holds `needle`; exits and other
// terminals' output are kept.
struct Screens {
  PairedPhone& phone;
  std::map<std::uint32_t, std::string> output;
  std::map<std::uint32_t, messages::TerminalExit> exits;

  bool read_until(std::uint32_t id, std::string_view needle, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output[id].find(needle) == std::string::npos) {
      if (!step(deadline)) return false;
    }
    return true;
  }
  std::optional<messages::TerminalExit> exit_of(std::uint32_t id, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exits.contains(id)) {
      if (!step(deadline)) return std::nullopt;
    }
    return exits[id];
  }
  bool step(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto message = phone.next(left);
    if (!message) return false;
    if (auto* out = std::get_if<messages::TerminalOutput>(&*message)) {
      output[out->id] += to_string(out->data);
    } else if (auto* exit = std::get_if<messages::TerminalExit>(&*message)) {
      exits[exit->id] = *exit;
    } else {
      ADD_FAILURE() << "unexpected " << messages::describe(*message);
    }
    return true;
  }
  void type(std::uint32_t id, std::string_view text) { phone.send(messages::TerminalInput{id, to_bytes(text)}); }
};

TEST(Terminals, SizeExitLimitAndClose) {
  Served s;
  ASSERT_TRUE(s.phone);
  Screens screens{*s.phone};

  // The first output is the directory, dim; the size is clamped.
  s.phone->send(messages::TerminalOpen{1, 5, 1});
  ASSERT_TRUE(screens.read_until(1, "\r\n"));
  EXPECT_TRUE(screens.output[1].starts_with("\x1b[2m" + s.project.string() + "\x1b[0m\r\n")) << screens.output[1];
  screens.type(1, "stty size; echo \"[$TERM $COLORTERM]\"\r");
  EXPECT_TRUE(screens.read_until(1, "3 10\r\n[xterm-256color truecolor]")) << screens.output[1];
  s.phone->send(messages::TerminalResize{1, 5000, 900});
  screens.type(1, "stty size\r");
  EXPECT_TRUE(screens.read_until(1, "500 1000\r\n")) << screens.output[1];
  s.phone->send(messages::TerminalResize{1, 132, 43});
  screens.type(1, "stty size\r");
  EXPECT_TRUE(screens.read_until(1, "43 132\r\n")) << screens.output[1];
  // exit 3 ends it with 3; its id stays taken until it is closed.
  screens.type(1, "exit 3\r");
  auto exit = screens.exit_of(1);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (messages::TerminalExit{1, 3, ""}));
  screens.exits.erase(1);
  s.phone->send(messages::TerminalOpen{1, 80, 24});
  auto refused = screens.exit_of(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (messages::TerminalExit{1, -1, "terminál s tímhle číslem už běží"}));
  screens.exits.erase(1);

  // Eight at once; the ninth is refused until one closes.
  for (std::uint32_t id = 2; id <= 8; ++id) s.phone->send(messages::TerminalOpen{id, 80, 24});
  for (std::uint32_t id = 2; id <= 8; ++id) ASSERT_TRUE(screens.read_until(id, "\r\n"));
  s.phone->send(messages::TerminalOpen{9, 80, 24});
  refused = screens.exit_of(9);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (messages::TerminalExit{9, -1, "nejvýš 8 terminálů na jedno zařízení"}));
  screens.exits.erase(9);
  s.phone->send(messages::TerminalClose{1});
  s.phone->send(messages::TerminalOpen{9, 80, 24});
  ASSERT_TRUE(screens.read_until(9, "\r\n"));

  // Closing a terminal ends a job started inside it, in its own group.
  screens.type(9, sleep_text(20) + " &\r");
  ASSERT_TRUE(await_processes(unique_sleep(20), true));
  s.phone->send(messages::TerminalClose{9});
  exit = screens.exit_of(9);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 137);
  EXPECT_TRUE(await_processes(unique_sleep(20), false));

  // The end of the stream ends the others and what runs in them.
  screens.type(2, sleep_text(21) + "\r");
  ASSERT_TRUE(await_processes(unique_sleep(21), true));
  ASSERT_TRUE(s.served->rt().block_on(s.phone->control().stream().finish()));
  EXPECT_TRUE(await_processes(unique_sleep(21), false));
  EXPECT_TRUE(s.served->server().wait_for("terminal 9 closed"));
}

// A terminal closed and its id opened again at once: what the closed one
// still sends (its TerminalExit) comes before anything of the new one, or the
// phone would end the new terminal's screen on the old one's exit. The test
// holds the closed shell's end back for as long as it likes: a traced
// process that has died is seen by its tracer alone until the tracer takes it.
TEST(Terminals, AClosedTerminalsExitComesBeforeTheOutputOfItsIdReused) {
  Served s;
  ASSERT_TRUE(s.phone);
  Screens screens{*s.phone};
  s.phone->send(messages::TerminalOpen{1, 80, 24});
  ASSERT_TRUE(screens.read_until(1, "\r\n"));
  screens.type(1, "echo \"pid=$$.\"\r");
  ASSERT_TRUE(screens.read_until(1, ".\r\n")) << screens.output[1];
  // The typed line is echoed (with "$$") before the answer comes.
  pid_t shell = 0;
  for (auto at = screens.output[1].find("pid="); at != std::string::npos && shell <= 0;
       at = screens.output[1].find("pid=", at + 1)) {
    shell = std::atoi(screens.output[1].c_str() + at + 4);
  }
  ASSERT_GT(shell, 0) << screens.output[1];
  if (::ptrace(PTRACE_SEIZE, shell, nullptr, nullptr) != 0) {
    // A machine that forbids tracing even one's own descendants.
    if (errno == EPERM) GTEST_SKIP() << "ptrace is not allowed here";
    FAIL() << std::strerror(errno);
  }

  s.phone->send(messages::TerminalClose{1});
  s.phone->send(messages::TerminalOpen{1, 80, 24});
  // A blank command's end marks that the Server has handled both.
  s.phone->send(messages::CommandRun{77, " "});
  std::vector<messages::ControlMessage> seen;
  auto read = [&](auto done) {
    while (!done()) {
      auto message = s.phone->next(60s);
      if (!message) return false;
      seen.push_back(std::move(*message));
    }
    return true;
  };
  bool handled = read([&] { return !seen.empty() && std::holds_alternative<messages::CommandDone>(seen.back()); });
  // Let the old shell's end go to the Server.
  int status = 0;
  while (::waitpid(shell, &status, __WALL) == shell && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  ASSERT_TRUE(handled);
  auto exit_at = [&]() -> std::size_t {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (auto* exit = std::get_if<messages::TerminalExit>(&seen[i]); exit && exit->id == 1) return i;
    }
    return seen.size();
  };
  auto first_output_at = [&]() -> std::size_t {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      auto* out = std::get_if<messages::TerminalOutput>(&seen[i]);
      if (out && out->id == 1 && to_string(out->data).starts_with("\x1b[2m")) return i;
    }
    return seen.size();
  };
  ASSERT_TRUE(read([&] { return exit_at() < seen.size() && first_output_at() < seen.size(); }));
  EXPECT_EQ(std::get<messages::TerminalExit>(seen[exit_at()]), (messages::TerminalExit{1, 137, ""}));
  EXPECT_LT(exit_at(), first_output_at());
  // The new terminal works.
  screens.type(1, "echo \"new $((6 * 7))\"\r");
  EXPECT_TRUE(screens.read_until(1, "new 42")) << screens.output[1];
}

TEST(Terminals, TheServersEndLeavesNoProcess) {
  Served s;
  ASSERT_TRUE(s.phone);
  Screens screens{*s.phone};
  s.phone->send(messages::TerminalOpen{1, 80, 24});
  ASSERT_TRUE(screens.read_until(1, "\r\n"));
  screens.type(1, sleep_text(40) + " &\r");
  s.phone->send(messages::CommandRun{2, sleep_text(41)});
  ASSERT_TRUE(await_processes(unique_sleep(40), true));
  ASSERT_TRUE(await_processes(unique_sleep(41), true));
  s.served->server().signal(SIGTERM);
  // The phone leaves on the Server's Shutdown, as the app does.
  while (auto message = s.phone->next()) {
    if (std::holds_alternative<messages::Shutdown>(*message)) break;
  }
  s.phone->client().close(0, "bye");
  EXPECT_EQ(s.served->server().wait_exit(), 0);
  EXPECT_TRUE(await_processes(unique_sleep(40), false));
  EXPECT_TRUE(await_processes(unique_sleep(41), false));
}

TEST(Terminals, InputToATerminalThatReadsNothingHoldsNothingUp) {
  Served s;
  ASSERT_TRUE(s.phone);
  auto other = s.served->pair();
  ASSERT_TRUE(other);
  Screens screens{*s.phone};
  s.phone->send(messages::TerminalOpen{1, 80, 24});
  ASSERT_TRUE(screens.read_until(1, "\r\n"));
  screens.type(1, "stty -echo; " + sleep_text(30) + "\r");
  ASSERT_TRUE(await_processes(unique_sleep(30), true));
  // 2 MB the shell never reads.
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 32; ++i) screens.type(1, chunk);
  s.phone->send(messages::TerminalClose{1});
  s.phone->send(messages::GitLogRequest{0});
  while (true) {
    auto message = s.phone->next();
    ASSERT_TRUE(message);
    if (std::holds_alternative<messages::GitLog>(*message)) break;
  }
  EXPECT_TRUE(await_processes(unique_sleep(30), false));
  // Unknown ids change nothing; the other phone is served.
  s.phone->send(messages::TerminalInput{42, to_bytes("x")});
  s.phone->send(messages::TerminalResize{42, 10, 10});
  s.phone->send(messages::TerminalClose{42});
  auto log = other->ask<messages::GitLog>(messages::GitLogRequest{0});
  EXPECT_EQ(log.branch, "");
  s.phone->send(messages::CommandComplete{1, "", true});
  while (true) {
    auto message = s.phone->next();
    ASSERT_TRUE(message);
    if (std::holds_alternative<messages::CommandCompletions>(*message)) break;
  }
}

}  // namespace
}  // namespace vemor::testing::terminal_test
