// vemor-server run on a real pseudo-terminal, as a person runs it in a
// terminal window: what it prints is collected, lines are typed into it, and
// tests wait for texts and for its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"
#include "tests/support/claude_stand_in.h"
#include "tests/support/process.h"

namespace vemor::testing {

class Console {
 public:
  // vemor-server with the arguments, its environment as for ServerProcess
  // (NO_COLOR, the signed-in Claude Code stand-in unless the options say
  // otherwise). `program` of the options runs another program.
  explicit Console(const std::vector<std::string>& args, RunOptions options = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();

  // Waits until the output holds the text (after `from`, a position in it).
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::size_t from = 0);
  std::string output() const;
  // The output with the terminal's CR LF line ends as LF.
  std::string text() const;
  std::size_t size() const;
  // Types the line and Enter.
  void type(std::string_view line);
  // Ends the input (Ctrl-D at the start of a line).
  void end_input();
  // The exit code as a shell shows it; nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  pid_t pid() const;

 private:
  void collect();

  pty::Pty pty_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  std::optional<int> exit_;
  std::thread reader_;
};

}  // namespace vemor::testing
