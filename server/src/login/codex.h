// Signing the Codex CLI in through its app server: `codex app-server` gets
// three JSON lines (initialize, initialized, account/login/start with a
// device code or an API key) and answers with the address and code for the
// user, then with the completion notice. The key travels on the app
// server's standard input only. Also where the CLI is, whether it runs, and
// its install through npm.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/rt/queue.h"
#include "server/src/login/dialog.h"

namespace vemor::login {

inline constexpr std::string_view kCodexPackage = "@openai/codex";
// An app-server line longer than this is read through and skipped.
inline constexpr std::size_t kAppServerLine = 1 << 20;

// "--codex <path>" of the host command, else VEMOR_CODEX, else "codex".
std::string locate_codex_cli(const std::vector<std::string>& agent_command);
// The program and the arguments before the CLI's own: a script (".js",
// ".mjs") runs through node.
std::vector<std::string> codex_command(const std::string& cli, const std::optional<std::filesystem::path>& node_dir);
// `--version` ended with 0.
asio::awaitable<bool> codex_cli_available(std::vector<std::string> agent_command,
                                          std::optional<std::filesystem::path> node_dir);
// npm install -g; none on success, else the text for the user.
asio::awaitable<std::optional<std::string>> install_codex_cli(std::optional<std::filesystem::path> node_dir);

// The three lines written to the app server, each ending in a line feed.
std::string codex_login_messages(const std::optional<std::string>& api_key);

// What one line of the app server decides: nothing yet, the address and
// code to pass on, success, or a failure text.
struct CodexLine {
  std::optional<LinkAndCode> link;
  bool done = false;
  std::optional<std::string> failure;
};
CodexLine read_codex_line(std::string_view line);

// The whole conversation; the failure text is shown to the user as it is.
// The app server is killed however it ends.
asio::awaitable<Result<void>> codex_device_login(std::string cli, std::filesystem::path working_dir,
                                                 std::optional<std::string> api_key, KindSender kinds,
                                                 std::optional<std::filesystem::path> node_dir);

// The sign-in task: the conversation against 960 seconds and the stop
// queue (its senders gone: stop, no report). Reports SignInComplete or
// Failed on `kinds`.
asio::awaitable<void> codex_login_with_timeout(std::string cli, std::filesystem::path working_dir,
                                               std::optional<std::filesystem::path> node_dir,
                                               std::optional<std::string> api_key, KindSender kinds,
                                               rt::Queue<bool>::Receiver stop);

}  // namespace vemor::login
