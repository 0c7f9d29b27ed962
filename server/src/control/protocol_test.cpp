#include "server/src/control/protocol.h"

#include <gtest/gtest.h>

namespace vemor::control {
namespace {

const std::string kHex64 = std::string(32, 'a') + std::string(32, '0');

response::Status sample_status() {
  response::Status s;
  s.working_dir = "/home/jana/projekt";
  s.server_fingerprint = kHex64;
  s.uptime_s = 125;
  s.agent_state = "Idle";
  s.sessions = {{"telefon", kHex64, "Direct", 1700000000}};
  s.conversations = 3;
  s.mirror_hash = kHex64;
  s.free_space_b = 5368709120;
  return s;
}

TEST(ControlProtocol, WritesEachFormExactly) {
  EXPECT_EQ(write_access({4711, kHex64}), R"({"port":4711,"token":")" + kHex64 + R"("})");

  struct CommandCase {
    Command command;
    std::string text;
  } commands[] = {
      {command::Status{}, R"({"command":"status"})"},
      {command::Pair{600}, R"({"command":"pair","validity_s":600})"},
      {command::Pair{0}, R"({"command":"pair","validity_s":0})"},
      {command::PairingCancel{}, R"({"command":"pairing_cancel"})"},
      {command::Clients{}, R"({"command":"clients"})"},
      {command::Revoke{kHex64}, R"({"command":"revoke","hash":")" + kHex64 + R"("})"},
      {command::Stop{}, R"({"command":"stop"})"},
  };
  for (const auto& c : commands) {
    EXPECT_EQ(write_command(c.command), c.text);
    auto back = read_command(c.text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, c.command) << c.text;
  }

  struct ResponseCase {
    Response response;
    std::string text;
  } responses[] = {
      {sample_status(),
       R"({"response":"status","working_dir":"/home/jana/projekt","server_fingerprint":")" + kHex64 +
           R"(","uptime_s":125,"agent_state":"Idle","unavailable_reason":null,"sessions":[{"name":"telefon","fingerprint":")" +
           kHex64 + R"(","link_kind":"Direct","since_unix":1700000000}],"service":null,"conversations":3,"mirror_hash":")" +
           kHex64 + R"(","free_space_b":5368709120})"},
      {response::Status{.agent_state = "Unavailable", .unavailable_reason = "no sign-in", .service = "relay.example:443"},
       R"({"response":"status","working_dir":"","server_fingerprint":"","uptime_s":0,"agent_state":"Unavailable","unavailable_reason":"no sign-in","sessions":[],"service":"relay.example:443","conversations":0,"mirror_hash":"","free_space_b":null})"},
      {response::Pairing{"vmpair:1:AbC-_", "\u2588\u2580\n\u2584 \r\n", 600},
       "{\"response\":\"pairing\",\"code\":\"vmpair:1:AbC-_\",\"qr\":\"\u2588\u2580\\n\u2584 \\r\\n\",\"expires_in_s\":600}"},
      {response::Clients{{{kHex64, "telefon", 1700000000, std::nullopt, "", 0}}},
       R"({"response":"clients","clients":[{"fingerprint":")" + kHex64 +
           R"(","name":"telefon","paired_unix":1700000000,"last_connected_unix":null,"push_token":"","push_platform":0}]})"},
      {response::Clients{}, R"({"response":"clients","clients":[]})"},
      {response::Done{"pairing code invalidated"}, R"({"response":"done","message":"pairing code invalidated"})"},
      {response::Error{"no such Client among the authorized ones"},
       R"({"response":"error","description":"no such Client among the authorized ones"})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(write_response(c.response), c.text);
    auto back = read_response(c.text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(write_response(*back), c.text);
    EXPECT_EQ(back->index(), c.response.index());
  }
}

TEST(ControlProtocol, EscapesOnlyWhatJsonNeeds) {
  std::string name = "Ji\u0159\u00ed \"Q\" \\ / \x01\x1f\x7f\b\f\t\r\n\xF0\x9F\x93\xB1";
  auto text = write_response(response::Done{name});
  EXPECT_EQ(text,
            "{\"response\":\"done\",\"message\":\"Ji\u0159\u00ed \\\"Q\\\" \\\\ / "
            "\\u0001\\u001f\x7f\\b\\f\\t\\r\\n\xF0\x9F\x93\xB1\"}");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = read_response(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<response::Done>(*back).message, name);

  // Bytes that are not UTF-8 (a path, a system message) cannot make the
  // writer fail.
  EXPECT_EQ(write_response(response::Error{"a\xff"}), "{\"response\":\"error\",\"description\":\"a\uFFFD\"}");
}

TEST(ControlProtocol, ReadsCommandsByTheRules) {
  struct Case {
    std::string text;
    std::optional<Command> value;
    std::string error;
  } cases[] = {
      {R"({"command":"status","since":1})", command::Status{}, ""},
      {R"({"validity_s":600,"command":"pair"})", command::Pair{600}, ""},
      {R"({"command":"stop","x":{"y":[1,null,"z"]}})", command::Stop{}, ""},
      {" \t{\"command\":\"status\"}  \r\n", command::Status{}, ""},
      {R"({"command":"revoke","hash":"ABC"})", command::Revoke{"ABC"}, ""},
      {R"({"command":"pair"})", std::nullopt, "missing field `validity_s` at line 1 column 18"},
      {R"({"command":"pair","validity_s":null})", std::nullopt, "invalid type: null, expected u64 at line 1 column 36"},
      {R"({"command":"pair","validity_s":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"command":"pair","validity_s":600.0})", std::nullopt,
       "invalid type: floating point `600.0`, expected u64 at line 1 column 37"},
      {R"({"command":"pair","validity_s":6e2})", std::nullopt,
       "invalid type: floating point `600.0`, expected u64 at line 1 column 35"},
      {R"({"command":"pair","validity_s":1,"validity_s":2})", std::nullopt,
       "duplicate field `validity_s` at line 1 column 48"},
      {R"({"command":"revoke","hash":7})", std::nullopt, "invalid type: integer `7`, expected a string at line 1 column 29"},
      {R"({"command":"Status"})", std::nullopt,
       "unknown variant `Status`, expected one of `status`, `pair`, `pairing_cancel`, `clients`, `revoke`, `stop` at "
       "line 1 column 19"},
      {R"({"command":"STATUS","x":1})", std::nullopt,
       "unknown variant `STATUS`, expected one of `status`, `pair`, `pairing_cancel`, `clients`, `revoke`, `stop` at "
       "line 1 column 19"},
      {R"({"command":5})", std::nullopt, "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
      {R"({"command":"status","command":"stop"})", std::nullopt, "duplicate field `command` at line 1 column 29"},
      {R"({})", std::nullopt, "missing field `command` at line 1 column 2"},
      {R"({"command":"status"}x)", std::nullopt, "trailing characters at line 1 column 21"},
      {R"({"command":"status"} {"command":"stop"})", std::nullopt, "trailing characters at line 1 column 22"},
      {R"("status")", std::nullopt,
       "invalid type: string \"status\", expected internally tagged enum Command at line 1 column 8"},
      {"[\"status\"]", std::nullopt, "invalid type: sequence, expected internally tagged enum Command at line 1 column 0"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = read_command(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().joined();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().joined(), c.error) << c.text;
    }
  }
  // Broken JSON fails with one text, whatever its wording.
  for (std::string broken : {R"({"command":"status",)", R"({"command":"status")", R"({"command")", "{\"command\":\"st"}) {
    auto got = read_command(broken);
    ASSERT_FALSE(got) << broken;
    EXPECT_EQ(got.error().chain().size(), 1u);
    EXPECT_NE(got.error().message().find(" at line 1 column "), std::string::npos) << got.error().message();
  }
}

TEST(ControlProtocol, ReadsAccessAndResponsesByTheRules) {
  auto access = read_access(R"({"token":"t","port":65535,"pid":7})");
  ASSERT_TRUE(access);
  EXPECT_EQ(*access, (Access{65535, "t"}));

  struct Case {
    std::string text;
    std::string error;
  } access_errors[] = {
      {R"({"port":65536,"token":"t"})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":1})", "missing field `token` at line 1 column 10"},
      {R"({"port":1,"token":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct Access at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"port\":1,\"tok", "EOF while parsing a string at line 1 column 14"},
  };
  for (const auto& c : access_errors) {
    auto got = read_access(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().joined(), c.error) << c.text;
  }

  // Optional values absent read as null does; defaulted ones take their default.
  std::string status_text = R"({"response":"status","working_dir":"/p","server_fingerprint":"f","uptime_s":1,)"
                            R"("agent_state":"Working","sessions":[],"conversations":0,"mirror_hash":"h"})";
  auto status = read_response(status_text);
  ASSERT_TRUE(status) << status.error().joined();
  EXPECT_EQ(write_response(*status),
            R"({"response":"status","working_dir":"/p","server_fingerprint":"f","uptime_s":1,"agent_state":"Working",)"
            R"("unavailable_reason":null,"sessions":[],"service":null,"conversations":0,"mirror_hash":"h","free_space_b":null})");

  auto clients = read_response(R"({"clients":[{"name":"N","fingerprint":"F","paired_unix":5}],"response":"clients"})");
  ASSERT_TRUE(clients) << clients.error().joined();
  EXPECT_EQ(write_response(*clients),
            R"({"response":"clients","clients":[{"fingerprint":"F","name":"N","paired_unix":5,"last_connected_unix":null,"push_token":"","push_platform":0}]})");

  Case response_errors[] = {
      {R"({"response":"status","working_dir":"/p","server_fingerprint":"f","uptime_s":1,"agent_state":"Idle","sessions":[],"conversations":0})",
       "missing field `mirror_hash` at line 1 column 131"},
      {R"({"response":"status","sessions":5})", "invalid type: integer `5`, expected a sequence at line 1 column 34"},
      {R"({"response":"status","sessions":[{"name":"n","fingerprint":"f","since_unix":1}]})",
       "missing field `link_kind` at line 1 column 80"},
      {R"({"response":"clients","clients":[{"fingerprint":"F","name":"N","paired_unix":5,"push_platform":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 108"},
      {R"({"response":"clients","clients":[7]})",
       "invalid type: integer `7`, expected struct AuthorizedClient at line 1 column 36"},
      {R"({"response":"done"})", "missing field `message` at line 1 column 19"},
      {R"({"response":"ok"})",
       "unknown variant `ok`, expected one of `status`, `pairing`, `clients`, `done`, `error` at line 1 column 16"},
      {"\n{\"response\":\"error\"}", "missing field `description` at line 2 column 20"},
  };
  for (const auto& c : response_errors) {
    auto got = read_response(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().joined(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vemor::control
