#include "server/src/login/agent_setup.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::login {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string read_text(const std::filesystem::path& path) { return fs::read_file(path).value(); }

TEST(AgentSetup, TheFileText) {
  struct Case {
    AgentSetup setup;
    std::string_view text;
  } cases[] = {
      {{Predplatne{}, std::nullopt, std::nullopt}, "{\n  \"auth\": \"subscription\"\n}"},
      {{Klic{"sk-1"}, "/u/claude", std::nullopt},
       "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"sk-1\",\n  \"claude\": \"/u/claude\"\n}"},
      {{Token{"tok"}, std::nullopt, "/opt/node"},
       "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"tok\",\n  \"node\": \"/opt/node\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_json_text(c.setup).value(), c.text);
    EXPECT_EQ(parse_agent_json(c.text).value(), c.setup);
  }
  EXPECT_FALSE(agent_json_text({Predplatne{}, std::string("/bad\xff"), std::nullopt}));
}

TEST(AgentSetup, ReadingIsStrictAndQuotesNoSecret) {
  // Any order, unknown keys skipped, null paths absent.
  auto read_back = parse_agent_json(R"({"node": null, "x": [1], "token": "t", "auth": "oauth-token"})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, (AgentSetup{Token{"t"}, std::nullopt, std::nullopt}));

  for (std::string_view bad : {R"({"api_key": "k"})", R"({"auth": "api-key"})", R"({"auth": "oauth-token"})",
                               R"({"auth": "subscription", "claude": "a", "claude": "b"})",
                               R"({"auth": "subscription", "node": 3})", R"({"auth": "subscription")", "[]"}) {
    EXPECT_FALSE(parse_agent_json(bad)) << bad;
  }
  // A key pasted where the tag goes, or as the whole file: the error that
  // names what stands there says `***`.
  for (std::string_view pasted : {R"({"auth": "sk-ant-secret-123"})", R"("sk-ant-secret-123")",
                                  " \"sk-ant-secret-123\"\n"}) {
    auto refused = parse_agent_json(pasted);
    ASSERT_FALSE(refused) << pasted;
    EXPECT_EQ(refused.error().joined().find("sk-ant"), std::string::npos) << refused.error().joined();
    EXPECT_NE(refused.error().joined().find("***"), std::string::npos) << refused.error().joined();
  }
}

struct Places {
  TempDir dir;
  std::filesystem::path state = dir / "state";
  std::filesystem::path user = dir / "config" / "vemor";
  ScopedEnv env;
  Places() {
    std::filesystem::create_directories(state);
    env.set("XDG_CONFIG_HOME", (dir / "config").string()).set("HOME", (dir / "home").string());
  }
};

TEST(AgentSetup, SavingKeepsTheSecretPerUser) {
  Places p;
  AgentSetup setup{Klic{"sk-live"}, "/u/claude", std::nullopt};
  ASSERT_TRUE(save_agent_setup(p.state, setup));
  EXPECT_EQ(read_text(p.user / "agent.json"), agent_json_text(setup).value());
  EXPECT_EQ(read_text(p.state / "agent.json"), agent_json_text(emptied(setup)).value());
  EXPECT_EQ(fs::file_mode(p.user / "agent.json").value() & 0777, 0600u);
  EXPECT_EQ(fs::file_mode(p.state / "agent.json").value() & 0777, 0600u);
  EXPECT_EQ(fs::file_mode(p.user).value() & 0777, 0700u);
  EXPECT_EQ(load_agent_setup(p.state), setup);
  EXPECT_EQ(device_agent_setup(), Prihlaseni{Klic{"sk-live"}});
  EXPECT_EQ(secret_agent_json_path(p.state), p.user / "agent.json");
}

TEST(AgentSetup, LoadingMergesAndMoves) {
  struct Case {
    std::string name;
    std::optional<AgentSetup> state;
    std::optional<AgentSetup> user;
    std::optional<AgentSetup> loaded;
    // The files afterwards (none: absent).
    std::optional<AgentSetup> state_after;
    std::optional<AgentSetup> user_after;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a token in the state only moves",
       AgentSetup{Token{"tok"}, "/c", std::nullopt}, std::nullopt, AgentSetup{Token{"tok"}, "/c", std::nullopt},
       AgentSetup{Token{""}, "/c", std::nullopt}, AgentSetup{Token{"tok"}, "/c", std::nullopt}},
      {"a subscription in the state only is shared", AgentSetup{Predplatne{}}, std::nullopt,
       AgentSetup{Predplatne{}}, AgentSetup{Predplatne{}}, AgentSetup{Predplatne{}}},
      {"an emptied state copy alone is no sign-in", AgentSetup{Klic{""}}, std::nullopt, std::nullopt,
       AgentSetup{Klic{""}}, std::nullopt},
      {"the paths of the state win, the sign-in is the user's",
       AgentSetup{Klic{""}, "/state/claude", std::nullopt}, AgentSetup{Token{"t"}, "/user/claude", "/user/node"},
       AgentSetup{Token{"t"}, "/state/claude", "/user/node"}, AgentSetup{Klic{""}, "/state/claude", std::nullopt},
       AgentSetup{Token{"t"}, "/user/claude", "/user/node"}},
      {"a secret left in the state is emptied", AgentSetup{Klic{"old"}}, AgentSetup{Klic{"new"}},
       AgentSetup{Klic{"new"}}, AgentSetup{Klic{""}}, AgentSetup{Klic{"new"}}},
  };
  for (const auto& c : cases) {
    Places p;
    if (c.state) {
      ASSERT_TRUE(write_agent_json(p.state, *c.state));
    }
    if (c.user) {
      ASSERT_TRUE(write_agent_json(p.user, *c.user));
    }
    EXPECT_EQ(load_agent_setup(p.state), c.loaded) << c.name;
    EXPECT_EQ(read_agent_json(p.state), c.state_after) << c.name;
    EXPECT_EQ(read_agent_json(p.user), c.user_after) << c.name;
    // The second load finds the same.
    EXPECT_EQ(load_agent_setup(p.state), c.loaded) << c.name;
  }
}

TEST(AgentSetup, WithoutAPerUserPlaceTheStateHoldsItAll) {
  Places p;
  p.env.set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  AgentSetup setup{Klic{"sk"}, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_agent_setup(p.state, setup));
  EXPECT_EQ(read_agent_json(p.state), setup);
  EXPECT_EQ(load_agent_setup(p.state), setup);
  EXPECT_EQ(device_agent_setup(), std::nullopt);
  EXPECT_EQ(secret_agent_json_path(p.state), p.state / "agent.json");
}

TEST(AgentSetup, AFileInTheWayOfThePerUserPlace) {
  Places p;
  std::filesystem::create_directories(p.dir / "config");
  fs::write_file(p.user, "not a directory").value();
  AgentSetup setup{Token{"tok"}, std::nullopt, std::nullopt};
  // The per-user write fails: the state copy keeps the whole setup.
  ASSERT_TRUE(save_agent_setup(p.state, setup));
  EXPECT_EQ(read_agent_json(p.state), setup);
  EXPECT_EQ(load_agent_setup(p.state), setup);
  EXPECT_EQ(read_agent_json(p.state), setup);
}

}  // namespace
}  // namespace vemor::login
