#include "server/src/update/feed.h"

#include <gtest/gtest.h>

namespace vemor::update {
namespace {

TEST(ReleaseFeed, ComparesVersionsPartByPart) {
  const std::string nines(20, '9');
  struct Case {
    std::string candidate;
    bool newer;
  } cases[] = {
      {"1.5.1", false}, {"1.5.1.0", false}, {"1.5", false},      {"1.5.2", true},       {"1.5.10", true},
      {"1.10.0", true}, {"2", true},        {"1.5.1.1", true},   {"1.6-rc1", true},     {"rc2.0", false},
      {"", false},      {"1..9", false},    {"1.4.99", false},   {"1.5." + nines, false}, {"1.5.1-beta.1", true},
      {" 2", false},    {"0001.0005.0002", true},                {"1.5.18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version("1.5.1", c.candidate), c.newer) << c.candidate;
  // Unsigned 64-bit parts compare as unsigned numbers.
  EXPECT_TRUE(is_newer_version("9223372036854775807", "9223372036854775808"));
  EXPECT_FALSE(is_newer_version("2", "1.99"));
}

TEST(ReleaseFeed, ReadsTheDocumentByItsRules) {
  auto full = read_release(R"({"datum":"2026-12-01","verze":"1.6.0","extra":[1,{"a":null}],
      "stazeni":"https://example.test/stazeni",
      "balicky":{"windows":[{"soubor":"w.exe","odkaz":"https://x/w.exe"}],
                 "linux":[{"soubor":"v.deb","odkaz":"https://x/v.deb","otisk":"AB","velikost":5}]}})");
  ASSERT_TRUE(full) << full.error().joined();
  EXPECT_EQ(full->verze, "1.6.0");
  EXPECT_EQ(full->datum, "2026-12-01");
  EXPECT_EQ(full->stazeni, "https://example.test/stazeni");
  ASSERT_EQ(full->balicky.platforms.size(), 2u);
  const auto* linux_packages = full->balicky.find("linux");
  ASSERT_TRUE(linux_packages);
  EXPECT_EQ(linux_packages->at(0).otisk, "AB");

  auto bare = read_release(R"({"verze":"1.6.0"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->datum, "");
  EXPECT_TRUE(bare->balicky.platforms.empty());
  // A field this Server does not know is skipped whatever its value holds.
  auto unknown = read_release(R"({"verze":"1.6.0","velikost":1e400,"podpis":[-1e999,{"x":null}]})");
  ASSERT_TRUE(unknown) << unknown.error().joined();
  EXPECT_EQ(unknown->verze, "1.6.0");
  auto no_otisk = read_release(R"({"verze":"1","balicky":{"linux":[{"soubor":"a","odkaz":"b"}]}})");
  ASSERT_TRUE(no_otisk);
  EXPECT_EQ(no_otisk->balicky.find("linux")->at(0).otisk, "");

  // Each refusal with the reader's message at its start.
  struct Refused {
    std::string text;
    std::string message;
  } refused[] = {
      {"{}", "missing field `verze`"},
      {R"({"verze":"1","datum":null})", "invalid type: null, expected a string"},
      {R"({"verze":"1","verze":"2"})", "duplicate field `verze`"},
      {R"({"verze":"1","balicky":{"linux":[{"soubor":"a"}]}})", "missing field `odkaz`"},
      {R"({"verze":"1","balicky":{"linux":[{"odkaz":"a"}]}})", "missing field `soubor`"},
      {R"({"verze":"1","balicky":{"linux":[{"soubor":"a","odkaz":"b","otisk":null}]}})",
       "invalid type: null, expected a string"},
      {R"({"verze":"1","balicky":[]})", "invalid type: sequence, expected a map"},
      {R"({"verze":"1","balicky":{"linux":{}}})", "invalid type: map, expected a sequence"},
      {R"({"verze":"1","balicky":{"linux":[5]}})", "invalid type: integer `5`, expected struct Balicek"},
      {R"("1.6.0")", "invalid type: string \"1.6.0\", expected struct Vydani"},
      {R"({"verze":1})", "invalid type: integer `1`, expected a string"},
      {R"({"verze":"1"} x)", "trailing characters"},
      {"<html>", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& r : refused) {
    auto read = read_release(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_TRUE(read.error().message().starts_with(r.message)) << r.text << " -> " << read.error().message();
    EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << read.error().message();
  }
}

// The feed is curl's output, bytes as the site sent them. Its version
// reaches every phone in Welcome and ServerState as a CBOR text: one that is
// not UTF-8 would make those messages unreadable to the phones.
TEST(ReleaseFeed, RefusesAnAnswerThatIsNotUtf8) {
  for (std::string_view text : {"{\"verze\":\"1.6.0\xff\"}", "{\"verze\":\"1.6\",\"datum\":\"\xc3\x28\"}",
                                "{\"verze\":\"1\",\"balicky\":{\"windows\":[{\"soubor\":\"\xed\xa0\x80.exe\",\"odkaz\":\"x\"}]}}",
                                "{\"verze\":\"1\",\"x\xff\":1}"}) {
    auto read = read_release(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), "stream did not contain valid UTF-8") << text;
  }
}

TEST(ReleaseFeed, ChoosesThisSystemsInstaller) {
  auto release = [](std::string packages) {
    auto read = read_release(R"({"verze":"2","balicky":)" + packages + "}");
    EXPECT_TRUE(read) << packages;
    return read ? *read : Vydani{};
  };
  struct Case {
    std::string packages;
    std::optional<std::string> chosen;
  } cases[] = {
      {R"({"linux":[{"soubor":"v-arm64.deb","odkaz":"a"},{"soubor":"v-amd64.deb","odkaz":"b"}]})", "v-amd64.deb"},
      {R"({"linux":[{"soubor":"v-arm64.deb","odkaz":"a"},{"soubor":"w-arm64.deb","odkaz":"b"}]})", "v-arm64.deb"},
      {R"({"linux":[{"soubor":"v-ARM64.deb","odkaz":"a"},{"soubor":"w.deb","odkaz":"b"}]})", "v-ARM64.deb"},
      {R"({"linux":[]})", std::nullopt},
      {R"({"Linux":[{"soubor":"v.deb","odkaz":"a"}]})", std::nullopt},
      {R"({"windows":[{"soubor":"v.exe","odkaz":"a"}]})", std::nullopt},
      {R"({})", std::nullopt},
      // A repeated platform key: the last one counts.
      {R"({"linux":[{"soubor":"old.deb","odkaz":"a"}],"linux":[{"soubor":"new.deb","odkaz":"b"}]})", "new.deb"},
  };
  for (const auto& c : cases) {
    auto chosen = package_for_platform(release(c.packages));
    EXPECT_EQ(chosen ? std::optional(chosen->soubor) : std::nullopt, c.chosen) << c.packages;
  }
}

}  // namespace
}  // namespace vemor::update
