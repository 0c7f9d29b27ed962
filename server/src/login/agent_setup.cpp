#include "server/src/login/agent_setup.h"

#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

log::Logger& agent_setup_logger() {
  static auto& l = log::get("server::zprovozneni");
  return l;
}

// The file as it is read: the sign-in's tag and its fields side by side.
struct AgentFile {
  std::string auth;
  std::optional<std::string> api_key;
  std::optional<std::string> token;
  std::optional<std::string> claude;
  std::optional<std::string> node;
};
constexpr auto json_record(AgentFile*) {
  using F = AgentFile;
  return json::record("AgentSetup", json::required("auth", &F::auth), json::optional("api_key", &F::api_key),
                      json::optional("token", &F::token), json::optional("claude", &F::claude),
                      json::optional("node", &F::node));
}

constexpr std::string_view kTags[] = {"subscription", "api-key", "oauth-token"};

std::string agent_json_path_text(const std::filesystem::path& dir) { return (dir / kAgentJson).string(); }

}  // namespace

Result<std::string> agent_json_text(const AgentSetup& setup) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (std::holds_alternative<Predplatne>(setup.auth)) {
    out["auth"] = "subscription";
  } else if (const auto* key = std::get_if<Klic>(&setup.auth)) {
    out["auth"] = "api-key";
    out["api_key"] = key->api_key;
  } else {
    out["auth"] = "oauth-token";
    out["token"] = std::get<Token>(setup.auth).token;
  }
  for (const auto& [name, value] : {std::pair{"claude", &setup.claude}, std::pair{"node", &setup.node}}) {
    if (!*value) continue;
    if (!text::is_utf8(**value)) return fail("path contains invalid UTF-8 characters");
    out[name] = **value;
  }
  return json::dump_pretty(out);
}

Result<AgentSetup> parse_agent_json(std::string_view text) {
  auto read = json::from_text<AgentFile>(text);
  if (!read) {
    // A file that is one string names it in its error: it may be a pasted
    // secret, and it is never quoted.
    if (text::trim(text).starts_with('"')) return fail("invalid type: string `***`, expected struct AgentSetup");
    return fail(std::move(read.error()));
  }
  auto file = std::move(*read);
  AgentSetup setup;
  if (file.auth == "subscription") {
    setup.auth = Predplatne{};
  } else if (file.auth == "api-key") {
    if (!file.api_key) return fail("missing field `api_key`");
    setup.auth = Klic{std::move(*file.api_key)};
  } else if (file.auth == "oauth-token") {
    if (!file.token) return fail("missing field `token`");
    setup.auth = Token{std::move(*file.token)};
  } else {
    // Whatever stands there may be a pasted secret: it is never quoted.
    return fail(fmt::format("unknown variant `***`, expected one of `{}`, `{}`, `{}`", kTags[0], kTags[1], kTags[2]));
  }
  setup.claude = std::move(file.claude);
  setup.node = std::move(file.node);
  return setup;
}

AgentSetup emptied(AgentSetup setup) {
  if (auto* key = std::get_if<Klic>(&setup.auth)) key->api_key.clear();
  if (auto* token = std::get_if<Token>(&setup.auth)) token->token.clear();
  return setup;
}

bool holds_no_secret(const AgentSetup& setup) {
  if (const auto* key = std::get_if<Klic>(&setup.auth)) return key->api_key.empty();
  if (const auto* token = std::get_if<Token>(&setup.auth)) return token->token.empty();
  return false;
}

std::optional<AgentSetup> read_agent_json(const std::filesystem::path& dir) {
  auto path = dir / kAgentJson;
  auto bytes = read_small_file(path);
  if (!bytes || !text::is_utf8(*bytes)) return std::nullopt;
  auto setup = parse_agent_json(*bytes);
  if (!setup) {
    agent_setup_logger().warn("agent: {} cannot be read ({}), asking again", path.string(), setup.error().joined());
    return std::nullopt;
  }
  return std::move(*setup);
}

Result<void> write_agent_json(const std::filesystem::path& dir, const AgentSetup& setup,
                              const std::function<bool()>& still_wanted) {
  TRY(fs::create_dir_all(dir, 0700).context(fmt::format("creating the directory {}", dir.string())));
  auto bytes = TRY(agent_json_text(setup));
  // Every write asks, so that none gives the name between another's
  // question and its rename.
  auto before_rename = [&still_wanted] { return !still_wanted || still_wanted(); };
  TRY(fs::write_file_atomic(dir / kAgentJson, bytes, {.mode = 0600, .before_rename = before_rename})
          .context(fmt::format("writing {}", agent_json_path_text(dir))));
  return {};
}

std::filesystem::path secret_agent_json_path(const std::filesystem::path& state_dir) {
  if (auto dir = per_user_dir()) return *dir / kAgentJson;
  return state_dir / kAgentJson;
}

namespace {

Result<void> write_per_user(const std::filesystem::path& dir, const AgentSetup& setup,
                            const std::function<bool()>& still_wanted = {}) {
  TRY(make_private_dir(dir).context(fmt::format("creating the directory {}", dir.string())));
  return write_agent_json(dir, setup, still_wanted);
}

}  // namespace

void forget_state_agent_setup(const std::filesystem::path& state_dir, const AgentSetup& setup) {
  auto written = write_agent_json(state_dir, emptied(setup));
  if (!written) {
    agent_setup_logger().warn("agent: the sign-in could not be removed from the Server's state — {}", written.error().joined());
  }
}

std::optional<AgentSetup> load_agent_setup(const std::filesystem::path& state_dir) {
  auto state = read_agent_json(state_dir);
  auto dir = per_user_dir();
  if (!dir) return state;
  auto device = read_agent_json(*dir);
  if (!state) return device;
  if (device) {
    if (!holds_no_secret(*state) && !std::holds_alternative<Predplatne>(state->auth)) {
      forget_state_agent_setup(state_dir, *state);
    }
    AgentSetup merged;
    merged.auth = device->auth;
    merged.claude = state->claude ? state->claude : device->claude;
    merged.node = state->node ? state->node : device->node;
    return merged;
  }
  if (holds_no_secret(*state)) return std::nullopt;
  auto shared = write_per_user(*dir, *state);
  if (shared) {
    forget_state_agent_setup(state_dir, *state);
  } else {
    agent_setup_logger().warn("agent: the sign-in could not be shared with this device — {}", shared.error().joined());
  }
  return state;
}

Result<void> save_agent_setup(const std::filesystem::path& state_dir, const AgentSetup& setup,
                              const std::function<bool()>& still_wanted) {
  auto dir = per_user_dir();
  if (!dir) return write_agent_json(state_dir, setup, still_wanted);
  auto shared = write_per_user(*dir, setup, still_wanted);
  if (shared) return write_agent_json(state_dir, emptied(setup), still_wanted);
  agent_setup_logger().warn("agent: the sign-in could not be shared with this device — {}", shared.error().joined());
  return write_agent_json(state_dir, setup, still_wanted);
}

std::optional<Prihlaseni> device_agent_setup() {
  auto dir = per_user_dir();
  if (!dir) return std::nullopt;
  auto setup = read_agent_json(*dir);
  if (!setup) return std::nullopt;
  return std::move(setup->auth);
}

}  // namespace vemor::login
