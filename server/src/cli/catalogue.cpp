#include "server/src/cli/catalogue.h"


#include <algorithm>

#include "platform/text.h"
#include "server/src/cli/catalogue_tables.h"

namespace vemor::catalogue {

namespace {

std::string_view cut_code(std::string_view value) {
  auto at = value.find_first_of("-._");
  return at == std::string_view::npos ? value : value.substr(0, at);
}

void substitute(std::string& text, size_t index, std::string_view argument) {
  auto placeholder = fmt::format("{{{}}}", index);
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), argument);
    pos += argument.size();
  }
}

}  // namespace

std::span<const std::string_view> keys() { return kKeys; }

std::span<const MessageTable> tables() { return kTables; }

std::expected<std::string, std::string> parse_language(std::string_view value) {
  auto code = text::to_lower(cut_code(value));
  for (auto known : kLanguages) {
    if (code == known) return code;
  }
  std::string list;
  for (auto known : kLanguages) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return std::unexpected(fmt::format("unknown language \u201E{}\" \u2014 try one of: {}", value, list));
}

const MessageTable* catalogue_for_language(std::string_view code) {
  auto cut = text::to_lower(cut_code(code));
  if (cut.size() != 2) return nullptr;
  for (const auto& table : kTables) {
    if (table.code == cut) return &table;
  }
  return nullptr;
}

std::string translate_plain(const MessageTable* table, std::string_view english) {
  if (table) {
    for (const auto& pair : table->pairs) {
      if (pair.english == english) return std::string(pair.translation);
    }
  }
  return std::string(english);
}

std::string translate(const MessageTable* table, std::string_view english,
                      std::initializer_list<std::string_view> arguments) {
  auto text = translate_plain(table, english);
  size_t i = 0;
  for (auto argument : arguments) substitute(text, i++, argument);
  return text;
}

std::string translate(const MessageTable* table, std::string_view english,
                      std::span<const std::string> arguments) {
  auto text = translate_plain(table, english);
  for (size_t i = 0; i < arguments.size(); ++i) substitute(text, i, arguments[i]);
  return text;
}

std::vector<std::string> answer_words(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> words;
  for (auto list : texts) {
    for (auto piece : text::split(list, ',')) {
      auto word = text::to_lower(text::trim(piece));
      if (!word.empty()) words.push_back(std::move(word));
    }
  }
  return words;
}

std::vector<std::string> yes_answers(const MessageTable* table) {
  std::string_view translation;
  if (table) {
    for (const auto& pair : table->pairs) {
      if (pair.english == "y,yes") {
        translation = pair.translation;
        break;
      }
    }
  }
  auto words = answer_words({"y,yes", translation});
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

bool read_yes_no_answer(const MessageTable* table, std::string_view answer, bool default_answer) {
  auto word = text::to_lower(text::trim(answer));
  if (word.empty()) return default_answer;
  auto yes = yes_answers(table);
  return std::find(yes.begin(), yes.end(), word) != yes.end();
}

// Only Windows has console windows to hide.
bool no_console_window() { return false; }

}  // namespace vemor::catalogue
