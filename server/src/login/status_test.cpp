#include "server/src/login/status.h"

#include <gtest/gtest.h>

#include "server/src/login/install.h"

namespace vemor::login {
namespace {

TEST(SignInStatus, TheLoggedInAnswer) {
  struct Case {
    std::string_view output;
    bool signed_in;
  } cases[] = {
      {R"({"loggedIn": true, "authMethod": "claude.ai"})", true},
      {R"({"loggedIn":true})", true},
      {"{\n  \"loggedIn\"  :\n  true\n}", true},
      {R"({"loggedIn": false})", false},
      {R"({"loggedIn": "true"})", false},
      {R"({"loggedIn": null})", false},
      {R"({"loggedIn": 1})", false},
      {R"({"loggedIn" true})", false},
      {R"({"loggedIn": tru)", false},
      // The first occurrence decides.
      {R"({"loggedIn": false, "x": {"loggedIn": true}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_signed_in(parse_auth_status(c.output)), c.signed_in) << c.output;
}

TEST(SignInStatus, TheValueAfterAKey) {
  EXPECT_EQ(json_value_after(R"({"a" : 12, "b": 3})", "a"), "12, \"b\": 3}");
  EXPECT_EQ(json_value_after(R"({"a" 12})", "a"), std::nullopt);
  EXPECT_EQ(json_value_after(R"({"b": 1})", "a"), std::nullopt);
  EXPECT_EQ(json_value_after(R"("a":)", "a"), "");
}

TEST(SignInStatus, TheExplanations) {
  EXPECT_EQ(agent_not_signed_in_message(SignedIn{}), "");
  EXPECT_EQ(agent_not_signed_in_message(NotSignedIn{}),
            "Claude Code on this computer is not signed in. Run `claude auth login` and restart the Server.");
  EXPECT_EQ(agent_not_signed_in_message(NotStarted{"No such file or directory (os error 2)"}),
            "Claude Code could not be started (No such file or directory (os error 2)). Install it from "
            "https://docs.anthropic.com/en/docs/claude-code/setup and sign in with `claude auth login`.");
}

TEST(Install, NodeVersions) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> major;
  } cases[] = {
      {"v18.0.0\n", 18}, {"v17.9.1", 17}, {"20", 20},        {"  vv20.11.1 ", 20}, {"+21.1", 21},
      {"", std::nullopt}, {"v", std::nullopt}, {"node", std::nullopt}, {"-1.0", std::nullopt},
      {"v20a.1", std::nullopt}, {"99999999999.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_major(c.text), c.major) << c.text;
}

}  // namespace
}  // namespace vemor::login
