#include "server/src/schedules/command.h"

#include <gtest/gtest.h>


#include "platform/rt/runtime.h"
#include "tests/support/children.h"
#include "tests/support/process.h"

namespace vemor::schedules {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

CommandOutcome run(rt::Runtime& rt, std::string text, const std::filesystem::path& dir,
                   std::chrono::steady_clock::duration limit = 60s) {
  return rt.block_on(run_command(std::move(text), dir, limit, nullptr));
}

TEST(ScheduleCommand, OutcomesAsTheRunsRecordThem) {
  rt::Runtime rt(2);
  TempDir dir;
  auto project = std::filesystem::canonical(dir.path());

  struct Case {
    std::string text;
    std::optional<std::int32_t> code;
    std::string output;
  } cases[] = {
      {"echo hi; exit 3 # note", 3, "hi\n"},
      {"true", 0, ""},
      // The group closes on a line of its own: a comment or an open quote at
      // the text's end cannot swallow it.
      {"echo a # }", 0, "a\n"},
      // Error output joins the standard output in order.
      {"echo out; echo err >&2; echo again", 0, "out\nerr\nagain\n"},
      // A shell ended by a signal reports 128 + the signal.
      {"kill -9 $$", 137, ""},
      // The project is the working directory; the environment says no colours.
      {"pwd; echo $TERM $NO_COLOR; test -t 0 || echo no-terminal", 0, project.string() + "\ndumb 1\nno-terminal\n"},
      // Not UTF-8: replaced.
      {"printf 'a\\377b'", 0, "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    auto outcome = run(rt, c.text, project);
    EXPECT_TRUE(outcome.finished) << c.text;
    EXPECT_FALSE(outcome.timed_out) << c.text;
    EXPECT_EQ(outcome.exit_code, c.code) << c.text;
    EXPECT_EQ(outcome.output, c.output) << c.text;
  }

  // A syntax error is the shell's own complaint on its error output.
  auto broken = run(rt, "if then", project);
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_NE(broken.output.find("Syntax error"), std::string::npos) << broken.output;

  // 100 KB: the last 16384 bytes, from a character on, after the cut mark.
  auto big = run(rt, "i=0; while [ $i -lt 10000 ]; do echo \"řádek $i\"; i=$((i+1)); done", project);
  std::string printed;
  for (int i = 0; i < 10000; ++i) printed += fmt::format("řádek {}\n", i);
  auto start = printed.size() - kEventOutputBytes;
  while ((static_cast<unsigned char>(printed[start]) & 0xC0) == 0x80) ++start;
  EXPECT_EQ(big.output, "\u2026\n" + printed.substr(start));

  // Past the limit the whole group goes, background jobs included, and the
  // output is dropped; a job left behind by a finished command goes too.
  auto slow = run(rt, "echo started; sleep 600 & sleep 600", project, 300ms);
  EXPECT_TRUE(slow.finished);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, std::nullopt);
  EXPECT_EQ(slow.output, "");
  auto left = run(rt, "sleep 600 & echo done", project, 60s);
  EXPECT_FALSE(left.timed_out);
  EXPECT_EQ(left.output, "done\n");
  // Killed is not yet gone: on a busy machine a sleep can outlive its
  // SIGKILL by a moment.
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_in(project).empty(); }))
      << "a sleep was left running";

  // A project that is gone: the command does not start, and says why.
  auto missing = run(rt, "true", project / "gone");
  EXPECT_FALSE(missing.finished);
  EXPECT_EQ(missing.exit_code, std::nullopt);
  EXPECT_TRUE(missing.output.starts_with("příkaz nejde spustit: ")) << missing.output;
}

// The shell's own messages ("1: foo: not found") name the line as the
// schedule's text has it, as the same text given to /bin/sh -c alone does.
TEST(ScheduleCommand, TheShellsMessagesCountTheLinesAsTyped) {
  rt::Runtime rt(2);
  TempDir dir;
  auto project = std::filesystem::canonical(dir.path());
  testing::RunOptions options;
  options.cwd = project;
  for (std::string text : {"no-such-program-here", "echo one\ncd no-such-folder"}) {
    auto alone = testing::run_program({"/bin/sh", "-c", text + " 2>&1"}, options);
    auto outcome = run(rt, text, project);
    EXPECT_EQ(outcome.output, alone.out) << text;
    EXPECT_EQ(outcome.exit_code, alone.status) << text;
  }
}

}  // namespace
}  // namespace vemor::schedules
