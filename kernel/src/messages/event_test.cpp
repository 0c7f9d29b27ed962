#include "kernel/src/messages/event.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;

AgentEvent fields_of(std::uint64_t code, const Bytes& bytes) {
  auto body = *read_body(bytes);
  return decode_event_fields(code, body);
}

TEST(AgentEvent, EveryKindRoundTrips) {
  AgentEvent kinds[] = {
      PromptAccepted{"ahoj", 7, 2},
      PromptAccepted{"", 0, 0},
      TextDelta{"kus textu"},
      ToolStarted{"bash", "ls -l"},
      ToolFinished{-1, "chyba"},
      ApprovalRequest{3, "smazat soubor", 1700000000},
      ApprovalResolved{3, true},
      TurnFinished{"hotovo", TurnUsage{1, 2, 3, 4, 5, "model", true, 6}, TurnChanges{"a", "b", 1, 2, 3}},
      TurnFinished{"", std::nullopt, std::nullopt},
      Interrupted{},
      PromptDropped{"pozdě"},
      SystemNote{"poznámka"},
      AgentError{500, "přetíženo"},
      ConversationTopic{"téma"},
      ContextReset{},
      ScheduledRun{"noční", "make", 10, 20, -5, true, "výstup"},
      ScheduledRun{"", "", 0, 0, std::nullopt, false, ""},
      Unknown{15},
      Unknown{0},
  };
  std::uint64_t seq = 1;
  for (const auto& kind : kinds) {
    Event event{seq++, kind};
    auto decoded = decode_event_body(encode_event_body(event));
    ASSERT_TRUE(decoded) << describe(event) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, event) << describe(event);
  }
}

TEST(AgentEvent, OmittedFieldsAndExactBytes) {
  struct Case {
    Event event;
    std::string_view hex;
  } cases[] = {
      // {1: 5, 2: 1, 10: "x"}: request id and attachment count 0 are left out.
      {{5, PromptAccepted{"x", 0, 0}}, "a3010502010a6178"},
      // ToolFinished -1 travels as a negative integer.
      {{1, ToolFinished{-1, ""}}, "a4010102040a200b60"},
      // Unknown writes its code alone.
      {{2, Unknown{15}}, "a20102020f"},
      // timed_out false and no exit code: keys 14 and 15 are absent.
      {{1, ScheduledRun{"n", "c", 1, 2, std::nullopt, false, "o"}}, "a70101020e0a616e0b61630c01" "0d02106" "16f"},
      // usage as an 8-member array, changes as a 5-member array.
      {{1, TurnFinished{"", TurnUsage{1, 2, 3, 4, 5, "m", true, 6}, TurnChanges{"a", "b", 1, 2, 3}}},
       "a501010207" "0a60" "0b88010203040561" "6df506" "0c8561616162010203"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::hex(encode_event_body(c.event)), c.hex) << describe(c.event);
}

TEST(AgentEvent, MalformedFieldsTakeDefaults) {
  struct Case {
    std::uint64_t code;
    Bytes body;
    AgentEvent expected;
  } cases[] = {
      {15, body({{10, txt("x")}, {16, uint(1)}}), Unknown{15}},
      {0, body({}), Unknown{0}},
      {2, body({}), TextDelta{""}},
      {2, body({{10, uint(5)}}), TextDelta{""}},
      {1, body({{10, txt("t")}, {11, sint(-1)}, {12, uint((1ull << 32) + 3)}}), PromptAccepted{"t", 0, 3}},
      {4, body({{10, uint(2147483648)}}), ToolFinished{0, ""}},
      {4, body({{10, sint(-2147483648)}}), ToolFinished{INT32_MIN, ""}},
      {6, body({{10, uint(1)}, {11, uint(1)}}), ApprovalResolved{1, false}},
      {14, body({{14, sint(-5)}, {15, uint(1)}}), ScheduledRun{"", "", 0, 0, -5, false, ""}},
      {14, body({{14, uint(3000000000)}, {15, boolean(true)}}), ScheduledRun{"", "", 0, 0, std::nullopt, true, ""}},
      {7, body({{11, array({})}}), TurnFinished{"", TurnUsage{}, std::nullopt}},
      {7, body({{11, cbor::Value(cbor::Map{})}}), TurnFinished{}},
      {7, body({{11, array({sint(-1), txt("x"), uint(3), uint(4), uint(5), uint(6), uint(7), txt("no"), uint(9)})}}),
       TurnFinished{"", TurnUsage{0, 0, 3, 4, 5, "", false, 0}, std::nullopt}},
      {7, body({{12, array({txt("a")})}}), TurnFinished{}},
      {7, body({{12, array({txt("a"), txt("b")})}}), TurnFinished{"", std::nullopt, TurnChanges{"a", "b", 0, 0, 0}}},
      {7, body({{12, array({txt("a"), txt("b"), uint(4294967296), uint(5), sint(-1)})}}),
       TurnFinished{"", std::nullopt, TurnChanges{"a", "b", 0, 5, 0}}},
      {7, body({{12, array({txt("a"), uint(1)})}}), TurnFinished{}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.code, c.body), c.expected) << describe(c.expected);
}

TEST(AgentEvent, BodyNeedsSeqAndKind) {
  struct Case {
    Bytes body;
    std::string_view error;
  } cases[] = {
      {body({{2, uint(2)}}), "chybí celočíselný klíč 1"},
      {body({{1, uint(1)}}), "chybí celočíselný klíč 2"},
      {body({{1, uint(1)}, {2, sint(-2)}}), "klíč 2 není kladné celé číslo"},
      {body({{1, txt("1")}, {2, uint(2)}}), "chybí celočíselný klíč 1"},
      {Bytes{0x80}, "tělo zprávy není mapa"},
  };
  for (const auto& c : cases) {
    auto r = decode_event_body(c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().joined(), c.error);
  }
  EXPECT_EQ(event_code(TextDelta{}), 2u);
  EXPECT_EQ(event_code(ScheduledRun{}), 14u);
  EXPECT_EQ(event_code(Unknown{99}), 99u);
}

TEST(AgentEvent, DiagnosticForm) {
  EXPECT_EQ(describe(Event{3, TextDelta{"a\"b\n"}}), R"(Event { seq: 3, kind: TextDelta { text: "a\"b\n" } })");
  EXPECT_EQ(describe(AgentEvent{SystemNote{std::string("\0\x1b\u0085\\ž\t", 8)}}),
            R"(SystemNote { text: "\0\u{1b}\u{85}\\ž\t" })");
  EXPECT_EQ(describe(AgentEvent{Interrupted{}}), "Interrupted");
  EXPECT_EQ(describe(AgentEvent{Unknown{15}}), "Unknown { kind: 15 }");
  EXPECT_EQ(describe(AgentEvent{TurnFinished{"s", std::nullopt, TurnChanges{"a", "b", 1, 2, 3}}}),
            R"(TurnFinished { summary: "s", usage: None, changes: Some(TurnChanges { before: "a", after: "b", files: 1, added: 2, removed: 3 }) })");
  EXPECT_EQ(describe(AgentEvent{ScheduledRun{"n", "c", 1, 2, -1, true, ""}}),
            R"(ScheduledRun { name: "n", command: "c", started_unix: 1, finished_unix: 2, exit_code: Some(-1), timed_out: true, output: "" })");
}

// Every kind's code and keys, built by hand from the event table.
TEST(AgentEvent, EveryKindOnTheWire) {
  struct Case {
    Event event;
    std::string_view hex;
  } cases[] = {
      {{1, PromptAccepted{"x", 3, 2}}, "a5010102010a61780b030c02"},
      {{2, TextDelta{"t"}}, "a3010202020a6174"},
      {{3, ToolStarted{"n", "d"}}, "a4010302030a616e0b6164"},
      {{4, ToolFinished{2, "o"}}, "a4010402040a020b616f"},
      {{5, ApprovalRequest{7, "d", 1700000000}}, "a5010502050a070b61640c1a6553f100"},
      {{6, ApprovalResolved{7, true}}, "a4010602060a070bf5"},
      {{7, TurnFinished{"s", std::nullopt, std::nullopt}}, "a3010702070a6173"},
      {{8, Interrupted{}}, "a201080208"},
      {{9, PromptDropped{"p"}}, "a3010902090a6170"},
      {{10, SystemNote{"s"}}, "a3010a020a0a6173"},
      {{11, AgentError{500, "e"}}, "a4010b020b0a1901f40b6165"},
      {{12, ConversationTopic{"t"}}, "a3010c020c0a6174"},
      {{13, ContextReset{}}, "a2010d020d"},
      // A negative exit code as a CBOR negative integer, timed_out as true.
      {{14, ScheduledRun{"n", "c", 1, 2, -5, true, "o"}}, "a9010e020e0a616e0b61630c010d020e240ff51061" "6f"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::hex(encode_event_body(c.event)), c.hex) << describe(c.event);
}

}  // namespace
}  // namespace vemor::messages
