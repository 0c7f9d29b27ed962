// Whether Claude Code is signed in, as its own CLI answers `auth status
// --json`, and the English texts that explain a negative answer. `start` and
// `setup-agent` ask before and after the wizard.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

namespace vemor::login {

// The CLI reports a sign-in, or the question was not put (another Agent is
// chosen), or its answer held no `loggedIn` key, or it did not answer in time.
struct SignedIn {};
struct NotSignedIn {};
// The CLI cannot be started: the system's reason.
struct NotStarted {
  std::string error;
};
using ClaudeSignIn = std::variant<SignedIn, NotSignedIn, NotStarted>;

inline bool is_signed_in(const ClaudeSignIn& answer) { return std::holds_alternative<SignedIn>(answer); }

// How long the CLI may take, and how much of its output is kept.
inline constexpr std::chrono::seconds kAskLimit{30};
inline constexpr std::size_t kAskOutputLimit = 1 << 20;

asio::awaitable<ClaudeSignIn> claude_sign_in_status(std::vector<std::string> agent_args,
                                                    std::filesystem::path working_dir,
                                                    std::optional<std::string> api_key,
                                                    std::optional<std::filesystem::path> node_dir);

// Signed in exactly when the value after "loggedIn" begins with `true`.
ClaudeSignIn parse_auth_status(std::string_view output);
// The text after the first `"key"` and its colon, or none. No JSON parser:
// the first occurrence decides.
std::optional<std::string_view> json_value_after(std::string_view text, std::string_view key);
// Empty for SignedIn.
std::string agent_not_signed_in_message(const ClaudeSignIn& answer);

}  // namespace vemor::login
