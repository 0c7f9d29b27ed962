#include "server/src/login/client_install.h"

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/src/login/dialog.h"
#include "server/src/login/install.h"
#include "server/src/login/places.h"
#include "server/src/login/scan.h"

namespace vemor::login {

namespace {

log::Logger& client_install_logger() {
  static auto& l = log::get("server::agent_login");
  return l;
}

}  // namespace

asio::awaitable<InstallerRun> run_installer(std::string program, std::vector<std::string> args,
                                            std::optional<std::filesystem::path> node_dir,
                                            std::chrono::steady_clock::time_point deadline) {
  InstallerRun run;
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) {
    run.timed_out = true;
    co_return run;
  }
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.environment = agent_program_environment(node_dir);
  command.err = process::Stdio::merge;
  command.kill_group_on_exit = true;
  process::OutputOptions options;
  options.limit = deadline - now;
  options.max_bytes = kInstallerOutput;
  options.keep_tail = true;
  auto ran = co_await process::run_output(std::move(command), std::move(options));
  if (!ran) {
    run.start_error = ran.error().joined();
    co_return run;
  }
  run.success = ran->status.success() && !ran->timed_out;
  run.timed_out = ran->timed_out;
  run.output = text::to_valid_utf8(ran->out);
  co_return run;
}

asio::awaitable<bool> answers_version(std::vector<std::string> argv, std::optional<std::filesystem::path> node_dir) {
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.args.push_back("--version");
  command.environment = agent_program_environment(node_dir);
  command.kill_group_on_exit = true;
  process::OutputOptions options;
  options.limit = std::chrono::seconds(60);
  options.max_bytes = 4096;
  auto ran = co_await process::run_output(std::move(command), std::move(options));
  co_return ran && !ran->timed_out && ran->status.success();
}

asio::awaitable<std::optional<std::string>> install_claude_code_for_client(
    std::optional<std::filesystem::path> node_dir) {
  auto limit = test_limit("VEMOR_TEST_INSTALL_MS", kInstallLimit);
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> global{"install", "-g", std::string(kClaudePackage)};
  auto run = co_await run_installer("npm", global, node_dir, deadline);
  if (!run.start_error && !run.success && !run.timed_out) {
    if (auto home = home_dir()) {
      auto with_prefix = global;
      with_prefix.insert(with_prefix.end(), {"--prefix", (*home / ".local").string()});
      auto second = co_await run_installer("npm", with_prefix, node_dir, deadline);
      run = std::move(second);
    }
  }
  if (run.start_error) co_return "Instalátor Claude Code se nespustil: " + *run.start_error;
  if (run.timed_out) {
    client_install_logger().warn("agent: instalace Claude Code nedoběhla do {}s: {}",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                                 log_login_output(run.output));
    co_return std::string("Instalace Claude Code nedoběhla ani za 10 minut. Zkus to znovu.");
  }
  if (!run.success) {
    client_install_logger().warn("agent: instalace Claude Code selhala: {}", log_login_output(run.output));
    co_return "Instalace Claude Code selhala: " + last_output_line(run.output);
  }
  client_install_logger().info("agent: Claude Code doinstalovaný");
  co_return std::nullopt;
}

}  // namespace vemor::login
