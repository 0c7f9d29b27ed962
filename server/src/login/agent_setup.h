// agent.json: the Claude Code sign-in the Server uses and where the Claude
// Code program and a node installation lie.
//
// The file exists twice: whole in the per-user directory, where every Server
// of the user finds it, and in the state directory as a copy whose key or
// token is emptied (whole only where there is no per-user place or it cannot
// be written). Loading merges the two, the sign-in from the per-user copy and
// the paths from the state copy, and moves a state copy that still holds its
// secret to the per-user place. Both are written through a private (0600)
// temporary file that is flushed and renamed: a kill mid-write leaves the old
// file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"

namespace vemor::login {

// The user's Claude subscription: the CLI keeps its own sign-in.
struct Predplatne {
  bool operator==(const Predplatne&) const = default;
};
// An Anthropic API key.
struct Klic {
  std::string api_key;
  bool operator==(const Klic&) const = default;
};
// A Claude OAuth token.
struct Token {
  std::string token;
  bool operator==(const Token&) const = default;
};
using Prihlaseni = std::variant<Predplatne, Klic, Token>;

struct AgentSetup {
  Prihlaseni auth;
  // The Claude Code program, as claude_cli_path gives it.
  std::optional<std::string> claude;
  // A directory that holds `node`.
  std::optional<std::string> node;
  bool operator==(const AgentSetup&) const = default;
};

inline constexpr std::string_view kAgentJson = "agent.json";

// The text of the file: two-space pretty JSON, keys "auth", "api_key" or
// "token", "claude", "node" (absent ones left out), no final line end.
Result<std::string> agent_json_text(const AgentSetup& setup);
// Reads the text; an error never quotes a secret.
Result<AgentSetup> parse_agent_json(std::string_view text);

// The same record with its key or token emptied.
AgentSetup emptied(AgentSetup setup);
// A key or token with an empty text: no sign-in.
bool holds_no_secret(const AgentSetup& setup);

// agent.json in `dir`; none when it is missing or unreadable (silently) or
// does not parse (one WARN line).
std::optional<AgentSetup> read_agent_json(const std::filesystem::path& dir);
// `still_wanted`, when given, is asked right before the file takes its name
// (after its flush): false leaves the file as it is.
Result<void> write_agent_json(const std::filesystem::path& dir, const AgentSetup& setup,
                              const std::function<bool()>& still_wanted = {});

// The per-user agent.json, else the state directory's: where a saved secret
// is kept.
std::filesystem::path secret_agent_json_path(const std::filesystem::path& state_dir);

std::optional<AgentSetup> load_agent_setup(const std::filesystem::path& state_dir);
// Per-user copy whole and the emptied state copy, or the whole setup in the
// state directory; the result is that of the state directory's write.
// `still_wanted` is asked before each file takes its name.
Result<void> save_agent_setup(const std::filesystem::path& state_dir, const AgentSetup& setup,
                              const std::function<bool()>& still_wanted = {});
void forget_state_agent_setup(const std::filesystem::path& state_dir, const AgentSetup& setup);
// The sign-in of the per-user copy alone, or none.
std::optional<Prihlaseni> device_agent_setup();

}  // namespace vemor::login
