// The vendors' sign-in dialogs run in a pseudo-terminal of 50 rows by 2000
// columns, each with two threads beside it: a reader that keeps the
// transcript, answers the terminal's cursor-position queries and reports the
// sign-in link, and a watcher that enforces the time limits and notices the
// end. Both report on the sign-in job's channel of kinds; of the outcomes
// (a token, a completed sign-in, a failure) a dialog reports at most one.
//
// Claude Code: `claude setup-token` prints a link, reads the code the user
// got there and prints an OAuth token. The Antigravity CLI: `agy acp
// --login` prints a link, reads the Google code and ends with 0 when signed
// in.
//
// The transcript stops growing at 1 MiB: later output is read and dropped, so
// a dialog that prints without end costs no memory and no searching.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/rt/queue.h"

namespace vemor::login {

// What a sign-in flow reports while it runs.
struct Link {
  std::string url;
  bool operator==(const Link&) const = default;
};
struct TokenFound {
  std::string token;
  bool operator==(const TokenFound&) const = default;
};
// The CLI stored its own sign-in: the Agent host starts again.
struct SignInComplete {
  bool operator==(const SignInComplete&) const = default;
};
struct LinkAndCode {
  std::string url;
  std::string code;
  bool operator==(const LinkAndCode&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using LoginKind = std::variant<Link, TokenFound, SignInComplete, LinkAndCode, Failed>;
using KindSender = rt::Queue<LoginKind>::Sender;

inline constexpr std::size_t kTranscriptLimit = 1 << 20;

// A duration a test may shorten through an environment variable holding a
// number of milliseconds; the product value otherwise.
std::chrono::milliseconds test_limit(const char* variable, std::chrono::milliseconds product);

struct DialogState;

// The handle of a running dialog. Dropping it kills the dialog's processes.
class LoginDialog {
 public:
  explicit LoginDialog(std::shared_ptr<DialogState> state);
  LoginDialog(LoginDialog&&) noexcept = default;
  LoginDialog& operator=(LoginDialog&& other) noexcept;
  LoginDialog(const LoginDialog&) = delete;
  LoginDialog& operator=(const LoginDialog&) = delete;
  ~LoginDialog();

  // Writes bytes to the dialog's input (under the writer's lock); fails when
  // the dialog takes none of them for 10 s.
  Result<void> write(std::string_view bytes) const;
  // A code the user typed: masked in every later log line of this dialog.
  void remember_code(std::string code) const;
  // The log excerpt of the transcript.
  std::string output_excerpt() const;
  pid_t pid() const;

 private:
  void end();
  std::shared_ptr<DialogState> state_;
};

// `program` and `args` run as they are (a program path, no lookup).
struct DialogCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::string> environment;
};

// The Claude Code dialog: `<command> setup-token` with BROWSER set to this
// executable when it is vemor-server. Errors: "pseudoterminál", "claude
// setup-token se nespustil", with their causes.
Result<LoginDialog> claude_setup_token_pty(const std::string& program, const std::vector<std::string>& leading_args,
                                           const std::filesystem::path& project_dir,
                                           const std::optional<std::filesystem::path>& node_dir, KindSender kinds);
// The Antigravity dialog: `<cli> acp --login` with SSH_CONNECTION and
// NO_BROWSER set; the caller has taken the CLI's settings off the API key
// (write_gemini_settings(false)). Errors: "pseudoterminál", "agy se
// nespustil".
Result<LoginDialog> antigravity_login_pty(const std::string& cli, const std::filesystem::path& project_dir,
                                          const std::optional<std::filesystem::path>& node_dir, KindSender kinds);

// The environment of the vendor programs: the Server's own, with the node
// directory first on PATH when there is one.
std::vector<std::string> agent_program_environment(const std::optional<std::filesystem::path>& node_dir);

}  // namespace vemor::login
