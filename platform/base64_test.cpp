#include "platform/base64.h"

#include <gtest/gtest.h>

namespace vemor::base64 {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  struct Case {
    std::string_view plain, bare, padded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_url(as_bytes(c.plain)), c.bare);
    EXPECT_EQ(encode_url(as_bytes(c.plain), Padding::with), c.padded);
    EXPECT_EQ(decode_url_strict(c.bare), to_bytes(c.plain)) << c.bare;
    EXPECT_EQ(decode_url_lenient(c.bare), to_bytes(c.plain)) << c.bare;
  }
}

TEST(Base64, UsesTheUrlAlphabet) {
  Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_url(bytes), "-_-_");
  EXPECT_EQ(decode_url_strict("-_-_"), bytes);
  EXPECT_FALSE(decode_url_strict("+/+/"));
  EXPECT_FALSE(decode_url_lenient("+/+/"));
}

TEST(Base64, StrictAndLenientReadingDiffer) {
  // Unused bits set: "Zh" carries the same byte as "Zg".
  EXPECT_FALSE(decode_url_strict("Zh"));
  EXPECT_EQ(decode_url_lenient("Zh"), to_bytes("f"));
  // A single character left over.
  EXPECT_FALSE(decode_url_strict("Zm9vY"));
  EXPECT_EQ(decode_url_lenient("Zm9vY"), to_bytes("foo"));
  EXPECT_EQ(decode_url_lenient("Z"), Bytes{});
  // Padding is a foreign character to both.
  EXPECT_FALSE(decode_url_strict("Zg=="));
  EXPECT_FALSE(decode_url_lenient("Zg=="));
  EXPECT_FALSE(decode_url_lenient("Zm 9v"));
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = encode_url(bytes);
    EXPECT_EQ(decode_url_strict(text), bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace vemor::base64
