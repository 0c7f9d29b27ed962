#include "server/src/login/install.h"

#include <charconv>

#include <asio/this_coro.hpp>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/src/login/places.h"
#include "server/src/login/status.h"

namespace vemor::login {

namespace {

log::Logger& install_logger() {
  static auto& l = log::get("server::zprovozneni");
  return l;
}

// A quick question to a program: its output, or none when it cannot start.
asio::awaitable<std::optional<std::string>> ask(std::string program, std::vector<std::string> args,
                                               std::filesystem::path cwd = {}) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.cwd = std::move(cwd);
  command.environment = process::inherited_environment();
  command.kill_group_on_exit = true;
  process::OutputOptions options;
  options.limit = kAskLimit;
  options.max_bytes = kAskOutputLimit;
  // An answer that runs on past its limit is no answer: end it there rather
  // than read it until the time is up.
  options.kill_beyond_max = true;
  auto ran = co_await process::run_output(std::move(command), std::move(options));
  if (!ran || ran->timed_out || ran->cut) co_return std::nullopt;
  co_return text::to_valid_utf8(ran->out);
}

// npm on the console, in the Server's own process group: the user watches it
// and Ctrl-C reaches it.
asio::awaitable<Result<process::ExitStatus>> run_npm(std::vector<std::string> args,
                                                     std::optional<std::filesystem::path> node_dir) {
  auto executor = co_await asio::this_coro::executor;
  process::Command command;
  command.program = "npm";
  command.args = std::move(args);
  command.environment = process::inherited_environment();
  if (auto path = path_with_dir(node_dir)) process::set_variable(command.environment, "PATH", *path);
  command.in = process::Stdio::inherit;
  command.out = process::Stdio::inherit;
  command.err = process::Stdio::inherit;
  command.own_group = false;
  auto child = process::Child::spawn(executor, command);
  if (!child) co_return fail(std::move(child.error()).context("npm could not be started"));
  auto status = co_await child->wait();
  co_return status;
}

}  // namespace

std::optional<std::uint32_t> parse_node_major(std::string_view text) {
  auto value = text::trim(text);
  while (!value.empty() && value.front() == 'v') value.remove_prefix(1);
  value = value.substr(0, value.find('.'));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t major = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), major);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return major;
}

asio::awaitable<std::optional<std::uint32_t>> check_node() {
  std::vector<std::string> args{"--version"};
  auto out = co_await ask("node", std::move(args));
  if (!out) co_return std::nullopt;
  co_return parse_node_major(*out);
}

asio::awaitable<std::optional<std::string>> find_installed_claude(std::optional<std::filesystem::path> prefix) {
  if (prefix) {
    auto program = *prefix / "bin" / "claude";
    std::error_code ec;
    if (std::filesystem::is_regular_file(program, ec)) co_return program.string();
  }
  std::vector<std::string> args{"-lc", "command -v claude"};
  // The shell answers from the user's PATH, which may hold relative or empty
  // entries: run where they name nothing of the project the Server was
  // started in, and take only an absolute answer. A relative one ("claude",
  // "node_modules/.bin/claude") or an alias would be read against the
  // project later, and run a program a cloned repository planted.
  auto out = co_await ask("sh", std::move(args), "/");
  if (!out) co_return std::nullopt;
  auto found = text::trim(*out);
  if (!found.starts_with('/')) co_return std::nullopt;
  co_return std::string(found);
}

asio::awaitable<Result<std::string>> install_claude_code(std::optional<std::filesystem::path> node_dir) {
  std::vector<std::string> global{"install", "-g", std::string(kClaudePackage)};
  auto first = co_await run_npm(global, node_dir);
  if (!first) co_return fail(std::move(first.error()));
  if (first->success()) {
    auto found = co_await find_installed_claude(std::nullopt);
    if (found) co_return std::move(*found);
  }
  auto home = home_dir();
  if (!home) co_return fail("unknown home directory");
  auto prefix = *home / ".local";
  install_logger().info("agent: the global install did not go through, trying {}", prefix.string());
  auto with_prefix = global;
  with_prefix.insert(with_prefix.end(), {"--prefix", prefix.string()});
  auto second = co_await run_npm(with_prefix, node_dir);
  if (!second) co_return fail(std::move(second.error()));
  if (!second->success()) co_return failf("npm ended with {}", second->shell_code());
  auto found = co_await find_installed_claude(prefix);
  if (!found) co_return fail("claude is not where the installation put it");
  co_return std::move(*found);
}

}  // namespace vemor::login
