#include "server/src/login/agent_step.h"

#include <algorithm>

#include "platform/log.h"
#include "server/src/login/agent_choice.h"
#include "server/src/login/credentials.h"
#include "server/src/login/locate.h"
#include "server/src/login/status.h"
#include "server/src/login/wizard.h"

namespace vemor::login {

namespace {

log::Logger& agent_step_logger() {
  static auto& l = log::get("vemor_server");
  return l;
}

constexpr std::string_view kReady =
    "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.";

// Not a coroutine: the question gets its own copies at once.
asio::awaitable<ClaudeSignIn> ask_settings(const main::Settings& settings) {
  return claude_sign_in_status(settings.agent_command, settings.working_dir, settings.api_key, settings.node);
}

// The Claude Code program the sign-in check runs.
std::string found_claude(const main::Settings& settings) {
  return locate_claude_cli(settings.agent_command, settings.node).program;
}

// The wizard's sign-in takes the place of the stored one: a key or token
// that stopped working is not handed on beside the subscription chosen
// instead, or the check and the Agent would sign in with it again.
void apply_new_sign_in(main::Settings& settings, const AgentSetup& setup) {
  settings.api_key.reset();
  set_oauth_token(std::nullopt);
  apply_agent_setup(settings, setup);
}

}  // namespace

void apply_agent_setup(main::Settings& settings, const AgentSetup& setup) {
  if (const auto* key = std::get_if<Klic>(&setup.auth)) settings.api_key = key->api_key;
  if (const auto* token = std::get_if<Token>(&setup.auth)) set_oauth_token(token->token);
  if (setup.node) settings.node = std::filesystem::path(*setup.node);
  if (setup.claude) {
    auto& command = settings.agent_command;
    if (std::find(command.begin(), command.end(), "--claude") == command.end()) {
      command.insert(command.end(), {"--claude", *setup.claude});
    }
  }
}

void load_agent_choice(main::Settings& settings) {
  auto choice = load_choice(settings.state_dir);
  if (!choice.agent.empty()) settings.agent_command = agent_host_script(settings.agent_command, choice.agent);
  if (choice.gemini_api_key) set_gemini_key(std::move(choice.gemini_api_key));
}

asio::awaitable<bool> ask_yes_no(bool current, const catalogue::MessageTable* table) {
  if (!stdin_is_terminal()) co_return current;
  auto hint = catalogue::translate_plain(table, current ? "[Y/n]" : "[y/N]");
  print(catalogue::translate(table, "Turn approvals off? The Agent then writes and runs without asking {0}", {hint}) +
        " ");
  auto line = co_await read_line();
  if (!line) co_return current;
  co_return catalogue::read_yes_no_answer(table, *line, current);
}

asio::awaitable<main::Settings> agent_step(main::Settings settings, const catalogue::MessageTable* table) {
  auto stored = load_agent_setup(settings.state_dir);
  if (stored) apply_agent_setup(settings, *stored);
  load_agent_choice(settings);

  auto answer = co_await ask_settings(settings);
  if (!is_signed_in(answer)) {
    bool missing = std::holds_alternative<NotStarted>(answer);
    auto setup = co_await run_setup(settings.state_dir, stored.has_value(), missing, found_claude(settings), table);
    if (setup) {
      apply_new_sign_in(settings, *setup);
      answer = co_await ask_settings(settings);
      if (is_signed_in(answer)) agent_step_logger().info("server: the Agent is set up and signed in");
    }
  }

  settings.no_approvals = co_await ask_yes_no(settings.no_approvals, table);
  if (settings.no_approvals) {
    agent_step_logger().warn("server: approvals off — the Agent writes and runs without asking");
  } else {
    agent_step_logger().info("server: the Agent asks for permission before writing and running");
  }

  if (!is_signed_in(answer)) {
    agent_step_logger().warn("server: the Agent is unavailable — {}", agent_not_signed_in_message(answer));
    agent_step_logger().info("server: Documents and Preview run over {}, Prompts are answered by the guide",
                  settings.working_dir.string());
    settings.demo = true;
  }
  co_return settings;
}

asio::awaitable<void> setup_agent_wizard(main::Settings settings, const catalogue::MessageTable* table,
                                         bool sign_in) {
  auto stored = load_agent_setup(settings.state_dir);
  if (stored) apply_agent_setup(settings, *stored);
  auto answer = co_await ask_settings(settings);
  if (!sign_in && is_signed_in(answer)) {
    print_line(catalogue::translate_plain(table, kReady));
    co_return;
  }
  bool missing = std::holds_alternative<NotStarted>(answer);
  auto setup =
      co_await run_setup(settings.state_dir, sign_in || stored.has_value(), missing, found_claude(settings), table);
  if (!setup) {
    print_line(catalogue::translate_plain(table, "Nothing was changed."));
    co_return;
  }
  // Only what was saved is there when the Server starts again: a sign-in
  // that could be written nowhere (a full disk, a folder in the file's
  // place) is not ready, whatever Claude Code says with it now. The wizard
  // only logs the failure, and this command has no log.
  auto kept = load_agent_setup(settings.state_dir);
  if (!kept || kept->auth != setup->auth) {
    auto reason = fmt::format("the sign-in could not be saved in {}, and the Server would start without it.",
                              secret_agent_json_path(settings.state_dir).string());
    print_line(catalogue::translate(table, "Claude Code is still not ready: {0}", {reason}));
    co_return;
  }
  apply_new_sign_in(settings, *setup);
  answer = co_await ask_settings(settings);
  if (is_signed_in(answer)) {
    print_line(catalogue::translate_plain(table, kReady));
  } else {
    print_line(catalogue::translate(table, "Claude Code is still not ready: {0}", {agent_not_signed_in_message(answer)}));
  }
}

}  // namespace vemor::login
