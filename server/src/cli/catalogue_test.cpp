#include "server/src/cli/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vemor::catalogue {
namespace {

std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> out;
  std::regex re(R"(\{[0-9]+\})");
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(Catalogue, EveryTableHasEveryKeyWithTheSamePlaceholders) {
  EXPECT_EQ(keys().size(), 84u);
  std::set<std::string_view> unique(keys().begin(), keys().end());
  EXPECT_EQ(unique.size(), keys().size());
  std::vector<std::string_view> codes;
  for (const auto& table : tables()) {
    codes.push_back(table.code);
    ASSERT_EQ(table.pairs.size(), keys().size()) << table.code;
    size_t same_as_english = 0;
    for (size_t i = 0; i < keys().size(); ++i) {
      const auto& pair = table.pairs[i];
      EXPECT_EQ(pair.english, keys()[i]) << table.code;
      EXPECT_FALSE(pair.translation.empty()) << table.code << ": " << pair.english;
      auto want = placeholders(pair.english);
      // Every placeholder kept, none invented (a translation may repeat one).
      auto got = placeholders(pair.translation);
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(want.begin(), want.end()))
          << table.code << ": " << pair.translation;
      if (pair.translation == pair.english) ++same_as_english;
    }
    // A few texts (a lone placeholder, a URL-bearing key) may read the same;
    // a table that is mostly English is not translated.
    EXPECT_LT(same_as_english, 6u) << table.code;
  }
  EXPECT_EQ(codes, (std::vector<std::string_view>{"cs", "sk", "de", "pl", "uk", "es", "fr", "it"}));
}

TEST(Catalogue, ParseLanguage) {
  struct Case {
    std::string value;
    std::optional<std::string> code;
  } cases[] = {{"CS", "cs"}, {"cs-CZ", "cs"}, {"cs_CZ.UTF-8", "cs"}, {"cs.utf8", "cs"}, {"EN", "en"},
               {"uk", "uk"}, {"ces", {}},     {"czech", {}},       {"", {}},          {"-cs", {}},
               // Unicode lower-casing turns the dotted capital I into i and a
               // combining dot: no code, though a simple mapping reads "it".
               {"\u0130T", {}}, {"\u0130t_IT", {}}};
  for (const auto& c : cases) {
    auto r = parse_language(c.value);
    if (c.code) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.code);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), "unknown language \u201E" + c.value + "\" \u2014 try one of: en, cs, sk, de, pl, uk, es, fr, it");
    }
  }
}

TEST(Catalogue, TableForLanguage) {
  ASSERT_NE(catalogue_for_language("de_AT"), nullptr);
  EXPECT_EQ(catalogue_for_language("de_AT")->code, "de");
  for (auto code : {"en", "EN-us", "xx", "", "\u0130T"}) EXPECT_EQ(catalogue_for_language(code), nullptr) << code;
}

TEST(Catalogue, Translate) {
  const auto* cs = catalogue_for_language("cs");
  EXPECT_EQ(translate(cs, "{0} ({1}), {2} link", {"A", "B", "D"}), "A (B), spojení D");
  EXPECT_EQ(translate(cs, "Server identity created in {0}", {"./state"}), "Identita Serveru vytvořena v ./state");
  EXPECT_EQ(translate(cs, "not a key {0} {1}", {"x", "y"}), "not a key x y");
  // Substitution runs over the text produced so far.
  EXPECT_EQ(translate(nullptr, "{0}", {"{1}", "X"}), "X");
  EXPECT_EQ(translate(nullptr, "{1}", {"{0}", "a{0}"}), "a{0}");
  EXPECT_EQ(translate(nullptr, "{0} {2}", {"a"}), "a {2}");
  EXPECT_EQ(translate_plain(cs, "[y/N]"), "[a/N]");
  EXPECT_EQ(translate_plain(nullptr, "[y/N]"), "[y/N]");
}

TEST(Catalogue, YesNoAnswers) {
  const auto* cs = catalogue_for_language("cs");
  const auto* es = catalogue_for_language("es");
  struct Case {
    const MessageTable* table;
    std::string answer;
    bool default_answer;
    bool expected;
  } cases[] = {
      {cs, "ano", false, true},  {cs, "  A  ", false, true}, {cs, "Yes", false, true}, {cs, "y", false, true},
      {cs, "n", true, false},    {cs, "ne", true, false},    {cs, "nope", true, false}, {cs, "", true, true},
      {cs, "   ", false, false}, {es, "sí", false, true},    {es, "si", false, true},  {es, "S", false, true},
      {nullptr, "y", false, true}, {nullptr, "YES", false, true}, {nullptr, "ano", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_yes_no_answer(c.table, c.answer, c.default_answer), c.expected) << c.answer;
  }
  EXPECT_EQ(yes_answers(catalogue_for_language("sk")),
            (std::vector<std::string>{"a", "ano", "y", "yes", "áno"}));
  EXPECT_EQ(answer_words({"y,yes", " A , ano,,"}), (std::vector<std::string>{"y", "yes", "a", "ano"}));
  EXPECT_EQ(answer_words({"y,yes", ""}), (std::vector<std::string>{"y", "yes"}));
}

}  // namespace
}  // namespace vemor::catalogue
