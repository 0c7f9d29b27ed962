#include "platform/json.h"

#include <gtest/gtest.h>

namespace vemor::json {
namespace {

// The shapes of the Server's state records, so that the rules are pinned here
// on the same kinds of fields the files hold.
struct AuthorizedClient {
  std::string fingerprint;
  std::string name;
  std::uint64_t paired_unix = 0;
  std::optional<std::uint64_t> last_connected_unix;
  std::string push_token;
  std::uint32_t push_platform = 0;
};
constexpr auto json_record(AuthorizedClient*) {
  return record("AuthorizedClient", required("fingerprint", &AuthorizedClient::fingerprint),
                required("name", &AuthorizedClient::name), required("paired_unix", &AuthorizedClient::paired_unix),
                optional("last_connected_unix", &AuthorizedClient::last_connected_unix),
                defaulted("push_token", &AuthorizedClient::push_token),
                defaulted("push_platform", &AuthorizedClient::push_platform));
}
struct ClientsFile {
  std::vector<AuthorizedClient> clients;
};
constexpr auto json_record(ClientsFile*) { return record("ClientsFile", required("clients", &ClientsFile::clients)); }

struct PairingOffer {
  std::vector<std::uint8_t> token;
  std::uint64_t expires_unix = 0;
  std::string code;
};
constexpr auto json_record(PairingOffer*) {
  return record("PairingOffer", required("token", &PairingOffer::token),
                required("expires_unix", &PairingOffer::expires_unix), required("code", &PairingOffer::code));
}

struct PortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
};
constexpr auto json_record(PortRange*) {
  return record("PortRange", required("from", &PortRange::from), required("to", &PortRange::to));
}
struct PreviewTarget {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> extra_ports;
};
constexpr auto json_record(PreviewTarget*) {
  return record("PreviewTarget", required("name", &PreviewTarget::name), required("port", &PreviewTarget::port),
                defaulted("extra_ports", &PreviewTarget::extra_ports));
}
struct Choice {
  std::string agent;
  std::optional<std::string> gemini_api_key;
};
constexpr auto json_record(Choice*) {
  return record("Choice", defaulted("agent", &Choice::agent), defaulted("gemini_api_key", &Choice::gemini_api_key));
}
struct Nastaveni {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> service_address, service_fingerprint, pairing_address;
  std::optional<std::vector<std::string>> excluded_paths, document_extensions;
  std::optional<std::uint64_t> prefetch_limit_b, document_limit_b;
  std::optional<std::vector<PortRange>> allowed_ports;
  std::optional<std::vector<PreviewTarget>> preview_targets;
  std::optional<std::vector<std::string>> agent_command;
  std::optional<std::string> agent, log_level;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint64_t> scan_interval_s;
  std::optional<bool> no_approvals, watchdog;
  std::optional<std::uint32_t> watchdog_max_runs;
};
constexpr auto json_record(Nastaveni*) {
  using N = Nastaveni;
  return record("Nastaveni", defaulted("working_dir", &N::working_dir),
                defaulted("service_address", &N::service_address),
                defaulted("service_fingerprint", &N::service_fingerprint),
                defaulted("pairing_address", &N::pairing_address), defaulted("excluded_paths", &N::excluded_paths),
                defaulted("document_extensions", &N::document_extensions),
                defaulted("prefetch_limit_b", &N::prefetch_limit_b),
                defaulted("document_limit_b", &N::document_limit_b), defaulted("allowed_ports", &N::allowed_ports),
                defaulted("preview_targets", &N::preview_targets), defaulted("agent_command", &N::agent_command),
                defaulted("agent", &N::agent), defaulted("log_level", &N::log_level),
                defaulted("listen_port", &N::listen_port), defaulted("scan_interval_s", &N::scan_interval_s),
                defaulted("no_approvals", &N::no_approvals), defaulted("watchdog", &N::watchdog),
                defaulted("watchdog_max_runs", &N::watchdog_max_runs));
}

// The outcome of reading, as text: "" on success, else the error.
template <class T>
std::string outcome(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? "" : r.error().message();
}

std::string read_as(std::string_view record_name, std::string_view text) {
  if (record_name == "ClientsFile") return outcome<ClientsFile>(text);
  if (record_name == "AuthorizedClient") return outcome<AuthorizedClient>(text);
  if (record_name == "PairingOffer") return outcome<PairingOffer>(text);
  if (record_name == "PortRange") return outcome<PortRange>(text);
  if (record_name == "PreviewTarget") return outcome<PreviewTarget>(text);
  if (record_name == "Choice") return outcome<Choice>(text);
  if (record_name == "Nastaveni") return outcome<Nastaveni>(text);
  return "no such record";
}

struct Case {
  std::string_view record_name;
  std::string_view text;
  std::string_view error;  // empty: reads
};

// Every expected text here was produced by a second, independent JSON
// reader of the same records and rules, with two exceptions: that one writes
// whole floats without the ".0", and rounds 123456789012345678901234 to a
// neighbouring double where this reader takes the nearest.
const Case kCases[] = {
    {"ClientsFile", "{\"clients\":[]}", ""},
    {"ClientsFile", "[[]]", ""},
    {"ClientsFile", "[]", "invalid length 0, expected struct ClientsFile with 1 element at line 1 column 2"},
    {"ClientsFile", "{}", "missing field `clients` at line 1 column 2"},
    {"ClientsFile", "", "EOF while parsing a value at line 1 column 0"},
    {"ClientsFile", "   ", "EOF while parsing a value at line 1 column 3"},
    {"ClientsFile", "{\"clients\":[]} x", "trailing characters at line 1 column 16"},
    {"ClientsFile", "{\"clients\":[]}\n\n  \t", ""},
    {"ClientsFile", "{\"clients\":[],}", "trailing comma at line 1 column 15"},
    {"ClientsFile", "{\"clients\":[,]}", "expected value at line 1 column 13"},
    {"ClientsFile", "{\"clients\":[{\"fingerprint\":\"a\",\"name\":\"b\",\"paired_unix\":1},]}", "trailing comma at line 1 column 60"},
    {"ClientsFile", "{\"clients\":{}}", "invalid type: map, expected a sequence at line 1 column 11"},
    {"ClientsFile", "{\"clients\" []}", "expected `:` at line 1 column 12"},
    {"ClientsFile", "{\"clients\":[]", "EOF while parsing an object at line 1 column 13"},
    {"ClientsFile", "{\"clients\":[] \"x\":1}", "expected `,` or `}` at line 1 column 15"},
    {"ClientsFile", "{clients:[]}", "key must be a string at line 1 column 2"},
    {"ClientsFile", "{\"clients\":[{\"fingerprint\":\"a\",\"name\":\"b\"}]}", "missing field `paired_unix` at line 1 column 42"},
    {"ClientsFile", "{\n  \"clients\": [\n    {\n      \"fingerprint\": \"a\",\n      \"name\": 5\n    }\n  ]\n}", "invalid type: integer `5`, expected a string at line 5 column 15"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1}", ""},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"push_token\":null}", "invalid type: null, expected a string at line 1 column 63"},
    {"AuthorizedClient", "[\"f\",\"n\",1]", "invalid length 3, expected struct AuthorizedClient with 6 elements at line 1 column 11"},
    {"AuthorizedClient", "[\"f\",\"n\",1,null]", ""},
    {"AuthorizedClient", "[\"f\",\"n\",1,null,\"t\",2,3]", "trailing characters at line 1 column 23"},
    {"AuthorizedClient", "[\"f\",\"n\",1,null,\"t\",2,]", "trailing comma at line 1 column 23"},
    {"AuthorizedClient", "[\"f\",\"n\",1,null,]", "trailing comma at line 1 column 17"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\"}", "missing field `name` at line 1 column 19"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"fingerprint\":\"g\"}", "duplicate field `fingerprint` at line 1 column 32"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\", \"fingerprint\" : \"g\"}", "duplicate field `fingerprint` at line 1 column 34"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 46"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":18446744073709551615}", ""},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":18446744073709551616}", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 64"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"push_platform\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 72"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"last_connected_unix\":\"x\"}", "invalid type: string \"x\", expected u64 at line 1 column 71"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":{\"a\":[1,2,{\"b\":null}],\"c\":\"\\u00e9\"}}", ""},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":[1,]}", "expected value at line 1 column 58"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":{\"a\":1,}}", "key must be a string at line 1 column 62"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":[1 2]}", "expected `,` or `]` at line 1 column 58"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":tru}", "expected ident at line 1 column 58"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":[[[[", "EOF while parsing a list at line 1 column 58"},
    {"AuthorizedClient", "{\"fingerprint\":\"f\",\"name\":\"n\",\"paired_unix\":1,\"extra\":{\"a\" 1}}", "expected `:` at line 1 column 60"},
    {"AuthorizedClient", "{\"fingerprint\":true}", "invalid type: boolean `true`, expected a string at line 1 column 19"},
    {"AuthorizedClient", "{\"fingerprint\":false}", "invalid type: boolean `false`, expected a string at line 1 column 20"},
    {"AuthorizedClient", "{\"fingerprint\":[1]}", "invalid type: sequence, expected a string at line 1 column 15"},
    {"AuthorizedClient", "{\"fingerprint\":{}}", "invalid type: map, expected a string at line 1 column 15"},
    {"AuthorizedClient", "{\"fingerprint\":1.5e3}", "invalid type: floating point `1500.0`, expected a string at line 1 column 20"},
    {"AuthorizedClient", "{\"fingerprint\":-7}", "invalid type: integer `-7`, expected a string at line 1 column 17"},
    {"AuthorizedClient", "{\"fingerprint\":\"a\\\"b\\n\\u0001\\u007f\"}", "missing field `name` at line 1 column 36"},
    {"AuthorizedClient", "{\"fingerprint\":\"a\\qb\"}", "invalid escape at line 1 column 19"},
    {"AuthorizedClient", "{\"fingerprint\":\"a\x01""b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {"AuthorizedClient", "{\"fingerprint\":\"ab", "EOF while parsing a string at line 1 column 18"},
    {"AuthorizedClient", "{\"fingerprint\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 23"},
    {"AuthorizedClient", "{\"fingerprint\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 22"},
    {"AuthorizedClient", "{\"fingerprint\":\"\\ud83d\\ude00\",\"name\":\"\\u017e\",\"paired_unix\":0}", ""},
    {"AuthorizedClient", "{\"fingerprint\":\"\\u12\"}", "invalid escape at line 1 column 21"},
    {"AuthorizedClient", "{\"fingerprint\":\"\\u12zz\"}", "invalid escape at line 1 column 21"},
    {"AuthorizedClient", "null", "invalid type: null, expected struct AuthorizedClient at line 1 column 4"},
    {"AuthorizedClient", "\"x\"", "invalid type: string \"x\", expected struct AuthorizedClient at line 1 column 3"},
    {"AuthorizedClient", "7", "invalid type: integer `7`, expected struct AuthorizedClient at line 1 column 1"},
    {"AuthorizedClient", "nul", "EOF while parsing a value at line 1 column 3"},
    {"AuthorizedClient", "@", "expected value at line 1 column 1"},
    {"PairingOffer", "{\"token\":[1,2,256],\"expires_unix\":0,\"code\":\"c\"}", "invalid value: integer `256`, expected u8 at line 1 column 17"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":1.5,\"code\":\"c\"}", "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-1,\"code\":\"c\"}", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-0,\"code\":\"c\"}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 32"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":1e400,\"code\":\"c\"}", "number out of range at line 1 column 35"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":1.,\"code\":\"c\"}", "invalid number at line 1 column 33"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":1e,\"code\":\"c\"}", "invalid number at line 1 column 33"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":01,\"code\":\"c\"}", "invalid number at line 1 column 32"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-,\"code\":\"c\"}", "invalid number at line 1 column 32"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-9223372036854775808,\"code\":\"c\"}", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 50"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-9223372036854775809,\"code\":\"c\"}", "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 50"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":-18446744073709551616,\"code\":\"c\"}", "invalid type: floating point `-18446744073709552000.0`, expected u64 at line 1 column 51"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":123456789012345678901234,\"code\":\"c\"}", "invalid type: floating point `123456789012345690000000.0`, expected u64 at line 1 column 54"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":0.1e-400,\"code\":\"c\"}", "invalid type: floating point `0.0`, expected u64 at line 1 column 38"},
    {"PairingOffer", "{\"token\":[1,2],\"expires_unix\":5,\"code\":\"c\"}", ""},
    {"PairingOffer", "{\"token\":\"ab\",\"expires_unix\":5,\"code\":\"c\"}", "invalid type: string \"ab\", expected a sequence at line 1 column 13"},
    {"PairingOffer", "[\"x\"]", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
    {"PairingOffer", "[[],5]", "invalid length 2, expected struct PairingOffer with 3 elements at line 1 column 6"},
    {"PairingOffer", "[[1],5,\"c\"]", ""},
    {"PortRange", "{\"from\":3000,\"to\":3999,\"x\":1}", ""},
    // A skipped value is only checked for its form: a number too large for a
    // double is still a number, as in any other JSON document.
    {"PortRange", "{\"from\":3000,\"to\":3999,\"x\":1e400}", ""},
    {"PortRange", "{\"from\":3000,\"x\":[-1e999,{\"y\":179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000}],\"to\":1}", ""},
    {"PortRange", "{\"from\":3000,\"to\":3999,\"x\":1e}", "invalid number at line 1 column 30"},
    {"PortRange", "{\"from\":3000,\"from\":3001,\"to\":1}", "duplicate field `from` at line 1 column 19"},
    {"PortRange", "{\"from\":70000,\"to\":1}", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
    {"PortRange", "{\"from\":65535,\"to\":0}", ""},
    {"PortRange", "{\"FROM\":1,\"to\":2}", "missing field `from` at line 1 column 17"},
    {"PreviewTarget", "{\"name\":\"web\",\"port\":5173}", ""},
    {"PreviewTarget", "[\"web\",5173]", ""},
    {"PreviewTarget", "[\"web\"]", "invalid length 1, expected struct PreviewTarget with 3 elements at line 1 column 7"},
    {"PreviewTarget", "{\"name\":\"web\",\"port\":5173,\"extra_ports\":null}", "invalid type: null, expected a sequence at line 1 column 44"},
    {"Choice", "{}", ""},
    {"Choice", "[]", ""},
    {"Choice", "null", "invalid type: null, expected struct Choice at line 1 column 4"},
    {"Choice", "{\"agent\":null}", "invalid type: null, expected a string at line 1 column 13"},
    {"Choice", "{\"gemini_api_key\":null}", ""},
    {"Choice", "[\"codex\",null]", ""},
    {"Choice", "[\"codex\",\"k\",\"z\"]", "trailing characters at line 1 column 14"},
    {"Nastaveni", "{}", ""},
    {"Nastaveni", "[]", ""},
    {"Nastaveni", "{\"listen_port\":70000}", "invalid value: integer `70000`, expected u16 at line 1 column 20"},
    {"Nastaveni", "{\"listen_port\":1,\"listen_port\":2}", "duplicate field `listen_port` at line 1 column 30"},
    {"Nastaveni", "{\"log_levle\":\"debug\"}", ""},
    {"Nastaveni", "{\"working_dir\":null}", ""},
    {"Nastaveni", "{\"working_dir\":5}", "invalid type: integer `5`, expected path string at line 1 column 16"},
    {"Nastaveni", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]", "trailing characters at line 1 column 92"},
    {"Nastaveni", "[null,null,null,null,null,null,null,null,null,null,null,null,null,7000]", ""},
    {"Nastaveni", "\"x\"", "invalid type: string \"x\", expected struct Nastaveni at line 1 column 3"},
    {"Nastaveni", "{\"no_approvals\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
    {"Nastaveni", "{\"allowed_ports\":[{\"from\":1}]}", "missing field `to` at line 1 column 28"},
    {"Nastaveni", "{\"excluded_paths\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 20"},
    {"Nastaveni", "not json", "expected ident at line 1 column 2"},
};

TEST(JsonReader, ErrorTextsAndPositions) {
  for (const auto& c : kCases) {
    EXPECT_EQ(read_as(c.record_name, c.text), c.error) << c.record_name << " " << c.text;
  }
}

TEST(JsonReader, DefaultsAndNullRules) {
  auto client = from_text<AuthorizedClient>(R"({"fingerprint":"f","name":"n","paired_unix":1})").value();
  EXPECT_EQ(client.last_connected_unix, std::nullopt);
  EXPECT_EQ(client.push_token, "");
  EXPECT_EQ(client.push_platform, 0u);

  auto full = from_text<AuthorizedClient>(R"(["f","n",7,9,"tok",2])").value();
  EXPECT_EQ(full.paired_unix, 7u);
  EXPECT_EQ(full.last_connected_unix, 9u);
  EXPECT_EQ(full.push_token, "tok");
  EXPECT_EQ(full.push_platform, 2u);

  auto choice = from_text<Choice>(R"({"agent":"gemini","gemini_api_key":null})").value();
  EXPECT_EQ(choice.agent, "gemini");
  EXPECT_EQ(choice.gemini_api_key, std::nullopt);

  auto target = from_text<PreviewTarget>(R"({"name":"web","port":5173})").value();
  EXPECT_TRUE(target.extra_ports.empty());

  // Escapes are resolved in keys and values; an unknown key is skipped whole.
  auto range = from_text<PortRange>(R"({"\u0066rom":3000,"x":{"y":[1,{"z":"\"}"}]},"to":3999})").value();
  EXPECT_EQ(range.from, 3000);
  EXPECT_EQ(range.to, 3999);

  auto surrogate = from_text<AuthorizedClient>(R"({"fingerprint":"\ud83d\ude00","name":"\u017e","paired_unix":0})").value();
  EXPECT_EQ(surrogate.fingerprint, "\U0001F600");
  EXPECT_EQ(surrogate.name, "\u017e");

  auto config = from_text<Nastaveni>(R"({"listen_port":8000,"allowed_ports":[],"working_dir":"a/b"})").value();
  EXPECT_EQ(config.listen_port, 8000);
  ASSERT_TRUE(config.allowed_ports);
  EXPECT_TRUE(config.allowed_ports->empty());
  EXPECT_EQ(config.working_dir, std::filesystem::path("a/b"));
  EXPECT_FALSE(config.preview_targets);
}

TEST(JsonReader, IntegerWidths) {
  struct Width {
    std::string_view text;
    std::string_view error;
  };
  const Width cases[] = {
      {"[[0,255],0,\"\"]", ""},
      {"[[255,256],0,\"\"]", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"[[],18446744073709551615,\"\"]", ""},
      {"[[],1e2,\"\"]", "invalid type: floating point `100.0`, expected u64 at line 1 column 7"},
      {"[[],-5,\"\"]", "invalid value: integer `-5`, expected u64 at line 1 column 6"},
      {"[[-1],0,\"\"]", "invalid value: integer `-1`, expected u8 at line 1 column 4"},
  };
  for (const auto& w : cases) EXPECT_EQ(outcome<PairingOffer>(w.text), w.error) << w.text;
}

// The pretty style is what the state files hold byte for byte.
TEST(JsonWriter, PrettyStyle) {
  ClientsFile empty;
  EXPECT_EQ(to_pretty(empty).value(), "{\n  \"clients\": []\n}");

  ClientsFile one{{{"ab", "Telefon \"x\"\n\u017e/", 5, std::nullopt, "", 0}}};
  EXPECT_EQ(to_pretty(one).value(),
            "{\n"
            "  \"clients\": [\n"
            "    {\n"
            "      \"fingerprint\": \"ab\",\n"
            "      \"name\": \"Telefon \\\"x\\\"\\n\u017e/\",\n"
            "      \"paired_unix\": 5,\n"
            "      \"last_connected_unix\": null,\n"
            "      \"push_token\": \"\",\n"
            "      \"push_platform\": 0\n"
            "    }\n"
            "  ]\n"
            "}");

  PairingOffer offer{{1, 2}, 0, "vmpair:1:x"};
  EXPECT_EQ(to_pretty(offer).value(),
            "{\n  \"token\": [\n    1,\n    2\n  ],\n  \"expires_unix\": 0,\n  \"code\": \"vmpair:1:x\"\n}");

  // Control characters: the short escapes where JSON has them, else \u00xx
  // in lower case.
  PortRange range{1, 65535};
  EXPECT_EQ(to_compact(range).value(), R"({"from":1,"to":65535})");
  Choice choice{std::string("\b\f\r\t\x01\x1f"), std::nullopt};
  EXPECT_EQ(to_pretty(choice).value(), "{\n  \"agent\": \"\\b\\f\\r\\t\\u0001\\u001f\",\n  \"gemini_api_key\": null\n}");

  // A value the writer refuses is an error, never a half-written text.
  Choice bad{std::string("\xff"), std::nullopt};
  EXPECT_FALSE(to_pretty(bad).has_value());
}

struct AgentSetup {
  std::optional<std::string> node;
  std::string kind;
};
constexpr auto json_record(AgentSetup*) {
  return record("AgentSetup", optional("node", &AgentSetup::node).omit_when_absent(), required("kind", &AgentSetup::kind));
}

// A record may leave an absent optional out instead of writing null.
TEST(JsonWriter, OmittedAbsentOptional) {
  EXPECT_EQ(to_compact(AgentSetup{std::nullopt, "k"}).value(), R"({"kind":"k"})");
  EXPECT_EQ(to_compact(AgentSetup{"/usr/bin", "k"}).value(), R"({"node":"/usr/bin","kind":"k"})");
}

TEST(JsonWriter, RoundTrip) {
  ClientsFile file{{{"a", "b", 1, 2, "t", 3}, {"c", "d", 4, std::nullopt, "", 0}}};
  auto text = to_pretty(file).value();
  auto back = from_text<ClientsFile>(text).value();
  ASSERT_EQ(back.clients.size(), 2u);
  EXPECT_EQ(back.clients[0].last_connected_unix, 2u);
  EXPECT_EQ(back.clients[1].last_connected_unix, std::nullopt);
  EXPECT_EQ(to_pretty(back).value(), text);
}

}  // namespace
}  // namespace vemor::json

namespace vemor::json {
namespace {

// 128 levels of arrays and objects read; the 129th opening bracket fails
// where it stands, whether the value is read into a record or skipped.
TEST(JsonReader, NestingLimit) {
  auto nested = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 ? "{\"k\":" : "[";
      close.insert(0, i % 2 ? "}" : "]");
    }
    return open + close;
  };
  // Skipped as the value of an unknown key: the record's object is level 1.
  auto skipped = [&](std::size_t depth) { return from_text<Choice>("{\"x\":" + nested(depth - 1) + "}"); };
  EXPECT_TRUE(skipped(128).has_value());
  auto deep = skipped(129);
  ASSERT_FALSE(deep.has_value());
  // Level 129 is the 128th bracket of the nested value, after `{"x":` and
  // 64 `[` and 63 `{"k":`.
  EXPECT_EQ(deep.error().message(), fmt::format("recursion limit exceeded at line 1 column {}", 5 + 64 + 63 * 5 + 1));

  // Read into typed lists: a list of lists of ... of strings.
  EXPECT_TRUE((from_text<std::vector<std::vector<std::string>>>("[[\"a\"]]").has_value()));
  std::string list_128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(from_text<Choice>("{\"x\":" + list_128.substr(1, 254) + "}").has_value());
  std::string huge(100000, '[');
  auto refused = from_text<Choice>("{\"x\":" + huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 133");
}

// Strings are scanned many bytes at a time: whatever stands at any place of
// a long run (an escape, a quote, a control character, a multi-byte
// character, the end), it is found there, read into a value or skipped.
TEST(JsonReader, StringsOfEveryLengthWithSomethingAtEveryPlace) {
  const std::pair<std::string, std::string> specials[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u0159", "ř"}, {"ž", "ž"}, {"\x7f", "\x7f"}, {" ", " "}};
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& [written, meant] : specials) {
        std::string text = std::string(at, 'a') + written + std::string(length - at, 'b');
        std::string value = std::string(at, 'a') + meant + std::string(length - at, 'b');
        auto read = from_text<Choice>("{\"agent\":\"" + text + "\",\"x\":[\"" + text + "\"]}");
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message();
        EXPECT_EQ(read->agent, value) << text;
      }
      // A control character is refused where it stands; a string cut
      // short fails at its end.
      std::string raw = std::string(at, 'a') + '\t' + std::string(length - at, 'b');
      auto refused = from_text<Choice>("{\"x\":\"" + raw + "\"}");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(),
                fmt::format("control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}",
                            7 + at));
      auto cut = from_text<Choice>("{\"agent\":\"" + std::string(length, 'c'));
      ASSERT_FALSE(cut.has_value());
      EXPECT_EQ(cut.error().message(), fmt::format("EOF while parsing a string at line 1 column {}", 10 + length));
    }
  }
}

// Every prefix and every one-byte change of a document either reads or fails
// with a positioned message; the reader never runs past the text.
TEST(JsonReader, DamagedDocumentsFailCleanly) {
  const std::string doc =
      R"({"working_dir":"a\"b","allowed_ports":[{"from":1,"to":2}],"preview_targets":[["w",3000,[3001]]],)"
      R"("listen_port":-0.5e-3,"x":[null,true,false,{"k":"\ud83d\ude00"}],"agent_command":["node"]})";
  for (size_t n = 0; n <= doc.size(); ++n) {
    auto r = from_text<Nastaveni>(std::string_view(doc).substr(0, n));
    if (!r) {
      EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos);
    }
  }
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', 'n', ' ', '\x01'};
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char c : replacements) {
      std::string bad = doc;
      bad[i] = c;
      auto r = from_text<Nastaveni>(bad);
      if (!r) {
        EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace vemor::json

namespace vemor::json {
namespace {

// A record holding a tagged union and a named enumeration, as the schedule
// records do, and a union of requests around it.
struct Every {
  std::uint32_t minutes = 0;
  bool operator==(const Every&) const = default;
};
constexpr auto json_record(Every*) { return record("Every", required("minutes", &Every::minutes)); }
struct Daily {
  std::uint16_t minute_of_day = 0;
  std::vector<std::uint8_t> days;
  bool operator==(const Daily&) const = default;
};
constexpr auto json_record(Daily*) {
  return record("Daily", required("minuteOfDay", &Daily::minute_of_day), required("days", &Daily::days));
}
using Timing = std::variant<Every, Daily>;
constexpr auto json_union(Timing*) { return tagged("type", "internally tagged enum Timing", "every", "daily"); }

enum class Kind { agent, command };
constexpr auto json_enum(Kind*) { return names("agent", "command"); }

struct Job {
  std::string name;
  Kind kind = Kind::agent;
  Timing when;
  std::int32_t offset = 0;
  std::string note;
  bool operator==(const Job&) const = default;
};
constexpr auto json_record(Job*) {
  return record("Job", required("name", &Job::name), required("kind", &Job::kind), required("when", &Job::when),
                defaulted("offset", &Job::offset), defaulted("note", &Job::note).omit_when_empty());
}

struct List {
  bool operator==(const List&) const = default;
};
struct Save {
  Job item;
  bool operator==(const Save&) const = default;
};
constexpr auto json_record(Save*) { return record("Save", required("item", &Save::item)); }
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
constexpr auto json_record(Remove*) { return record("Remove", required("id", &Remove::id)); }
using Op = std::variant<List, Save, Remove>;
constexpr auto json_union(Op*) { return tagged("op", "internally tagged enum Op", "list", "save", "remove"); }

TEST(JsonTagged, ReadsAndWritesUnionsAndEnums) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  const Case jobs[] = {
      {R"({"name":"a","kind":"agent","when":{"minutes":5,"type":"every"}})", ""},
      {R"({"when":{"type":"daily","days":[],"minuteOfDay":1500},"kind":"command","name":"a","offset":-90})", ""},
      {R"({"name":"a","kind":"agentx","when":{"type":"every","minutes":5}})",
       "unknown variant `agentx`, expected `agent` or `command` at line 1 column 27"},
      {R"({"name":"a","kind":5,"when":{"type":"every","minutes":5}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 20"},
      {R"({"name":"a","kind":"agent","when":{"type":"weekly","minutes":5}})",
       "unknown variant `weekly`, expected `every` or `daily` at line 1 column 50"},
      {R"({"name":"a","kind":"agent","when":{"minutes":5}})", "missing field `type` at line 1 column 47"},
      {R"({"name":"a","kind":"agent","when":{"type":"every"}})", "missing field `minutes` at line 1 column 50"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","type":"daily"}})",
       "duplicate field `type` at line 1 column 56"},
      {R"({"name":"a","kind":"agent","when":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 43"},
      {R"({"name":"a","kind":"agent","when":[]})",
       "invalid type: sequence, expected internally tagged enum Timing at line 1 column 34"},
      {R"({"name":"a","kind":"agent","when":{"type":"daily","minuteOfDay":70000,"days":[]}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 80"},
      {R"({"name":"a","kind":"agent","when":{"type":"daily","minuteOfDay":1,"days":[256]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 79"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":2147483647})", ""},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":-2147483648})", ""},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 82"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 83"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":1.5})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 75"},
      {R"({"name":"a","kind":"agent","when":{"type":"every","minutes":5},"offset":"1"})",
       "invalid type: string \"1\", expected i32 at line 1 column 75"},
      {R"({"name":"a","when":{"type":"every","minutes":5}})", "missing field `kind` at line 1 column 48"},
  };
  for (const auto& c : jobs) EXPECT_EQ(outcome<Job>(c.text), c.error) << c.text;

  // The tag may come last; keys the alternative does not know are skipped.
  const Case ops[] = {
      {R"({"op":"list","x":[1,{"y":2}]})", ""},
      {R"({"item":{"name":"a","kind":"agent","when":{"type":"every","minutes":5}},"op":"save"})", ""},
      {R"({"op":"run","id":"x"})", "unknown variant `run`, expected one of `list`, `save`, `remove` at line 1 column 11"},
      {R"({"id":"x"})", "missing field `op` at line 1 column 10"},
      {R"({"op":"remove"})", "missing field `id` at line 1 column 15"},
      // Faults inside the alternative are placed after the outer object.
      {R"({"op":"save","item":{"name":"a","kind":"agent","when":{"type":"x"}},"z":1})",
       "unknown variant `x`, expected `every` or `daily` at line 1 column 74"},
      {"{\"op\":\"list\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"op\":\"list\"} x", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\"list\"]", "invalid type: sequence, expected internally tagged enum Op at line 1 column 0"},
  };
  for (const auto& c : ops) EXPECT_EQ(outcome<Op>(c.text), c.error) << c.text;

  auto save = from_text<Op>(ops[1].text).value();
  ASSERT_TRUE(std::holds_alternative<Save>(save));
  EXPECT_EQ(std::get<Save>(save).item, (Job{"a", Kind::agent, Every{5}, 0, ""}));

  // The tag is written first, then the alternative's fields in their order;
  // an empty note is left out.
  Job daily{"a", Kind::command, Daily{480, {0, 6}}, -90, ""};
  auto back = from_text<Job>(R"({"when":{"days":[0,6],"minuteOfDay":480,"type":"daily"},"kind":"command","name":"a","offset":-90})");
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(*back, daily);
  EXPECT_EQ(to_compact(daily).value(),
            R"({"name":"a","kind":"command","when":{"type":"daily","minuteOfDay":480,"days":[0,6]},"offset":-90})");
  daily.note = "n";
  EXPECT_EQ(to_compact(daily).value(),
            R"({"name":"a","kind":"command","when":{"type":"daily","minuteOfDay":480,"days":[0,6]},"offset":-90,"note":"n"})");
  EXPECT_EQ(to_compact(Op{List{}}).value(), R"({"op":"list"})");
  EXPECT_EQ(to_compact(Op{Remove{"7"}}).value(), R"({"op":"remove","id":"7"})");
}

}  // namespace
}  // namespace vemor::json
