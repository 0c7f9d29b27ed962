#include "platform/text.h"

#include <gtest/gtest.h>

namespace vemor::text {
namespace {

TEST(Text, HexRoundTrip) {
  Bytes bytes{0x0a, 0x1b, 0x2c, 0xff, 0x00};
  EXPECT_EQ(hex(bytes), "0a1b2cff00");
  EXPECT_EQ(*unhex("0A1b2CfF00"), bytes);
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
}

TEST(Text, UnicodeWhiteSpaceAndCase) {
  EXPECT_EQ(trim("\u00a0 \t ano \u3000\n"), "ano");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(remove_white_space("vm pair:\n1:\u2003ab"), "vmpair:1:ab");
  EXPECT_EQ(to_lower("ÁNO Sí ТАК"), "áno sí так");
  // The one capital whose lower case is two characters.
  EXPECT_EQ(to_lower("\u0130stanbul"), "i\u0307stanbul");
  EXPECT_EQ(to_lower(std::string("A\xff" "B")), std::string("a\xff" "b"));
  EXPECT_TRUE(is_utf8("žluťoučký"));
  EXPECT_FALSE(is_utf8("\xc3"));
}

// Long ASCII runs are taken a word at a time: a fault or a multi-byte
// character at any place of them is still seen, and trimming from the back
// stops at the last character that is not white space, whatever its width.
TEST(Text, ValidationAndTrimmingAtEveryPlace) {
  for (std::size_t length = 0; length <= 24; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string before(at, 'a'), after(length - at, 'b');
      EXPECT_TRUE(is_utf8(before + "ž" + after)) << at;
      EXPECT_TRUE(is_utf8(before + "\U0001F600" + after)) << at;
      EXPECT_FALSE(is_utf8(before + "\xff" + after)) << at;
      EXPECT_FALSE(is_utf8(before + "\xc3" + after)) << at;
      EXPECT_FALSE(is_utf8(before + "\xed\xa0\x80" + after)) << at;  // a surrogate
    }
  }
  // A view that ends where the words do: nothing behind it is read.
  for (std::size_t length : {32, 64, 96}) {
    std::string backing = std::string(length, 'a') + "\xff";
    EXPECT_TRUE(is_utf8(std::string_view(backing).substr(0, length))) << length;
  }
  EXPECT_EQ(trim("  x y\t \r\n"), "x y");
  EXPECT_EQ(trim("x\u3000 \n"), "x");
  EXPECT_EQ(trim("x \u3000"), "x");
  EXPECT_EQ(trim("\u3000x\u00a0\u2003"), "x");
  EXPECT_EQ(trim("ž  "), "ž");
  EXPECT_EQ(trim("a\xc3 "), "a\xc3");
  EXPECT_EQ(trim("\xff"), "\xff");
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Text, NfcComposes) {
  EXPECT_EQ(nfc("Z\u030ca\u0301pis.md"), "\u017d\u00e1pis.md");
  EXPECT_EQ(nfc("\u017d\u00e1pis.md"), "\u017d\u00e1pis.md");
  EXPECT_EQ(nfc("plain"), "plain");
  EXPECT_EQ(nfc("\xff\u0301"), "\xff\u0301");  // not UTF-8: kept as it is
}

// Each invalid sequence becomes one U+FFFD, as the Unicode standard counts
// them (the longest start of a character that breaks off): a file name cut
// in the middle of a character reads as one replacement, the same as every
// other reader of the name (Python's, for one) shows it.
TEST(Text, ToValidUtf8ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"žluť", "žluť"},
      {"a\xff" "b", "a\uFFFDb"},
      {"n\xe2\x82.md", "n\uFFFD.md"},               // a character cut short
      {"\xf0\x9f\x98", "\uFFFD"},                   // and at the very end
      {"\xe2\x82\xe2\x82\xac", "\uFFFD\u20ac"},     // the next one stays whole
      {"\xc0\x80", "\uFFFD\uFFFD"},                 // C0 starts no character
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // a surrogate
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},        // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      // The standard's own example (Table 3-8).
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(to_valid_utf8(bytes), shown) << quoted(bytes);
}

// Counting and cutting go by code points, so a cut never splits a character;
// an invalid byte counts as one.
TEST(Text, CountsAndCutsByCodePoint) {
  struct Case {
    std::string_view s;
    size_t n, count;
    std::string_view first;
  } cases[] = {
      {"", 3, 0, ""},
      {"abc", 5, 3, "abc"},
      {"ěšč", 2, 3, "ěš"},
      {"a\xff" "b", 2, 3, "a\xff"},
      {"žluť", 0, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.s), c.count) << c.s;
    EXPECT_EQ(first_chars(c.s, c.n), c.first) << c.s;
  }
  // By bytes: never inside a character.
  EXPECT_EQ(first_bytes("ěšč", 3), "ě");
  EXPECT_EQ(first_bytes("ěšč", 4), "ěš");
  EXPECT_EQ(first_bytes("a😀b", 4), "a");
  EXPECT_EQ(first_bytes("a😀b", 5), "a😀");
  EXPECT_EQ(first_bytes("abc", 9), "abc");
  EXPECT_EQ(first_bytes("abc", 0), "");
}

TEST(Text, QuotedEscapesWhatDoesNotPrint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ž", "\"plain ž\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      // An invalid byte stays, and the quote after it is still escaped.
      {"\x80\"", "\"\x80\\\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted(in), out);
}

TEST(Text, PrintableReplacesWhatDrivesATerminal) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.6.0 — ž", "1.6.0 — ž"},
      {"\x1b]0;title\x07", "\uFFFD]0;title\uFFFD"},
      {std::string_view("a\0b\n\r\t\x7f", 7), "a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xc2\x9b" "2J", "\uFFFD" "2J"},
      {"\xff", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << quoted(in);
}

}  // namespace
}  // namespace vemor::text
