#include "kernel/src/messages/preview.h"

#include <gtest/gtest.h>

#include "kernel/src/frame.h"
#include "platform/text.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;

TEST(PreviewMessages, RoundTripsAndBytes) {
  for (const PreviewMessage& message : {PreviewMessage{PreviewOpen{8080}}, PreviewMessage{PreviewOpened{}},
                                        PreviewMessage{PreviewRefused{31, "spojení odmítnuto; znovu"}}}) {
    auto parsed = **frame::parse(encode_preview(message));
    EXPECT_EQ(*decode_preview(parsed.frame.type, parsed.frame.body), message) << describe(message);
  }
  EXPECT_EQ(text::hex(encode_preview(PreviewOpened{})), "0102a0");
  EXPECT_EQ(text::hex(encode_preview(PreviewOpen{8080})), "0501a101191f90");
  EXPECT_EQ(describe(PreviewMessage{PreviewRefused{30, "x"}}), "PreviewRefused { code: 30, description: \"x\" }");
}

TEST(PreviewMessages, Decoding) {
  EXPECT_EQ(*decode_preview(1, body({{1, uint(65536 + 8080)}})), PreviewMessage{PreviewOpen{8080}});
  EXPECT_EQ(*decode_preview(3, body({{1, uint(31)}})), PreviewMessage{(PreviewRefused{31, ""})});
  EXPECT_EQ(*decode_preview(2, body({{1, uint(1)}})), PreviewMessage{PreviewOpened{}});
  struct Case {
    std::uint64_t type;
    Bytes body;
    std::string_view error;
  } cases[] = {
      {1, body({}), "chybí celočíselný klíč 1"},
      {1, body({{1, sint(-1)}}), "klíč 1 není kladné celé číslo"},
      {3, body({{2, txt("x")}}), "chybí celočíselný klíč 1"},
      {0, body({}), "neznámý typ zprávy Náhledu 0"},
      {4, body({}), "neznámý typ zprávy Náhledu 4"},
      {4, Bytes{0x80}, "tělo zprávy není mapa"},
  };
  for (const auto& c : cases) {
    auto r = decode_preview(c.type, c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().joined(), c.error);
  }
}

TEST(PreviewMessages, RefusalOnTheWire) {
  // {1: 30, 2: "x"} under type 3.
  EXPECT_EQ(text::hex(encode_preview(PreviewRefused{30, "x"})), "0703a201181e026178");
  EXPECT_EQ(text::hex(encode_preview(PreviewRefused{31, ""})), "0603a201181f0260");
}

}  // namespace
}  // namespace vemor::messages
