#include "kernel/src/messages/body.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vemor::messages {
namespace {

Bytes unhex(std::string_view text) { return *text::unhex(text); }

TEST(MessageBody, ReadsOnlyMapsWithUnsignedKeys) {
  auto empty = read_body({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "čtení CBOR");
  ASSERT_EQ(empty.error().chain().size(), 2u);
  EXPECT_EQ(empty.error().chain()[1], "read error at byte 0: unexpected end of input");

  for (std::string_view hex : {"80", "05", "6135", "f6"}) {
    auto r = read_body(unhex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().joined(), "tělo zprávy není mapa") << hex;
  }
  EXPECT_EQ(read_body(unhex("a0"))->size(), 0u);

  // {1: "a", "x": 5, -3: 7}
  auto mixed = *read_body(unhex("a30161616178052207"));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed.find(1)->text(), "a");
  // Key 2 twice: the second wins; bytes behind the map are ignored.
  auto twice = *read_body(unhex("a20201020300ff"));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.find(2)->payload(), 3u);
  // Keys in descending order read like ascending ones.
  auto descending = *read_body(unhex("a3056135036133016131"));
  std::vector<std::uint64_t> keys;
  for (const auto& entry : descending.entries()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(descending.find(5)->text(), "5");
}

TEST(MessageBody, NestingCountsTheBodyAsTheFirstLevel) {
  auto nested = [](int levels) {
    Bytes bytes{0xa1, 0x01};  // {1: [[[...]]]}
    for (int i = 1; i < levels - 1; ++i) bytes.push_back(0x81);
    bytes.push_back(0x80);
    return bytes;
  };
  EXPECT_TRUE(read_body(nested(256)));
  auto deep = read_body(nested(257));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "čtení CBOR");
}

TEST(MessageBody, WritesKeysAscending) {
  MessageBody body;
  body.set(5, cbor::Value("e"));
  body.set(1, cbor::Value::unsigned_integer(1000));
  body.set(3, cbor::Value(Bytes{1}));
  body.set(3, cbor::Value(Bytes{2}));
  EXPECT_EQ(text::hex(write_body(body)), "a3011903e803410205616" "5");
  EXPECT_EQ(text::hex(write_body(MessageBody{})), "a0");
}

TEST(MessageBody, GettersNameTheKey) {
  // {1: -1, 2: "5", 3: 2^32 + 1, 4: 0, 5: h'01', 6: [7]}
  auto body = *read_body(unhex("a60120026135031b0000000100000001040005410106810" "7"));
  struct Case {
    Result<void> result;
    std::string_view error;
  };
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  Case cases[] = {
      {drop(get_u64(body, 1)), "klíč 1 není kladné celé číslo"},
      {drop(get_u32(body, 1)), "klíč 1 není kladné celé číslo"},
      {drop(get_u64(body, 2)), "chybí celočíselný klíč 2"},
      {drop(get_u64(body, 9)), "chybí celočíselný klíč 9"},
      {drop(get_text(body, 1)), "chybí textový klíč 1"},
      {drop(get_bytes(body, 2)), "chybí bajtový klíč 2"},
      {drop(get_array(body, 5)), "chybí pole u klíče 5"},
      {drop(get_array(body, 0)), "chybí pole u klíče 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.error;
    EXPECT_EQ(c.result.error().joined(), c.error);
  }
  EXPECT_EQ(*get_u32(body, 3), 1u);
  EXPECT_EQ(*get_u64(body, 3), (std::uint64_t{1} << 32) + 1);
  EXPECT_EQ(*get_u64(body, 4), 0u);
  EXPECT_EQ(*get_text(body, 2), "5");
  EXPECT_EQ(*get_bytes(body, 5), Bytes{1});
  auto array = *get_array(body, 6);
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array.data(), body.find(6)->array().data());

  auto empty = *read_body(unhex("a0"));
  EXPECT_EQ(get_u64(empty, 1).error().message(), "chybí celočíselný klíč 1");
  EXPECT_EQ(get_text(empty, 1).error().message(), "chybí textový klíč 1");
  EXPECT_EQ(get_bytes(empty, 1).error().message(), "chybí bajtový klíč 1");
  EXPECT_EQ(get_array(empty, 1).error().message(), "chybí pole u klíče 1");
}

}  // namespace
}  // namespace vemor::messages
