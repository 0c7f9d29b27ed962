#include "server/src/login/codex.h"

#include <gtest/gtest.h>

namespace vemor::login {
namespace {

TEST(CodexLoginMessages, CompactSortedLines) {
  EXPECT_EQ(codex_login_messages(std::nullopt),
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":null,\"clientInfo\":"
            "{\"name\":\"vemor\",\"title\":\"vemor\",\"version\":\"1\"}}}\n"
            "{\"method\":\"initialized\"}\n"
            "{\"id\":2,\"method\":\"account/login/start\",\"params\":{\"type\":\"chatgptDeviceCode\"}}\n");
  auto with_key = codex_login_messages(std::string("sk-\"x"));
  EXPECT_NE(with_key.find("{\"id\":2,\"method\":\"account/login/start\",\"params\":{\"apiKey\":\"sk-\\\"x\","
                          "\"type\":\"apiKey\"}}\n"),
            std::string::npos)
      << with_key;
}

TEST(ReadCodexLine, Rules) {
  struct Case {
    std::string line;
    std::optional<LinkAndCode> link;
    bool done;
    std::optional<std::string> failure;
  } cases[] = {
      {"Codex app server 1.0 starting", std::nullopt, false, std::nullopt},
      {R"({"id":1,"result":{}})", std::nullopt, false, std::nullopt},
      {R"({"id":2,"result":{"type":"chatgptDeviceCode","verificationUrl":"https://x.test/device","userCode":"AB-12"}})",
       LinkAndCode{"https://x.test/device", "AB-12"}, false, std::nullopt},
      {R"({"id":2,"result":{"type":"chatgptDeviceCode","verificationUrl":"https://x.test/d"}})",
       LinkAndCode{"https://x.test/d", ""}, false, std::nullopt},
      {R"({"id":2,"result":{"type":"apiKey"}})", std::nullopt, false, std::nullopt},
      {R"({"id":2,"error":{"message":"bad key"},"result":{"type":"chatgptDeviceCode"}})", std::nullopt, false,
       "Codex přihlášení odmítl: bad key"},
      {R"({"id":2,"error":{"message":7}})", std::nullopt, false, "Codex přihlášení odmítl: ?"},
      {R"({"id":2,"error":null})", std::nullopt, false, "Codex přihlášení odmítl: ?"},
      // Only the integer 2 is the answer to the sign-in.
      {R"({"id":2.0,"error":{}})", std::nullopt, false, std::nullopt},
      {R"({"id":"2","error":{}})", std::nullopt, false, std::nullopt},
      {R"({"id":18446744073709551615,"error":{}})", std::nullopt, false, std::nullopt},
      {R"({"method":"account/login/completed","params":{"success":true}})", std::nullopt, true, std::nullopt},
      {R"({"method":"account/login/completed","params":{"success":"true"}})", std::nullopt, false,
       "Přihlášení Codexu se nepodařilo."},
      {R"({"method":"account/login/completed"})", std::nullopt, false, "Přihlášení Codexu se nepodařilo."},
      {R"({"method":"account/login/completed","params":{"success":false,"error":"denied"}})", std::nullopt, false,
       "denied"},
      {R"([1,2])", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decided = read_codex_line(c.line);
    EXPECT_EQ(decided.link, c.link) << c.line;
    EXPECT_EQ(decided.done, c.done) << c.line;
    EXPECT_EQ(decided.failure, c.failure) << c.line;
  }
}

TEST(LocateCodexCli, FirstMatchWins) {
  EXPECT_EQ(locate_codex_cli({"node", "host.mjs", "--codex", "/opt/codex.mjs"}), "/opt/codex.mjs");
  EXPECT_EQ(codex_command("/opt/codex.mjs", std::nullopt), (std::vector<std::string>{"node", "/opt/codex.mjs"}));
  EXPECT_EQ(codex_command("/opt/codex.JS", std::nullopt), (std::vector<std::string>{"/opt/codex.JS"}));
}

}  // namespace
}  // namespace vemor::login
