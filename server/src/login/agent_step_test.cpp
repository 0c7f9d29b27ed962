#include "server/src/login/agent_step.h"

#include <gtest/gtest.h>

#include "server/src/login/credentials.h"

namespace vemor::login {
namespace {

// What a stored setup changes in the settings and in the process-wide token.
TEST(AgentStep, AStoredSetupIsApplied) {
  const std::vector<std::string> host{"node", "/h/index.mjs"};
  struct Case {
    std::string name;
    std::vector<std::string> command;
    AgentSetup setup;
    std::vector<std::string> command_after;
    std::string api_key;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> node;
  } cases[] = {
      {"a key and a path", host, {Klic{"sk-1"}, "/c/claude", std::nullopt},
       {"node", "/h/index.mjs", "--claude", "/c/claude"}, "sk-1", std::nullopt, std::nullopt},
      {"a token and a node directory", host, {Token{"tok"}, std::nullopt, "/opt/node"}, host, "configured", "tok",
       "/opt/node"},
      {"a subscription changes nothing", host, {Predplatne{}, std::nullopt, std::nullopt}, host, "configured",
       std::nullopt, std::nullopt},
      // A command that names its program already keeps it: no second pair.
      {"a named program stays", {"node", "/h/index.mjs", "--claude", "/mine"}, {Predplatne{}, "/c/claude", std::nullopt},
       {"node", "/h/index.mjs", "--claude", "/mine"}, "configured", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set_oauth_token(std::nullopt);
    main::Settings settings;
    settings.agent_command = c.command;
    settings.api_key = "configured";
    apply_agent_setup(settings, c.setup);
    // Applied twice, as `start` does after the wizard: the pair is not repeated.
    apply_agent_setup(settings, c.setup);
    EXPECT_EQ(settings.agent_command, c.command_after) << c.name;
    EXPECT_EQ(settings.api_key, c.api_key) << c.name;
    EXPECT_EQ(oauth_token(), c.token) << c.name;
    EXPECT_EQ(settings.node, c.node) << c.name;
  }
  set_oauth_token(std::nullopt);
}

}  // namespace
}  // namespace vemor::login
