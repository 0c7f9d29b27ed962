#include "kernel/src/guide/guide.h"

#include <cstdlib>

#include "kernel/src/guide/texts.h"
#include "platform/text.h"

namespace vemor::guide {

namespace {

const texts::Language* const kTexts[] = {&texts::cs, &texts::en, &texts::sk, &texts::de, &texts::pl,
                                         &texts::uk, &texts::es, &texts::fr, &texts::it};

// The documents the answers read, in this order in every demo set.
constexpr std::string_view kHowItAllWorks = "docs/explanations/how-it-all-works.md";
constexpr std::string_view kLogin = "docs/login.md";
constexpr std::string_view kTabs = "docs/tabs.md";
constexpr std::string_view kPath = "docs/how-it-works.md";

std::vector<DemoSet> make_demo_sets() {
  std::vector<DemoSet> out;
  for (const auto* t : kTexts) {
    out.push_back(DemoSet{t->code,
                          {{kHowItAllWorks, t->how_it_all_works}, {kLogin, t->login}, {kTabs, t->tabs}, {kPath, t->path}},
                          {t->agent_on_computer, t->data},
                          t->topic_index});
  }
  return out;
}

const std::vector<DemoSet>& demo_sets() {
  static const std::vector<DemoSet> sets = make_demo_sets();
  return sets;
}

// The index of the language a code names, cutting it at the first of `cuts`.
std::size_t language_index(std::string_view code, std::string_view cuts) {
  auto cut = code.find_first_of(cuts);
  auto lowered = text::to_lower(code.substr(0, cut));
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i] == lowered) return i;
  }
  return 1;  // en
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::string_view trim_end(std::string_view s) {
  auto trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

std::string_view trim_start(std::string_view s) {
  auto trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// The document of a demo set at `path`; empty when it has none.
std::string_view file_of(const DemoSet& set, std::string_view path) {
  for (const auto& [name, content] : set.files) {
    if (name == path) return content;
  }
  return {};
}

}  // namespace

std::string language_from(std::optional<std::string_view> lc_all, std::optional<std::string_view> lang) {
  // A value that is not text counts as no value.
  if (lc_all && !text::is_utf8(*lc_all)) lc_all.reset();
  if (lang && !text::is_utf8(*lang)) lang.reset();
  auto value = lc_all ? lc_all : lang;
  if (!value) return "en";
  return std::string(kLanguages[language_index(*value, "-._")]);
}

std::string language_from_env() { return language_from(environment("LC_ALL"), environment("LANG")); }

std::string_view language_table(std::string_view code) { return kTexts[language_index(code, "_-")]->sectioned; }

const DemoSet& demo_for_language(std::string_view code) { return demo_sets()[language_index(code, "_-")]; }

std::string text(std::string_view sectioned, std::string_view key) {
  std::string header = "=== " + std::string(key) + " ===";
  std::string out;
  bool collecting = false;
  while (!sectioned.empty()) {
    auto end = sectioned.find('\n');
    auto line = sectioned.substr(0, end);
    sectioned.remove_prefix(end == std::string_view::npos ? sectioned.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!collecting) {
      collecting = text::trim(line) == header;
      continue;
    }
    if (trim_start(line).starts_with("=== ") && trim_end(line).ends_with(" ===")) break;
    out += line;
    out += '\n';
  }
  return std::string(trim_end(out));
}

std::string welcome_prompt(std::string_view code) { return text(language_table(code), "prompt"); }
std::string welcome_reply(std::string_view code) { return text(language_table(code), "reply"); }
std::string welcome_summary(std::string_view code) { return text(language_table(code), "summary"); }

std::string answer(std::string_view prompt, bool no_server, std::string_view code) {
  for (const auto& set : demo_sets()) {
    for (auto topic : kTopics) {
      auto title = text(set.topic_index, topic);
      if (prompt.find(title) == std::string_view::npos) continue;
      const auto& chosen = demo_for_language(code);
      if (topic == "how-it-all-works") return std::string(file_of(chosen, kHowItAllWorks));
      if (topic == "agent-on-computer") return std::string(chosen.topic_texts[0]);
      if (topic == "data") return std::string(chosen.topic_texts[1]);
      if (topic == "login") return std::string(file_of(chosen, kLogin));
      if (topic == "tabs") return std::string(file_of(chosen, kTabs));
      return std::string(file_of(chosen, kPath));
    }
  }
  return text(language_table(code), no_server ? "no-server" : "not-logged-in");
}

}  // namespace vemor::guide
