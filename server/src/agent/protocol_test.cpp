#include "server/src/agent/protocol.h"

#include <gtest/gtest.h>

namespace vemor::agent {
namespace {

std::string line_of(const ToAgent& message) {
  std::string out;
  auto written = serialize_to_agent(message, out);
  EXPECT_TRUE(written.has_value());
  return out;
}

TEST(AgentProtocol, ToAgentLinesAreExact) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    ToAgent message;
    std::string line;
  } cases[] = {
      {to_agent::Prompt{id, 7, "ahoj", {}, false, "", "", 0},
       R"({"type":"prompt","conversation":"0123456789abcdef0123456789abcdef","request_id":7,"text":"ahoj","attachments":[],"plan":false})"},
      {to_agent::Prompt{id, 4294967295u, "a\nb \"c\" \\ \x01 ž", {"x.png", "y.png"}, true, "opus", "high", 3},
       R"({"type":"prompt","conversation":"0123456789abcdef0123456789abcdef","request_id":4294967295,"text":"a\nb \"c\" \\ \u0001 ž","attachments":["x.png","y.png"],"plan":true,"model":"opus","effort":"high","context":3})"},
      {to_agent::Prompt{id, 1, "t", {}, false, "", "max", 0},
       R"({"type":"prompt","conversation":"0123456789abcdef0123456789abcdef","request_id":1,"text":"t","attachments":[],"plan":false,"effort":"max"})"},
      {to_agent::Approval{12, true, false}, R"({"type":"approval","approval_id":12,"allow":true,"remember":false})"},
      {to_agent::Interrupt{id}, R"({"type":"interrupt","conversation":"0123456789abcdef0123456789abcdef"})"},
      {to_agent::Shutdown{}, R"({"type":"shutdown"})"},
      {to_agent::Credentials{"tok", "", "/usr/bin/claude"},
       R"({"type":"credentials","oauth_token":"tok","api_key":"","claude":"/usr/bin/claude"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.message), c.line);
}

TEST(AgentProtocol, ToAgentRefusesTextThatIsNotUtf8) {
  std::string out = "kept";
  auto written = serialize_to_agent(to_agent::Prompt{"x", 1, "bad \xff byte", {}, false, "", "", 0}, out);
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(out, "kept");
}

TEST(AgentProtocol, FromAgentReadsEveryMessageInBothForms) {
  const std::string c = "0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string line;
    FromAgent message;
  } cases[] = {
      {R"({"type":"ready","version":"1.2"})", from_agent::Ready{"1.2", {}, {}}},
      {R"({"version":"1.2","models":[{"id":"m","name":"M","x":[{}]},{},[],["a"],["a","b"]],"efforts":["low"],"type":"ready"})",
       from_agent::Ready{"1.2", {{"m", "M"}, {}, {}, {"a", ""}, {"a", "b"}}, {"low"}}},
      {R"(["ready","9",[],["high"]])", from_agent::Ready{"9", {}, {"high"}}},
      {R"({"type":"unavailable","reason":"není"})", from_agent::Unavailable{"není"}},
      {R"(["unavailable","r"])", from_agent::Unavailable{"r"}},
      // The type may come last; unknown members are skipped whatever they hold.
      {R"({"conversation":")" + c + R"(","text":"ab","extra":[{"a":[1,{"b":null}]}],"type":"text"})",
       from_agent::Text{c, "ab"}},
      {R"(  ["text","x","y"]  )", from_agent::Text{"x", "y"}},
      // The usual layout, the type first, with escapes and unknown members
      // between the fields.
      {R"( { "type" : "text", "x":{"a":[1,"}"]}, "text":"a\"b\u00e9\n", "conversation":")" + c + R"(", "y":null } )",
       from_agent::Text{c, "a\"b\u00e9\n"}},
      {R"({"type":"tool_start","conversation":"x","name":"Bash"})", from_agent::ToolStart{"x", "Bash", ""}},
      {R"(["tool_start","x","Bash","ls -l"])", from_agent::ToolStart{"x", "Bash", "ls -l"}},
      {R"({"type":"tool_end","conversation":"x","exit_code":-2147483648})", from_agent::ToolEnd{"x", INT32_MIN, ""}},
      {R"(["tool_end","x",2147483647,"out"])", from_agent::ToolEnd{"x", INT32_MAX, "out"}},
      {R"({"type":"approval_request","conversation":"x","approval_id":4294967295,"description":"d"})",
       from_agent::ApprovalRequest{"x", 4294967295u, "d", 0}},
      {R"(["approval_request","x",1,"d",18446744073709551615])",
       from_agent::ApprovalRequest{"x", 1, "d", UINT64_MAX}},
      {R"({"type":"plan","conversation":"x","items":["a","b"]})", from_agent::Plan{"x", {"a", "b"}}},
      {R"({"type":"turn_end","conversation":"x"})", from_agent::TurnEnd{"x", "", std::nullopt}},
      {R"({"type":"turn_end","conversation":"x","usage":null,"summary":"s"})", from_agent::TurnEnd{"x", "s", std::nullopt}},
      {R"({"type":"turn_end","conversation":"x","usage":{}})", from_agent::TurnEnd{"x", "", AgentUsage{}}},
      {R"(["turn_end","x","s",[1,2,3,4,5,"m",true]])",
       from_agent::TurnEnd{"x", "s", AgentUsage{1, 2, 3, 4, 5, "m", true}}},
      {R"({"type":"limits"})", from_agent::Limits{}},
      {R"(["limits"])", from_agent::Limits{}},
      {R"({"type":"limits","five_hour":{"utilization":1},"seven_day":{"utilization":0.25,"resets_at":9}})",
       from_agent::Limits{AgentLimit{1.0, 0}, AgentLimit{0.25, 9}}},
      {R"(["limits",null,[-0.5]])", from_agent::Limits{std::nullopt, AgentLimit{-0.5, 0}}},
      {"{\"type\":\"interrupted\",\"conversation\":\"x\"}  \t\r", from_agent::Interrupted{"x"}},
      {R"({"type":"error","code":5,"description":"d"})", from_agent::Error{"", 5, "d"}},
      {R"(["error","x",5,"d"])", from_agent::Error{"x", 5, "d"}},
      {R"({"type":"port","conversation":"x","port":65535,"opened":false})", from_agent::Port{"x", 65535, false}},
  };
  for (const auto& k : cases) {
    auto read = deserialize_from_agent(k.line);
    ASSERT_TRUE(read.has_value()) << k.line << ": " << read.error().joined();
    EXPECT_EQ(*read, k.message) << k.line;
  }
}

// Every fault gives one text with the place where reading stopped: inside the
// value for faults of the JSON itself, after the value for faults of the
// message's fields.
TEST(AgentProtocol, FromAgentFaultTexts) {
  const std::string expected_tags =
      "one of `ready`, `unavailable`, `text`, `tool_start`, `tool_end`, `approval_request`, `plan`, `turn_end`, "
      "`limits`, `interrupted`, `error`, `port`";
  std::string deep_129 = std::string(129, '[') + std::string(129, ']');
  std::string deep_128 = "[\"text\",\"x\",\"y\"," + std::string(127, '[') + std::string(127, ']') + "]";
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"conversation":"x","text":"y"})", "missing field `type` at line 1 column 31"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"Ready","version":"1"})", "unknown variant `Ready`, expected " + expected_tags + " at line 1 column 15"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":"text","type":"text","conversation":"x","text":"y"})", "duplicate field `type` at line 1 column 59"},
      {R"({"type":"text","conversation":"x","text":"y","text":"z"})", "duplicate field `text` at line 1 column 56"},
      {R"({"type":"text","conversation":"x"})", "missing field `text` at line 1 column 34"},
      {R"({"type":"tool_start","conversation":"x","name":"n","detail":null})",
       "invalid type: null, expected a string at line 1 column 65"},
      {R"({"type":"port","conversation":"x","port":70000,"opened":true})",
       "invalid value: integer `70000`, expected u16 at line 1 column 61"},
      {R"({"type":"approval_request","conversation":"x","approval_id":-1,"description":"d"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 81"},
      {R"({"type":"approval_request","conversation":"x","approval_id":1,"description":"d","expires_in_s":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 99"},
      {R"({"type":"tool_end","conversation":"x","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 61"},
      {R"({"type":"limits","five_hour":{"utilization":"high"}})",
       "invalid type: string \"high\", expected f64 at line 1 column 52"},
      {R"({"type":"limits","five_hour":5})", "invalid type: integer `5`, expected struct AgentLimit at line 1 column 31"},
      {R"({"type":"turn_end","conversation":"x","usage":[1,2,3,4,5,"m",true,8]})",
       "invalid length 8, expected 7 elements in sequence at line 1 column 69"},
      {R"({"type":"ready","version":"1","models":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 55"},
      {R"({"type":"ready","version":"1","models":["a"]})",
       "invalid type: string \"a\", expected struct AgentModelInfo at line 1 column 45"},
      {R"({"type":"plan","conversation":"x","items":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 46"},
      {R"(["text"])", "invalid length 0, expected struct variant FromAgent::Text with 2 elements at line 1 column 8"},
      {R"(["error"])", "invalid length 1, expected struct variant FromAgent::Error with 3 elements at line 1 column 9"},
      {R"(["ready"])", "invalid length 0, expected struct variant FromAgent::Ready with 3 elements at line 1 column 9"},
      {R"(["interrupted","x","y"])", "invalid length 2, expected 1 element in sequence at line 1 column 23"},
      {R"(["port","x",1,true,4])", "invalid length 4, expected 3 elements in sequence at line 1 column 21"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum FromAgent at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum FromAgent at line 1 column 4"},
      {R"({"type":"interrupted","conversation":"x"} x)", "trailing characters at line 1 column 43"},
      {R"({"type":"interrupted","conversation":"x"}{"type":"interrupted","conversation":"x"})",
       "trailing characters at line 1 column 42"},
      {R"({"type":"text","conversation":"x","text":"y")", "EOF while parsing an object at line 1 column 44"},
      {R"({"type":"text",})", "trailing comma at line 1 column 16"},
      {R"({type:"text"})", "key must be a string at line 1 column 2"},
      // A syntax fault anywhere comes before any fault of the fields.
      {R"({"type":"Ready","x":[1,]})", "expected value at line 1 column 24"},
      {deep_129, "recursion limit exceeded at line 1 column 129"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& k : cases) {
    auto read = deserialize_from_agent(k.line);
    ASSERT_FALSE(read.has_value()) << k.line;
    EXPECT_EQ(read.error().joined(), k.error) << k.line;
  }
  // 128 levels are still read: here the ignored fourth element reaches them.
  auto read = deserialize_from_agent(deep_128);
  EXPECT_FALSE(read.has_value());
  EXPECT_EQ(read.error().joined(), "invalid length 3, expected 2 elements in sequence at line 1 column 271");
}

}  // namespace
}  // namespace vemor::agent
