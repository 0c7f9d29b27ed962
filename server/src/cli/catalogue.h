// The message catalogue: every console text is written in English in the code
// and looked up in the table of the output language. The English text is the
// key, so a text without a translation stays English.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vemor::catalogue {

struct MessagePair {
  std::string_view english;
  std::string_view translation;
};

struct MessageTable {
  std::string_view code;
  std::span<const MessagePair> pairs;
};

// The nine output languages, in the order the refusal message lists them.
inline constexpr std::string_view kLanguages[] = {"en", "cs", "sk", "de", "pl", "uk", "es", "fr", "it"};

// The English keys, in catalogue order.
std::span<const std::string_view> keys();
// The eight translated tables (cs, sk, de, pl, uk, es, fr, it).
std::span<const MessageTable> tables();

// The language code of a value such as "cs_CZ.UTF-8", or the refusal message.
std::expected<std::string, std::string> parse_language(std::string_view value);
// The table for a code; nullptr (English) for "en" and anything unknown.
const MessageTable* catalogue_for_language(std::string_view code);

std::string translate(const MessageTable* table, std::string_view english,
                      std::initializer_list<std::string_view> arguments);
std::string translate(const MessageTable* table, std::string_view english,
                      std::span<const std::string> arguments);
std::string translate_plain(const MessageTable* table, std::string_view english);

// Answer words: each text split at ",", trimmed, lower-cased, empties dropped.
std::vector<std::string> answer_words(std::initializer_list<std::string_view> texts);
std::vector<std::string> yes_answers(const MessageTable* table);
bool read_yes_no_answer(const MessageTable* table, std::string_view answer, bool default_answer);

// True when the process runs without a console window of its own, so that
// child processes get none either. Linux has no console windows.
bool no_console_window();

}  // namespace vemor::catalogue
