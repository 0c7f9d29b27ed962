// Which Agent the user chose on the Client (agent-choice.json in the state
// directory: it belongs to the project) and the Gemini API key of the user
// (agent-keys.json in the per-user directory: every Server of the user shares
// it). An older layout kept the key in the choice file; loading moves it.
// Both files are written through a private temporary file and a rename.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vemor::login {

struct Choice {
  // "claude", "codex", "gemini"; empty: no choice was made.
  std::string agent;
  // The Gemini key in effect, wherever it was read from.
  std::optional<std::string> gemini_api_key;
  bool operator==(const Choice&) const = default;
};

struct DeviceKeys {
  std::optional<std::string> gemini_api_key;
};

inline constexpr std::string_view kAgentChoiceJson = "agent-choice.json";
inline constexpr std::string_view kAgentKeysJson = "agent-keys.json";

// "{}" with no key present; two-space pretty, no final line end.
Result<std::string> choice_text(const Choice& choice);
std::optional<Choice> parse_choice(std::string_view text);

Choice load_choice(const std::filesystem::path& state_dir);
// Reads the choice, lets `change` alter it and saves it when `change` returns
// true, with no other change of the choice in between: two phones that change
// different fields at once both keep theirs.
Result<void> change_choice(const std::filesystem::path& state_dir, const std::function<bool(Choice&)>& change);
Result<void> write_choice(const std::filesystem::path& file, const Choice& choice);
Result<void> write_device_keys(const std::filesystem::path& file, const DeviceKeys& keys);
// An absent key on any failure.
DeviceKeys read_device_keys(const std::filesystem::path& file);

// The host command for an Agent: the current one when it already runs that
// Agent (a configured command survives), else that Agent's default.
std::vector<std::string> agent_host_script(const std::vector<std::string>& current, std::string_view agent);
// "gemini", "codex" or "claude", from the host script's name.
std::string agent_of_command(const std::vector<std::string>& command);

}  // namespace vemor::login
