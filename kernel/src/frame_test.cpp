#include "kernel/src/frame.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vemor::frame {
namespace {

TEST(Varint, WritesTheShortestForm) {
  struct Case {
    std::uint64_t value;
    std::string_view hex;
  } cases[] = {
      {0, "00"},
      {63, "3f"},
      {64, "4040"},
      {16383, "7fff"},
      {16384, "80004000"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {kMaxVarint, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out{0xaa};
    ASSERT_TRUE(write_varint(c.value, out));
    EXPECT_EQ(text::hex(out), std::string("aa") + std::string(c.hex)) << c.value;
    auto read = read_varint(ByteView(out).subspan(1));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->size, c.hex.size() / 2);
    EXPECT_EQ(varint_size(c.value), c.hex.size() / 2);
  }
  Bytes out;
  auto r = write_varint(kMaxVarint + 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hodnota 4611686018427387904 se do varintu nevejde");
  EXPECT_TRUE(out.empty());
}

TEST(Varint, ReadsLongFormsAndWaitsForMissingBytes) {
  auto five = *text::unhex("4005");
  EXPECT_EQ(read_varint(five)->value, 5u);
  EXPECT_EQ(read_varint(five)->size, 2u);
  EXPECT_FALSE(read_varint({}));
  EXPECT_FALSE(read_varint(*text::unhex("40")));
  EXPECT_FALSE(read_varint(*text::unhex("c0000000000000")));
}

TEST(Frame, EncodesLengthTypeAndBody) {
  EXPECT_EQ(text::hex(*encode(7, {})), "0007");
  EXPECT_EQ(text::hex(*encode(300, as_bytes("ab"))), "02412c6162");
  Bytes big(100, 1);
  auto frame = *encode(1, big);
  EXPECT_EQ(text::hex(ByteView(frame).first(3)), "406401");
  EXPECT_EQ(frame.size(), 103u);
  auto r = encode(kMaxVarint + 1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hodnota 4611686018427387904 se do varintu nevejde");
}

TEST(Frame, ParsesWholeFramesOnly) {
  auto empty = *text::unhex("0005");
  auto parsed = *parse(empty);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame, (Frame{5, {}}));
  EXPECT_EQ(parsed->size, 2u);

  // A whole frame followed by part of the next.
  Bytes stream = *encode(3, as_bytes("abc"));
  Bytes second = *encode(kMaxVarint, as_bytes("defg"));
  stream.insert(stream.end(), second.begin(), second.end() - 1);
  parsed = *parse(stream);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame, (Frame{3, to_bytes("abc")}));
  EXPECT_EQ(parsed->size, 5u);
  auto rest = ByteView(stream).subspan(parsed->size);
  for (size_t n = 0; n <= rest.size(); ++n) EXPECT_FALSE(*parse(rest.first(n))) << n;
  stream.push_back(second.back());
  parsed = *parse(ByteView(stream).subspan(5));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame, (Frame{kMaxVarint, to_bytes("defg")}));
  EXPECT_EQ(parsed->size, second.size());

  EXPECT_FALSE(*parse(*text::unhex("40")));
  EXPECT_FALSE(*parse(*text::unhex("03")));
  EXPECT_FALSE(*parse(*text::unhex("0340")));
}

TEST(Frame, BodyLimitIsDecidedFromTheLengthAlone) {
  Bytes at_limit = *encode(1, Bytes(kMaxBody, 7));
  auto parsed = *parse(at_limit);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame.body.size(), kMaxBody);
  EXPECT_EQ(parsed->size, at_limit.size());

  Bytes over;
  ASSERT_TRUE(write_varint(kMaxBody + 1, over));
  ASSERT_EQ(over.size(), 4u);
  auto r = parse(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rámec hlásí tělo 1048577 B, mez je 1048576 B");
  // A caller's own limit.
  auto small = *encode(1, Bytes(10, 0));
  EXPECT_TRUE(*parse_with_limit(small, 10));
  EXPECT_EQ(parse_with_limit(small, 9).error().message(), "rámec hlásí tělo 10 B, mez je 9 B");
}

TEST(Frame, FinishInPlaceMatchesEncode) {
  for (size_t size : {0, 1, 63, 64, 16383, 16384, 70000}) {
    Bytes body(size, 0x5a);
    Bytes buffer(kHeadroom);
    buffer.insert(buffer.end(), body.begin(), body.end());
    finish_in_place(42, buffer);
    EXPECT_EQ(buffer, *encode(42, body)) << size;
  }
}

}  // namespace
}  // namespace vemor::frame
