#include "kernel/src/messages/documents.h"

#include <gtest/gtest.h>

#include "kernel/src/frame.h"
#include "platform/text.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;

Hash hash(std::uint8_t fill) { return filled<Hash>(fill); }

Result<DocumentsMessage> round_trip(const DocumentsMessage& message) {
  auto parsed = **frame::parse(encode_documents(message));
  return decode_documents(parsed.frame.type, parsed.frame.body);
}

TEST(DocumentsMessages, EveryMessageRoundTrips) {
  DocumentsMessage messages[] = {
      MirrorHello{hash(1), true},
      MirrorHello{hash(1), false},
      MirrorUpToDate{},
      NodeRequest{"docs/a"},
      Node{"docs", {Item{"a.md", ItemKind::File, hash(2), 10, false, true},
                    Item{"sub", ItemKind::Directory, hash(3), 0, true, false}}},
      Node{"", {}},
      DocRequest{"a.md", hash(4), 65536},
      DocChunk{65536, Bytes(100, 0xab)},
      DocEnd{hash(5), 123},
      MirrorAck{hash(6)},
      MirrorChanged{hash(7)},
      DocWrite{"n.md", hash(0), 7},
      DocWriteChunk{to_bytes("obsah"), false},
      DocWriteChunk{{}, true},
      DocMkdir{"nová"},
      DocRmdir{"stará", true},
      DocRmdir{"stará", false},
      DocMove{"a", "b"},
      DocDelete{"x.md", hash(8)},
      DocError{40, "nejde"},
      DocWriteResult{20, "a.md se mezitím na Serveru změnil", hash(9)},
  };
  for (const auto& message : messages) {
    auto decoded = round_trip(message);
    ASSERT_TRUE(decoded) << describe(message) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, message) << describe(message);
  }
}

TEST(DocumentsMessages, OptionalFlagsAndTypeCodes) {
  auto frame_of = [](const DocumentsMessage& m) { return text::hex(encode_documents(m)); };
  // all_files and everything are written only when true; end always.
  EXPECT_EQ(frame_of(MirrorHello{hash(0), false}), "2401a1015820" + std::string(64, '0'));
  EXPECT_EQ(frame_of(MirrorHello{hash(0), true}), "2601a2015820" + std::string(64, '0') + "02f5");
  EXPECT_EQ(frame_of(DocRmdir{"d", false}), "0410a1016164");
  EXPECT_EQ(frame_of(DocRmdir{"d", true}), "0610a201616402f5");
  EXPECT_EQ(frame_of(DocWriteChunk{{}, false}), "050ba2014002f4");
  EXPECT_EQ(frame_of(MirrorUpToDate{}), "0102a0");
  EXPECT_EQ(frame_of(DocMove{"a", "b"}), "0711a2016161026162");
  // An Item is a six-member array: name, kind, hash, size, two booleans.
  Item item{"n", ItemKind::Directory, hash(1), 5, true, false};
  auto encoded = encode_node_item(item);
  EXPECT_EQ(text::hex(cbor::encode(encoded)), "86616e025820" + text::hex(hash(1)) + "05f5f4");
  EXPECT_EQ(*decode_node_item(encoded), item);
  auto node = encode_documents(Node{"", {item}});
  EXPECT_NE(text::hex(node).find(text::hex(cbor::encode(encoded))), std::string::npos);
}

TEST(DocumentsMessages, DecodingDefaults) {
  struct Case {
    std::uint64_t type;
    Bytes body;
    DocumentsMessage expected;
  } cases[] = {
      {1, body({{1, bytes(32, 1)}}), MirrorHello{hash(1), false}},
      {1, body({{1, bytes(32, 1)}, {2, uint(1)}}), MirrorHello{hash(1), false}},
      {16, body({{1, txt("p")}, {2, txt("true")}}), DocRmdir{"p", false}},
      {11, body({{1, bytes(1)}}), DocWriteChunk{Bytes{7}, false}},
      {5, body({{1, txt("p")}, {2, bytes(32, 2)}}), DocRequest{"p", hash(2), 0}},
      {5, body({{1, txt("p")}, {2, bytes(32, 2)}, {3, sint(-1)}}), DocRequest{"p", hash(2), 0}},
      {10, body({{1, txt("p")}, {2, bytes(32, 2)}, {3, sint(-1)}}), DocWrite{"p", hash(2), 0}},
      {13, body({{1, uint(4294967297)}}), DocError{1, ""}},
      {12, body({{1, uint(0)}, {3, bytes(32, 3)}}), DocWriteResult{0, "", hash(3)}},
      {2, body({{1, uint(1)}}), MirrorUpToDate{}},
      {4, body({{1, txt("")}, {2, array({})}}), Node{"", {}}},
      // Items of four members; members after the sixth are ignored; only true is true.
      {4, body({{1, txt("")}, {2, array({array({txt("a"), uint(1), bytes(32, 1), uint(3)}),
                                          array({txt("b"), uint(2), bytes(32, 1), uint(0), uint(1), boolean(true),
                                                 txt("x")})})}}),
       Node{"", {Item{"a", ItemKind::File, hash(1), 3, false, false},
                 Item{"b", ItemKind::Directory, hash(1), 0, false, true}}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_documents(c.type, c.body);
    ASSERT_TRUE(decoded) << describe(c.expected) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, c.expected) << describe(c.expected);
  }
}

TEST(DocumentsMessages, DecodingErrors) {
  auto node_with = [](cbor::Value item) {
    return body({{1, txt("")}, {2, array({array({txt("ok"), uint(1), bytes(32), uint(1)}), std::move(item)})}});
  };
  struct Case {
    std::uint64_t type;
    Bytes body;
    std::string_view error;
  } cases[] = {
      {0, body({}), "neznámý typ zprávy Dokumentů 0"},
      {18, body({}), "neznámý typ zprávy Dokumentů 18"},
      {18, Bytes{0x01}, "tělo zprávy není mapa"},
      {1, body({}), "chybí bajtový klíč 1"},
      {1, body({{1, bytes(31)}}), "otisk nemá 32 B"},
      {8, body({{1, bytes(33)}}), "otisk nemá 32 B"},
      {3, body({{1, bytes(1)}}), "chybí textový klíč 1"},
      {4, body({{1, txt("")}}), "chybí pole u klíče 2"},
      {5, body({{1, txt("p")}, {2, txt("h")}}), "chybí bajtový klíč 2"},
      {6, body({{1, sint(-1)}, {2, bytes(1)}}), "klíč 1 není kladné celé číslo"},
      {6, body({{1, uint(0)}}), "chybí bajtový klíč 2"},
      {7, body({{1, bytes(32)}}), "chybí celočíselný klíč 2"},
      {7, body({{1, bytes(30)}}), "otisk nemá 32 B"},  // the lowest failing key
      {11, body({}), "chybí bajtový klíč 1"},
      {12, body({{1, uint(0)}}), "chybí bajtový klíč 3"},
      {13, body({{2, txt("x")}}), "chybí celočíselný klíč 1"},
      {17, body({{1, txt("a")}}), "chybí textový klíč 2"},
      {4, node_with(uint(1)), "položka není pole"},
      {4, node_with(array({txt("a"), uint(1), bytes(32)})), "položka má málo prvků"},
      {4, node_with(array({uint(1), uint(1), bytes(32), uint(1)})), "název není text"},
      {4, node_with(array({txt("a"), txt("1"), bytes(32), uint(1)})), "druh není číslo"},
      {4, node_with(array({txt("a"), uint(3), bytes(32), uint(1)})), "neznámý druh položky"},
      {4, node_with(array({txt("a"), sint(-1), bytes(32), uint(1)})), "neznámý druh položky"},
      {4, node_with(array({txt("a"), uint(1), txt("h"), uint(1)})), "otisk nejsou bajty"},
      {4, node_with(array({txt("a"), uint(1), bytes(32), txt("1")})), "velikost není číslo"},
      {4, node_with(array({txt("a"), uint(1), bytes(31), uint(1)})), "otisk nemá 32 B"},
      {4, node_with(array({txt("a"), uint(1), bytes(32), sint(-1)})), "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = decode_documents(c.type, c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().joined(), c.error);
  }
}

TEST(DocumentsMessages, DiagnosticForm) {
  EXPECT_EQ(describe(DocumentsMessage{MirrorUpToDate{}}), "MirrorUpToDate");
  EXPECT_EQ(describe(DocumentsMessage{DocChunk{3, Bytes{1, 2}}}), "DocChunk { offset: 3, data: [1, 2] }");
  EXPECT_EQ(describe(DocumentsMessage{Node{"d", {Item{"a", ItemKind::Directory, hash(0), 0, true, false}}}}),
            "Node { path: \"d\", items: [Item { name: \"a\", kind: Directory, hash: [" +
                std::string("0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0") +
                "], size: 0, not_expanded: true, not_transferred: false }] }");
}

// Type code and body of every message whose bytes the tests above leave open,
// built by hand from the wire tables.
TEST(DocumentsMessages, TypeCodesAndBodiesOnTheWire) {
  auto h = [](const char* fill) {  // a 32-byte hash as CBOR
    std::string out = "5820";
    for (int i = 0; i < 32; ++i) out += fill;
    return out;
  };
  struct Case {
    DocumentsMessage message;
    std::uint64_t type;
    std::string body;
  } cases[] = {
      {NodeRequest{"d"}, 3, "a1016164"},
      {Node{"d", {Item{"a", ItemKind::File, hash(1), 3, false, true}}}, 4,
       "a20161640281" "86616101" + h("01") + "03f4f5"},
      {DocRequest{"a", hash(2), 70000}, 5, "a301616102" + h("02") + "031a00011170"},
      {DocChunk{65536, Bytes{9}}, 6, "a2011a00010000024109"},
      {DocEnd{hash(3), 255}, 7, "a201" + h("03") + "0218ff"},
      {MirrorAck{hash(4)}, 8, "a101" + h("04")},
      {MirrorChanged{hash(5)}, 9, "a101" + h("05")},
      {DocWrite{"a", hash(0), 7}, 10, "a301616102" + h("00") + "0307"},
      {DocWriteChunk{Bytes{1}, true}, 11, "a201410102f5"},
      {DocWriteResult{0, "", hash(0)}, 12, "a301000260" "03" + h("00")},
      {DocError{25, "x"}, 13, "a20118190261" "78"},
      {DocDelete{"a", hash(6)}, 14, "a201616102" + h("06")},
      {DocMkdir{"d"}, 15, "a1016164"},
  };
  for (const auto& c : cases) {
    auto parsed = **frame::parse(encode_documents(c.message));
    EXPECT_EQ(parsed.frame.type, c.type) << describe(c.message);
    EXPECT_EQ(text::hex(parsed.frame.body), c.body) << describe(c.message);
  }
}

}  // namespace
}  // namespace vemor::messages
