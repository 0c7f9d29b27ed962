#include "server/src/schedules/command.h"

#include "platform/text.h"
#include "server/src/cli/settings.h"

namespace vemor::schedules {

namespace {

// Raw bytes kept of each stream: well over the 16384 of the event, so that
// decoding the kept tail gives the same last 16384 bytes as decoding all.
constexpr std::size_t kRawTailBytes = 65536;

}  // namespace

process::Command schedule_command(const std::string& text, const std::filesystem::path& project) {
  process::Command command;
  command.program = "/bin/sh";
  // The text starts on the script's first line, so the shell's messages
  // ("1: foo: not found") count the lines as the schedule has them; the
  // brace closes on a line of its own, after a comment the text may end with.
  command.args = {"-c", "{ " + text + "\n} 2>&1"};
  command.cwd = project;
  command.environment = process::inherited_environment();
  process::set_variable(command.environment, "TERM", "dumb");
  process::set_variable(command.environment, "NO_COLOR", "1");
  // Background jobs left behind would hold the output open until the limit.
  command.kill_group_on_exit = true;
  return command;
}

asio::awaitable<CommandOutcome> run_command(std::string text, std::filesystem::path project,
                                            std::chrono::steady_clock::duration limit,
                                            std::function<void(process::Killer)> started) {
  auto spawned = std::make_shared<bool>(false);
  process::OutputOptions options;
  options.limit = limit;
  options.max_bytes = kRawTailBytes;
  options.keep_tail = true;
  options.started = [spawned, started = std::move(started)](process::Killer killer) {
    *spawned = true;
    if (started) started(std::move(killer));
  };
  auto ran = co_await process::run_output(schedule_command(text, project), std::move(options));

  CommandOutcome outcome;
  if (!ran) {
    outcome.output = *spawned ? ran.error().joined() : "příkaz nejde spustit: " + ran.error().joined();
    co_return outcome;
  }
  outcome.finished = true;
  if (ran->timed_out) {
    outcome.timed_out = true;
    co_return outcome;
  }
  outcome.exit_code = ran->status.shell_code();
  outcome.output = main::clip_text_tail(text::to_valid_utf8(ran->out) + text::to_valid_utf8(ran->err),
                                        kEventOutputBytes);
  co_return outcome;
}

}  // namespace vemor::schedules
