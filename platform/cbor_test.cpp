#include "platform/cbor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/text.h"

namespace vemor::cbor {
namespace {

}  // namespace

// Failures print the item in hex.
void PrintTo(const Value& value, std::ostream* os) { *os << text::hex(encode(value)); }

namespace {

Bytes unhex(std::string_view text) { return *text::unhex(text); }

Value decode_hex(std::string_view hex) {
  auto bytes = unhex(hex);
  auto decoded = decode(bytes);
  EXPECT_TRUE(decoded) << hex << ": " << decoded.error().describe();
  if (!decoded) return {};
  EXPECT_EQ(decoded->size, bytes.size()) << hex;
  return std::move(decoded->value);
}

Array items(std::initializer_list<Value> values) { return Array(values); }

// Items in preferred serialization read and write back byte for byte
// (RFC 8949, Appendix A).
TEST(Cbor, PreferredItemsRoundTrip) {
  struct Case {
    std::string_view hex;
    Value value;
  } cases[] = {
      {"00", Value::unsigned_integer(0)},
      {"17", Value::unsigned_integer(23)},
      {"1818", Value::unsigned_integer(24)},
      {"1903e8", Value::unsigned_integer(1000)},
      {"1a000f4240", Value::unsigned_integer(1000000)},
      {"1b000000e8d4a51000", Value::unsigned_integer(1000000000000)},
      {"1bffffffffffffffff", Value::unsigned_integer(UINT64_MAX)},
      {"3bffffffffffffffff", Value::negative_integer(UINT64_MAX)},  // -2^64
      {"20", Value::integer(-1)},
      {"3903e7", Value::integer(-1000)},
      {"3b7fffffffffffffff", Value::integer(INT64_MIN)},
      {"f90000", Value::floating(0.0)},
      {"f98000", Value::floating(-0.0)},
      {"f93c00", Value::floating(1.0)},
      {"fb3ff199999999999a", Value::floating(1.1)},
      {"f93e00", Value::floating(1.5)},
      {"f97bff", Value::floating(65504.0)},
      {"fa47c35000", Value::floating(100000.0)},
      {"fa7f7fffff", Value::floating(3.4028234663852886e+38)},
      {"fb7e37e43c8800759c", Value::floating(1.0e+300)},
      {"f90001", Value::floating(5.960464477539063e-8)},
      {"f90400", Value::floating(0.00006103515625)},
      {"f9c400", Value::floating(-4.0)},
      {"fbc010666666666666", Value::floating(-4.1)},
      {"f97c00", Value::floating(INFINITY)},
      {"f9fc00", Value::floating(-INFINITY)},
      {"f4", Value::boolean(false)},
      {"f5", Value::boolean(true)},
      {"f6", Value::null()},
      {"f7", Value::simple(23)},
      {"f0", Value::simple(16)},
      {"f8ff", Value::simple(255)},
      {"c074323031332d30332d32315432303a30343a30305a", Value::tagged(0, "2013-03-21T20:04:00Z")},
      {"d74401020304", Value::tagged(23, Bytes{1, 2, 3, 4})},
      {"40", Bytes{}},
      {"4401020304", Bytes{1, 2, 3, 4}},
      {"60", ""},
      {"6161", "a"},
      {"62c3bc", "\u00fc"},
      {"64f0908591", "\U00010151"},
      {"80", Array{}},
      {"83010203", items({Value::unsigned_integer(1), Value::unsigned_integer(2), Value::unsigned_integer(3)})},
      {"8301820203820405",
       items({Value::unsigned_integer(1), items({Value::unsigned_integer(2), Value::unsigned_integer(3)}),
              items({Value::unsigned_integer(4), Value::unsigned_integer(5)})})},
      {"a0", Map{}},
      {"a201020304", Map{{Value::unsigned_integer(1), Value::unsigned_integer(2)},
                         {Value::unsigned_integer(3), Value::unsigned_integer(4)}}},
      {"a26161016162820203",
       Map{{"a", Value::unsigned_integer(1)}, {"b", items({Value::unsigned_integer(2), Value::unsigned_integer(3)})}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_hex(c.hex), c.value) << c.hex;
    EXPECT_EQ(text::hex(encode(c.value)), c.hex) << c.hex;
  }
  // 25 items take a one-byte length.
  Array many(25, Value::unsigned_integer(1));
  EXPECT_EQ(text::hex(encode(Value(many))).substr(0, 4), "9819");
}

TEST(Cbor, NonPreferredAndIndefiniteFormsRead) {
  struct Case {
    std::string_view hex;
    Value value;
  } cases[] = {
      {"1800", Value::unsigned_integer(0)},
      {"1b0000000000000001", Value::unsigned_integer(1)},
      {"fa3fc00000", Value::floating(1.5)},
      {"5f42010243030405ff", Bytes{1, 2, 3, 4, 5}},
      {"5fff", Bytes{}},
      {"7f657374726561646d696e67ff", "streaming"},
      {"9fff", Array{}},
      {"9f018202039f0405ffff",
       items({Value::unsigned_integer(1), items({Value::unsigned_integer(2), Value::unsigned_integer(3)}),
              items({Value::unsigned_integer(4), Value::unsigned_integer(5)})})},
      {"bf61610161629f0203ffff",
       Map{{"a", Value::unsigned_integer(1)}, {"b", items({Value::unsigned_integer(2), Value::unsigned_integer(3)})}}},
      {"a3010201030104", Map{{Value::unsigned_integer(1), Value::unsigned_integer(2)},
                             {Value::unsigned_integer(1), Value::unsigned_integer(3)},
                             {Value::unsigned_integer(1), Value::unsigned_integer(4)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.hex), c.value) << c.hex;
  // Only the first item is read.
  auto two = unhex("0102");
  auto first = decode(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 1u);
  EXPECT_TRUE(std::isnan(decode_hex("f97e00").as_double()));
  EXPECT_EQ(text::hex(encode(Value::floating(NAN))), "f97e00");
}

TEST(Cbor, FailuresCarryKindAndOffset) {
  using K = DecodeError::Kind;
  struct Case {
    std::string_view hex;
    K kind;
    size_t offset;
  } cases[] = {
      {"", K::read, 0},
      {"18", K::read, 1},
      {"1a0102", K::read, 3},
      {"62c3", K::read, 2},
      {"830102", K::read, 3},
      {"a101", K::read, 2},
      {"5f41", K::read, 2},
      {"9f01", K::read, 2},
      {"1c", K::syntax, 0},
      {"8201fe", K::syntax, 2},
      {"1f", K::syntax, 0},
      {"df00", K::syntax, 0},
      {"ff", K::syntax, 0},
      {"f817", K::syntax, 0},
      {"5f6161ff", K::syntax, 1},
      {"5f5f4101ffff", K::syntax, 1},
      {"bf01ff", K::syntax, 2},
      {"8261ff", K::semantic, 1},
      {"62c328", K::semantic, 0},
      {"63eda080", K::semantic, 0},   // a surrogate
      {"62c0af", K::semantic, 0},     // an overlong form
      {"7f61616180ff", K::semantic, 3},
  };
  for (const auto& c : cases) {
    auto r = decode(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex << ": " << r.error().describe();
    EXPECT_EQ(r.error().offset, c.offset) << c.hex << ": " << r.error().describe();
  }
  EXPECT_EQ(decode(unhex("18")).error().describe(), "read error at byte 1: unexpected end of input");
  EXPECT_EQ(decode(unhex("1c")).error().describe(), "syntax error at byte 0: reserved additional information 28");
}

Bytes nested(int levels, std::uint8_t container) {
  Bytes bytes;
  for (int i = 0; i < levels - 1; ++i) {
    bytes.push_back(container);
    if (container == 0xa1) bytes.push_back(0x00);  // a map's key before its nested value
  }
  bytes.push_back(container == 0xa1 ? 0xa0 : container == 0x81 ? 0x80 : 0xc1);
  if (container == 0xc1) bytes.push_back(0x00);
  return bytes;
}

TEST(Cbor, NestingStopsAtTheLimit) {
  for (std::uint8_t container : {0x81, 0xa1, 0xc1}) {
    EXPECT_TRUE(decode(nested(256, container))) << int(container);
    auto deep = decode(nested(257, container));
    ASSERT_FALSE(deep) << int(container);
    EXPECT_EQ(deep.error().kind, DecodeError::Kind::recursion_limit);
    EXPECT_EQ(deep.error().describe().substr(0, 24), "recursion limit exceeded");
  }
  EXPECT_FALSE(decode(nested(3, 0x81), 2));
}

// Lengths the input announces are never trusted before the bytes are there.
TEST(Cbor, AnnouncedLengthsAllocateNothing) {
  for (std::string_view hex : {"5bffffffffffffffff", "7b7fffffffffffffff01", "9bffffffffffffffff00",
                               "bbffffffffffffffff0000", "9b0000000100000000"}) {
    auto r = decode(unhex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().kind, DecodeError::Kind::read) << hex;
  }
}

TEST(Cbor, ValuesCopyAndMove) {
  Value original = items({Value::tagged(1, Map{{"k", Bytes{9}}}), "text", Value::integer(-5)});
  Value copy = original;
  EXPECT_EQ(copy, original);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, original);
  copy = moved;
  moved = Value::unsigned_integer(3);
  EXPECT_EQ(copy, original);
  copy = std::move(moved);
  EXPECT_EQ(copy, Value::unsigned_integer(3));
  EXPECT_TRUE(Value::integer(-1).fits_int64());
  EXPECT_EQ(Value::integer(INT64_MIN).as_int64(), INT64_MIN);
  EXPECT_FALSE(Value::negative_integer(UINT64_MAX).fits_int64());
}

}  // namespace
}  // namespace vemor::cbor
