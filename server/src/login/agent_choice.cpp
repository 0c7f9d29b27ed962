#include "server/src/login/agent_choice.h"

#include <mutex>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "server/src/agent/command.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

log::Logger& agent_choice_logger() {
  static auto& l = log::get("server::agent_choice");
  return l;
}

struct ChoiceFile {
  std::optional<std::string> agent;
  std::optional<std::string> gemini_api_key;
};
constexpr auto json_record(ChoiceFile*) {
  return json::record("Choice", json::defaulted("agent", &ChoiceFile::agent),
                      json::defaulted("gemini_api_key", &ChoiceFile::gemini_api_key));
}

struct KeysFile {
  std::optional<std::string> gemini_api_key;
};
constexpr auto json_record(KeysFile*) {
  return json::record("DeviceKeys", json::defaulted("gemini_api_key", &KeysFile::gemini_api_key));
}

Result<void> write_private(const std::filesystem::path& file, std::string_view bytes) {
  auto dir = file.parent_path();
  TRY(make_private_dir(dir).context(fmt::format("creating {}", dir.string())));
  TRY(fs::write_file_atomic(file, bytes, {.mode = 0600}).context(fmt::format("writing {}", file.string())));
  return {};
}

std::optional<std::filesystem::path> keys_file() {
  auto dir = per_user_dir();
  if (!dir) return std::nullopt;
  return *dir / kAgentKeysJson;
}

}  // namespace

Result<std::string> choice_text(const Choice& choice) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!choice.agent.empty()) out["agent"] = choice.agent;
  if (choice.gemini_api_key) out["gemini_api_key"] = *choice.gemini_api_key;
  return json::dump_pretty(out);
}

std::optional<Choice> parse_choice(std::string_view text) {
  auto file = json::from_text<ChoiceFile>(text);
  if (!file) return std::nullopt;
  return Choice{file->agent.value_or(""), std::move(file->gemini_api_key)};
}

Result<void> write_choice(const std::filesystem::path& file, const Choice& choice) {
  auto bytes = TRY(choice_text(choice));
  return write_private(file, bytes);
}

Result<void> write_device_keys(const std::filesystem::path& file, const DeviceKeys& keys) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (keys.gemini_api_key) out["gemini_api_key"] = *keys.gemini_api_key;
  auto bytes = TRY(json::dump_pretty(out));
  return write_private(file, bytes);
}

DeviceKeys read_device_keys(const std::filesystem::path& file) {
  auto bytes = read_small_file(file);
  if (!bytes) return {};
  auto keys = json::from_text<KeysFile>(*bytes);
  if (!keys) return {};
  return {std::move(keys->gemini_api_key)};
}

namespace {

// Every read-change-save of the choice and the device's key in this process
// runs under it (loading may save as well, when it moves an old key).
std::mutex& choice_lock() {
  static std::mutex lock;
  return lock;
}

Choice load_unlocked(const std::filesystem::path& state_dir) {
  auto choice_path = state_dir / kAgentChoiceJson;
  Choice choice;
  if (auto bytes = read_small_file(choice_path)) choice = parse_choice(*bytes).value_or(Choice{});
  auto keys_path = keys_file();
  if (!keys_path) return choice;
  auto device = read_device_keys(*keys_path);
  auto old_key = std::move(choice.gemini_api_key);
  choice.gemini_api_key.reset();
  if (!old_key) return {choice.agent, std::move(device.gemini_api_key)};
  auto drop_old_key = [&] {
    auto written = write_choice(choice_path, Choice{choice.agent, std::nullopt});
    if (!written) {
      agent_choice_logger().warn("agent: the Gemini key could not be removed from the Server's state — {}",
                    written.error().joined());
    }
  };
  if (device.gemini_api_key) {
    drop_old_key();
    return {choice.agent, std::move(device.gemini_api_key)};
  }
  auto moved = write_device_keys(*keys_path, DeviceKeys{old_key});
  if (!moved) {
    agent_choice_logger().warn("agent: the Gemini key could not be moved to this device — {}", moved.error().joined());
    return {choice.agent, std::move(old_key)};
  }
  drop_old_key();
  return {choice.agent, std::move(old_key)};
}

Result<void> save_unlocked(const std::filesystem::path& state_dir, const Choice& choice) {
  auto choice_path = state_dir / kAgentChoiceJson;
  auto keys_path = keys_file();
  if (!keys_path) return write_choice(choice_path, choice);
  auto device = read_device_keys(*keys_path);
  if (device.gemini_api_key != choice.gemini_api_key) {
    auto kept = write_device_keys(*keys_path, DeviceKeys{choice.gemini_api_key});
    if (!kept) {
      agent_choice_logger().warn("agent: the Gemini key could not be kept for this device — {}", kept.error().joined());
      return write_choice(choice_path, choice);
    }
  }
  return write_choice(choice_path, Choice{choice.agent, std::nullopt});
}

}  // namespace

Choice load_choice(const std::filesystem::path& state_dir) {
  std::lock_guard hold(choice_lock());
  return load_unlocked(state_dir);
}

Result<void> change_choice(const std::filesystem::path& state_dir, const std::function<bool(Choice&)>& change) {
  std::lock_guard hold(choice_lock());
  auto choice = load_unlocked(state_dir);
  if (!change(choice)) return {};
  return save_unlocked(state_dir, choice);
}

std::string agent_of_command(const std::vector<std::string>& command) {
  for (const auto& element : command) {
    if (element.ends_with("gemini.mjs")) return "gemini";
  }
  for (const auto& element : command) {
    if (element.ends_with("codex.mjs")) return "codex";
  }
  return "claude";
}

std::vector<std::string> agent_host_script(const std::vector<std::string>& current, std::string_view agent) {
  if (agent == agent_of_command(current)) return current;
  if (agent == "codex") return agent::codex_host_command();
  if (agent == "gemini") return agent::gemini_host_command();
  return agent::claude_host_command();
}

}  // namespace vemor::login
