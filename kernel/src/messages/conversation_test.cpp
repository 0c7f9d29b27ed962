#include "kernel/src/messages/conversation.h"

#include <gtest/gtest.h>

#include "kernel/src/frame.h"
#include "platform/text.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;

ConversationId conv_id(std::uint8_t fill) { return filled<ConversationId>(fill); }

ConversationSummary summary(std::uint8_t fill) { return {conv_id(fill), "název", 12, 1700000000, "téma", 1700000100}; }

frame::Frame parse_whole(const Bytes& bytes) {
  auto parsed = *frame::parse(bytes);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(parsed->size, bytes.size());
  return parsed->frame;
}

TEST(ConversationMessages, EveryMessageRoundTrips) {
  ConversationMessage messages[] = {
      Attach{conv_id(1), 5, 10},
      Attach{},
      Attached{conv_id(2), 40, true, 31},
      Attached{conv_id(2), 0, false, 0},
      Older{30, 50},
      OlderPage{conv_id(3), {Event{1, TextDelta{"a"}}, Event{2, Unknown{99}}, Event{3, Interrupted{}}}},
      OlderPage{conv_id(3), {}},
      Event{7, ToolStarted{"grep", "-r x"}},
      Prompt{"udělej to", 2, 9, true, "model", "high", conv_id(4)},
      Prompt{"", 0, 0, false, "", "", std::nullopt},
      PromptChunk{9, 1, Bytes{1, 2, 3}, true},
      ApprovalDecision{4, true, true},
      Interrupt{},
      NewConversation{"nové"},
      NewConversation{},
      ListConversations{77},
      ConversationList{77, {summary(1), summary(2)}},
      ConversationList{1, {}},
      CancelQueuedPrompt{9},
      NewContext{},
  };
  for (const auto& message : messages) {
    auto f = parse_whole(encode_conversation(message));
    auto decoded = decode_conversation(f.type, f.body);
    ASSERT_TRUE(decoded) << describe(message) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, message) << describe(message);
  }
  Event event{8, SystemNote{"x"}};
  EXPECT_EQ(encode_event_frame(event), encode_conversation(event));
}

TEST(ConversationMessages, OmittedKeysAndTypeCodes) {
  struct Case {
    ConversationMessage message;
    std::string_view hex;  // the whole frame
  } cases[] = {
      {Interrupt{}, "0107a0"},
      {NewContext{}, "010ca0"},
      {NewConversation{}, "0108a0"},
      {Attach{std::nullopt, 0, 0}, "0301a10200"},
      {Attached{conv_id(0), 3, true, 0}, "1702a3015000000000000000000000000000000000" "0203" "03f5"},
      {Prompt{"p", 0, 0, true, "", "", std::nullopt}, "0a04a4016170020003000401"},
      {OlderPage{conv_id(0), {}}, "150ea2015000000000000000000000000000000000" "0280"},
      {ListConversations{4}, "0309a10104"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::hex(encode_conversation(c.message)), c.hex) << describe(c.message);
}

TEST(ConversationMessages, DecodingDefaultsAndQuirks) {
  struct Case {
    std::uint64_t type;
    Bytes body;
    ConversationMessage expected;
  } cases[] = {
      {1, body({}), Attach{}},
      {1, body({{1, bytes(15)}}), Attach{}},
      {1, body({{1, bytes(16, 1)}, {2, uint(4)}, {3, uint((1ull << 32) + 2)}}), Attach{conv_id(1), 4, 2}},
      {4, body({{1, txt("x")}, {4, uint(7)}}), Prompt{"x", 0, 0, true, "", "", std::nullopt}},
      {4, body({{1, txt("x")}, {4, boolean(true)}}), Prompt{"x"}},
      {4, body({{1, txt("x")}, {4, sint(-1)}, {7, bytes(17)}}), Prompt{"x"}},
      {5, body({{1, uint(1)}, {2, uint(0)}, {3, bytes(0)}}), PromptChunk{1, 0, {}, false}},
      {5, body({{1, uint(1)}, {2, uint(0)}, {3, bytes(0)}, {4, uint(1)}}), PromptChunk{1, 0, {}, false}},
      {6, body({{1, uint(2)}, {2, uint(1)}, {3, boolean(true)}}), ApprovalDecision{2, false, true}},
      {7, body({{1, uint(5)}}), Interrupt{}},
      {13, body({{1, uint(9)}, {2, sint(-1)}}), Older{9, 0}},
      {9, body({{1, uint(4294967297)}}), ListConversations{1}},
      {10, body({{1, uint(1)}, {2, array({})}}), ConversationList{1, {}}},
      // Keys written in descending order read the same.
      {2, body({{4, uint(2)}, {3, boolean(true)}, {2, uint(5)}, {1, bytes(16, 9)}}), Attached{conv_id(9), 5, true, 2}},
      // A summary of four members: no topic, not running.
      {10, body({{1, uint(1)}, {2, array({array({bytes(16, 1), txt("n"), uint(2), uint(3)})})}}),
       ConversationList{1, {ConversationSummary{conv_id(1), "n", 2, 3, "", 0}}}},
      {10, body({{1, uint(1)}, {2, array({array({bytes(16, 1), txt("n"), uint(2), uint(3), uint(4), sint(-5)})})}}),
       ConversationList{1, {ConversationSummary{conv_id(1), "n", 2, 3, "", 0}}}},
      // Members of a page that are not byte strings are skipped.
      {14, body({{1, bytes(16, 2)}, {2, array({uint(1), cbor::Value(encode_event_body(Event{4, TextDelta{"t"}}))})}}),
       OlderPage{conv_id(2), {Event{4, TextDelta{"t"}}}}},
      {14, body({{1, bytes(16, 2)}}), OlderPage{conv_id(2), {}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_conversation(c.type, c.body);
    ASSERT_TRUE(decoded) << describe(c.expected) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, c.expected) << describe(c.expected);
  }
}

TEST(ConversationMessages, DecodingErrors) {
  auto summary_list = [](cbor::Value item) { return body({{1, uint(1)}, {2, array({item})}}); };
  struct Case {
    std::uint64_t type;
    Bytes body;
    std::string_view error;
  } cases[] = {
      {0, body({}), "neznámý typ zprávy Konverzace 0"},
      {15, body({}), "neznámý typ zprávy Konverzace 15"},
      {15, Bytes{0x80}, "tělo zprávy není mapa"},
      {1, Bytes{}, "čtení CBOR: read error at byte 0: unexpected end of input"},
      {2, body({{1, bytes(15)}, {2, uint(1)}}), "id Konverzace nemá 16 B"},
      {2, body({{2, uint(1)}}), "chybí bajtový klíč 1"},
      {2, body({{1, bytes(16)}}), "chybí celočíselný klíč 2"},
      {4, body({{2, uint(1)}}), "chybí textový klíč 1"},
      {5, body({{1, uint(1)}, {3, bytes(1)}}), "chybí celočíselný klíč 2"},
      {5, body({{1, uint(1)}, {2, uint(1)}}), "chybí bajtový klíč 3"},
      {6, body({}), "chybí celočíselný klíč 1"},
      {9, body({{1, sint(-1)}}), "klíč 1 není kladné celé číslo"},
      {11, body({}), "chybí celočíselný klíč 1"},
      {13, body({{1, sint(-1)}}), "klíč 1 není kladné celé číslo"},
      {10, body({{1, uint(1)}}), "chybí pole u klíče 2"},
      {10, body({{1, uint(1)}, {2, uint(3)}}), "chybí pole u klíče 2"},
      {10, summary_list(uint(1)), "souhrn Konverzace není pole"},
      {10, summary_list(array({bytes(16), txt("n"), uint(1)})), "souhrn Konverzace má málo prvků"},
      {10, summary_list(array({txt("i"), txt("n"), uint(1), uint(2)})), "id není bajty"},
      {10, summary_list(array({bytes(16), uint(0), uint(1), uint(2)})), "název není text"},
      {10, summary_list(array({bytes(16), txt("n"), txt("1"), uint(2)})), "seq nebo čas není číslo"},
      {10, summary_list(array({bytes(15), txt("n"), uint(1), uint(2)})), "id Konverzace nemá 16 B"},
      {10, summary_list(array({bytes(16), txt("n"), uint(1), sint(-2)})), "number too small to fit in target type"},
      // The page's events are read before its id.
      {14, body({{2, array({bytes(3, 0x83)})}}), "čtení CBOR: read error at byte 3: unexpected end of input"},
      {14, body({{2, array({})}}), "chybí bajtový klíč 1"},
      {14, body({{1, bytes(16)}, {2, array({cbor::Value(body({{2, uint(1)}}))})}}), "chybí celočíselný klíč 1"},
      {14, body({{1, bytes(16)}, {2, array({cbor::Value(body({{1, uint(1)}, {2, sint(-1)}}))})}}),
       "klíč 2 není kladné celé číslo"},
      {3, body({{1, uint(1)}}), "chybí celočíselný klíč 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_conversation(c.type, c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().joined(), c.error);
  }
}

TEST(ConversationMessages, DiagnosticForm) {
  EXPECT_EQ(describe(ConversationMessage{Event{1, TextDelta{"x"}}}), R"(Event(Event { seq: 1, kind: TextDelta { text: "x" } }))");
  EXPECT_EQ(describe(ConversationMessage{Interrupt{}}), "Interrupt");
  EXPECT_EQ(describe(ConversationMessage{Attach{std::nullopt, 2, 0}}), "Attach { conversation: None, after_seq: 2, tail: 0 }");
  EXPECT_EQ(describe(ConversationMessage{PromptChunk{1, 2, Bytes{3, 4}, true}}),
            "PromptChunk { request_id: 1, order: 2, data: [3, 4], end: true }");
  EXPECT_EQ(describe(summary(1)),
            R"(ConversationSummary { id: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], name: "název", last_seq: 12, updated_unix: 1700000000, topic: "téma", running_since_unix: 1700000100 })");
}

// Type code and body of every message whose bytes the tests above leave open,
// built by hand from the wire tables.
TEST(ConversationMessages, TypeCodesAndBodiesOnTheWire) {
  auto id = [](const char* fill) {  // a Conversation id as CBOR
    std::string out = "50";
    for (int i = 0; i < 16; ++i) out += fill;
    return out;
  };
  struct Case {
    ConversationMessage message;
    std::uint64_t type;
    std::string body;
  } cases[] = {
      {Attach{conv_id(1), 5, 10}, 1, "a301" + id("01") + "0205030a"},
      {Attached{conv_id(2), 40, true, 31}, 2, "a401" + id("02") + "02182803f504181f"},
      {Event{7, TextDelta{"a"}}, 3, "a3010702020a6161"},
      {Prompt{"p", 2, 9, false, "m", "e", conv_id(4)}, 4, "a70161700202030904000561" "6d066165" "07" + id("04")},
      {PromptChunk{9, 1, Bytes{1, 2}, false}, 5, "a40109020103420102" "04f4"},
      {ApprovalDecision{4, false, true}, 6, "a3010402f403f5"},
      {NewConversation{"t"}, 8, "a1016174"},
      {ListConversations{300}, 9, "a10119012c"},
      // A summary is a six-member array, topic and running time written even when empty.
      {ConversationList{77, {ConversationSummary{conv_id(1), "n", 12, 1700000000, "", 0}}}, 10,
       "a201184d0281" "86" + id("01") + "616e0c1a6553f1006000"},
      {CancelQueuedPrompt{300}, 11, "a10119012c"},
      {Older{30, 2000}, 13, "a201181e021907d0"},
      // Each page member is a byte string holding a whole event body.
      {OlderPage{conv_id(3), {Event{1, Interrupted{}}}}, 14, "a201" + id("03") + "028145a2010102" "08"},
  };
  for (const auto& c : cases) {
    auto f = parse_whole(encode_conversation(c.message));
    EXPECT_EQ(f.type, c.type) << describe(c.message);
    EXPECT_EQ(text::hex(f.body), c.body) << describe(c.message);
  }
}

}  // namespace
}  // namespace vemor::messages
