#include "server/src/login/agent_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/fs.h"
#include "server/src/agent/command.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::login {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::optional<std::string> read(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

TEST(AgentChoice, Texts) {
  EXPECT_EQ(choice_text({}).value(), "{}");
  EXPECT_EQ(choice_text({"gemini", "g-key"}).value(), "{\n  \"agent\": \"gemini\",\n  \"gemini_api_key\": \"g-key\"\n}");
  EXPECT_EQ(parse_choice(R"({"other": 1, "agent": "codex"})"), (Choice{"codex", std::nullopt}));
  EXPECT_EQ(parse_choice(R"({"agent": "a", "agent": "b"})"), std::nullopt);
  EXPECT_EQ(parse_choice(R"({"agent": 3})"), std::nullopt);
}

TEST(AgentChoice, TheKeyMovesToTheDevice) {
  struct Case {
    std::string name;
    std::optional<std::string> choice_file;
    std::optional<std::string> keys_file;
    Choice loaded;
    std::optional<std::string> choice_after;
    std::optional<std::string> keys_after;
  } cases[] = {
      {"no files", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
      {"an old key moves", R"({"agent": "gemini", "gemini_api_key": "old"})", std::nullopt, {"gemini", "old"},
       "{\n  \"agent\": \"gemini\"\n}", "{\n  \"gemini_api_key\": \"old\"\n}"},
      {"the device's key wins", R"({"agent": "gemini", "gemini_api_key": "old"})", R"({"gemini_api_key": "dev"})",
       {"gemini", "dev"}, "{\n  \"agent\": \"gemini\"\n}", R"({"gemini_api_key": "dev"})"},
      {"the device's key alone", R"({"agent": "codex"})", R"({"gemini_api_key": "dev"})", {"codex", "dev"},
       R"({"agent": "codex"})", R"({"gemini_api_key": "dev"})"},
      {"a broken choice file is empty", "{", std::nullopt, {}, "{", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    auto state = dir / "state";
    auto keys = dir / "config" / "vemor" / "agent-keys.json";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(keys.parent_path());
    std::filesystem::permissions(keys.parent_path(), std::filesystem::perms(0755));
    if (c.choice_file) fs::write_file(state / "agent-choice.json", *c.choice_file).value();
    if (c.keys_file) fs::write_file(keys, *c.keys_file).value();
    EXPECT_EQ(load_choice(state), c.loaded) << c.name;
    EXPECT_EQ(read(state / "agent-choice.json"), c.choice_after) << c.name;
    EXPECT_EQ(read(keys), c.keys_after) << c.name;
    if (c.keys_after && !c.keys_file) {
      EXPECT_EQ(fs::file_mode(keys).value() & 0777, 0600u);
      // The per-user directory was there, open to others: it is narrowed.
      EXPECT_EQ(fs::file_mode(keys.parent_path()).value() & 0777, 0700u);
    }
  }
}

// The whole choice saved, whatever was there.
Result<void> save_choice(const std::filesystem::path& state, const Choice& choice) {
  return change_choice(state, [&](Choice& saved) {
    saved = choice;
    return true;
  });
}

TEST(AgentChoice, Saving) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  auto state = dir / "state";
  auto keys = dir / "config" / "vemor" / "agent-keys.json";
  ASSERT_TRUE(save_choice(state, {"gemini", "k1"}));
  EXPECT_EQ(read(keys), "{\n  \"gemini_api_key\": \"k1\"\n}");
  EXPECT_EQ(read(state / "agent-choice.json"), "{\n  \"agent\": \"gemini\"\n}");
  EXPECT_EQ(load_choice(state), (Choice{"gemini", "k1"}));
  ASSERT_TRUE(save_choice(state, {"", std::nullopt}));
  EXPECT_EQ(read(keys), "{}");
  EXPECT_EQ(read(state / "agent-choice.json"), "{}");

  env.set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  ASSERT_TRUE(save_choice(state, {"gemini", "k2"}));
  EXPECT_EQ(load_choice(state), (Choice{"gemini", "k2"}));
  EXPECT_EQ(fs::file_mode(state / "agent-choice.json").value() & 0777, 0600u);
}

// Two phones at once: one switches the Agent while the other sets the Gemini
// key. Each side counts up in its own field; a change read before the other
// side's save and written after it would take the other count back.
TEST(AgentChoice, ChangesAtOnceKeepEachOther) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  auto state = dir / "state";
  constexpr int kRounds = 300;
  auto count_up = [&](bool agent) {
    for (int i = 0; i < kRounds; ++i) {
      auto changed = change_choice(state, [&](Choice& choice) {
        auto next = [](const std::string& count) { return std::to_string(count.empty() ? 1 : std::stoi(count) + 1); };
        if (agent) {
          choice.agent = next(choice.agent);
        } else {
          choice.gemini_api_key = next(choice.gemini_api_key.value_or(""));
        }
        return true;
      });
      ASSERT_TRUE(changed) << changed.error().joined();
    }
  };
  std::thread other(count_up, false);
  count_up(true);
  other.join();
  auto loaded = load_choice(state);
  EXPECT_EQ(loaded.agent, std::to_string(kRounds));
  EXPECT_EQ(loaded.gemini_api_key, std::to_string(kRounds));

  // Nothing to change: nothing is written.
  std::filesystem::remove(state / "agent-choice.json");
  ASSERT_TRUE(change_choice(state, [](Choice&) { return false; }));
  EXPECT_FALSE(fs::exists(state / "agent-choice.json"));
}

TEST(AgentChoice, TheHostCommandForAnAgent) {
  std::vector<std::string> gemini{"node", "/x/gemini.mjs"};
  EXPECT_EQ(agent_host_script(gemini, "gemini"), gemini);
  EXPECT_EQ(agent_host_script(gemini, "claude"), agent::claude_host_command());
  EXPECT_EQ(agent_host_script({}, "claude"), std::vector<std::string>{});
  EXPECT_EQ(agent_host_script({}, "Codex"), agent::claude_host_command());
  EXPECT_EQ(agent_host_script({}, "codex"), agent::codex_host_command());
  EXPECT_EQ(agent_of_command({"codex.mjs", "gemini.mjs"}), "gemini");
}

}  // namespace
}  // namespace vemor::login
