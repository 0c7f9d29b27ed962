// The guide: fixed texts in nine languages that stand in for the Agent when
// it cannot work. They seed the welcome Conversation of a Server in demo
// mode and answer a Prompt there, in the language of the environment.
//
// A sectioned text is made of sections, each starting with a header line
// "=== key ===" and holding the lines up to the next header.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemor::guide {

// In table order; "en" stands in for any other code.
inline constexpr std::array<std::string_view, 9> kLanguages = {"cs", "en", "sk", "de", "pl",
                                                               "uk", "es", "fr", "it"};

// Topic keys, in the order they are looked for.
inline constexpr std::array<std::string_view, 6> kTopics = {"how-it-all-works", "agent-on-computer", "data",
                                                            "login",            "tabs",              "path"};

// The demo project of one language.
struct DemoSet {
  std::string_view language;
  // (path, content); the same paths in every language.
  std::vector<std::pair<std::string_view, std::string_view>> files;
  // The answers of `agent-on-computer` and `data`, in this order.
  std::array<std::string_view, 2> topic_texts;
  // One section per topic key, holding the topic's title.
  std::string_view topic_index;
};

// LC_ALL, else LANG (an empty value counts; one that is not UTF-8 does
// not), cut at the first "-", "." or "_" and lower-cased: one of the nine
// codes, else "en".
std::string language_from_env();
// The same reading of given values (nothing: the variable is not set).
std::string language_from(std::optional<std::string_view> lc_all, std::optional<std::string_view> lang);

// The sectioned text and the demo set of a code, cut at the first "_" or "-"
// and lower-cased; "en" for any code that is none of the nine.
std::string_view language_table(std::string_view code);
const DemoSet& demo_for_language(std::string_view code);

// The content of the section `key`, its trailing white space removed; empty
// when there is no such section.
std::string text(std::string_view sectioned, std::string_view key);

std::string welcome_prompt(std::string_view code);
std::string welcome_reply(std::string_view code);
std::string welcome_summary(std::string_view code);

// The answer to a Prompt: the topic whose title (in any language) the Prompt
// contains, in the given language; else how to get the Agent going, for an
// app without a Server (`no_server`) or a Server whose Agent is not signed in.
std::string answer(std::string_view prompt, bool no_server, std::string_view code);

}  // namespace vemor::guide
