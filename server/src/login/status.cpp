#include "server/src/login/status.h"

#include <asio/this_coro.hpp>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/src/login/credentials.h"
#include "server/src/login/locate.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

log::Logger& status_logger() {
  static auto& l = log::get("server::login");
  return l;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string_view> json_value_after(std::string_view text, std::string_view key) {
  std::string needle = fmt::format("\"{}\"", key);
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + needle.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  return rest;
}

ClaudeSignIn parse_auth_status(std::string_view output) {
  auto value = json_value_after(output, "loggedIn");
  if (value && value->size() >= 4 && value->substr(0, 4) == "true") return SignedIn{};
  return NotSignedIn{};
}

std::string agent_not_signed_in_message(const ClaudeSignIn& answer) {
  if (std::holds_alternative<NotSignedIn>(answer)) {
    return "Claude Code on this computer is not signed in. Run `claude auth login` and restart the Server.";
  }
  if (const auto* not_started = std::get_if<NotStarted>(&answer)) {
    return fmt::format(
        "Claude Code could not be started ({}). Install it from https://docs.anthropic.com/en/docs/claude-code/setup "
        "and sign in with `claude auth login`.",
        not_started->error);
  }
  return {};
}

asio::awaitable<ClaudeSignIn> claude_sign_in_status(std::vector<std::string> agent_args,
                                                    std::filesystem::path working_dir,
                                                    std::optional<std::string> api_key,
                                                    std::optional<std::filesystem::path> node_dir) {
  for (const auto& arg : agent_args) {
    if (arg.ends_with("gemini.mjs") || arg.ends_with("codex.mjs")) co_return SignedIn{};
  }
  auto located = locate_claude_cli(agent_args, node_dir);
  process::Command command;
  command.program = located.program;
  command.args = located.args;
  command.args.insert(command.args.end(), {"auth", "status", "--json"});
  command.cwd = working_dir;
  command.environment = process::inherited_environment();
  // The secrets reach the CLI through its environment only.
  if (api_key) process::set_variable(command.environment, "ANTHROPIC_API_KEY", *api_key);
  if (auto token = oauth_token()) process::set_variable(command.environment, "CLAUDE_CODE_OAUTH_TOKEN", *token);
  if (auto path = path_with_dir(node_dir)) process::set_variable(command.environment, "PATH", *path);
  command.kill_group_on_exit = true;

  process::OutputOptions options;
  options.limit = kAskLimit;
  options.max_bytes = kAskOutputLimit;
  auto ran = co_await process::run_output(std::move(command), std::move(options));
  if (!ran) co_return NotStarted{ran.error().joined()};
  if (!ran->timed_out) {
    auto out = text::to_valid_utf8(ran->out);
    if (out.find("\"loggedIn\"") != std::string::npos) co_return parse_auth_status(out);
  }
  status_logger().debug("login: `{} auth status` did not answer, treating it as fine", located.program);
  co_return SignedIn{};
}

}  // namespace vemor::login
