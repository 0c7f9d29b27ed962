#include "kernel/src/guide/guide.h"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vemor::guide {
namespace {

using Opt = std::optional<std::string_view>;

TEST(GuideLanguage, FromTheEnvironmentValues) {
  struct Case {
    Opt lc_all;
    Opt lang;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "cs_CZ.UTF-8", "cs"},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "de"},
      // An empty LC_ALL is a value: LANG is not read.
      {"", "cs_CZ.UTF-8", "en"},
      {std::nullopt, "C.UTF-8", "en"},
      {std::nullopt, "POSIX", "en"},
      {std::nullopt, "pt_BR.UTF-8", "en"},
      {std::nullopt, std::nullopt, "en"},
      {std::nullopt, "SK", "sk"},
      {std::nullopt, "uk-UA", "uk"},
      {std::nullopt, "it.UTF-8", "it"},
      {std::nullopt, "PL_pl", "pl"},
      {"english", std::nullopt, "en"},
      // A value that is not text counts as none.
      {"\xff\xfe", "es_ES.UTF-8", "es"},
      {std::nullopt, "fr\xc3", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from(c.lc_all, c.lang), c.expected)
        << (c.lc_all ? *c.lc_all : "(unset)") << " / " << (c.lang ? *c.lang : "(unset)");
  }
}

TEST(GuideLanguage, FromTheProcessEnvironment) {
  auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  auto lc_all = keep("LC_ALL");
  auto lang = keep("LANG");
  ::unsetenv("LC_ALL");
  ::setenv("LANG", "sk_SK.UTF-8", 1);
  EXPECT_EQ(language_from_env(), "sk");
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(language_from_env(), "fr");
  ::setenv("LC_ALL", "", 1);
  EXPECT_EQ(language_from_env(), "en");
  restore("LC_ALL", lc_all);
  restore("LANG", lang);
}

TEST(GuideLanguage, TablesAreFoundWithTheirOwnCuts) {
  const std::string slovak = welcome_prompt("sk");
  ASSERT_EQ(slovak, "Ako ťa sprevádzkujem?");
  for (std::string_view code : {"sk", "SK", "sk-SK", "sk_SK", "Sk_sk.UTF-8"}) {
    EXPECT_EQ(text(language_table(code), "prompt"), slovak) << code;
    EXPECT_EQ(demo_for_language(code).language, "sk") << code;
  }
  // "." cuts nothing here.
  for (std::string_view code : {"sk.UTF-8", "xx", "", "C", "-sk"}) {
    EXPECT_EQ(text(language_table(code), "prompt"), "How do I get you running?") << code;
    EXPECT_EQ(demo_for_language(code).language, "en") << code;
  }
}

TEST(GuideText, SectionsAreFoundLineByLine) {
  struct Case {
    std::string_view sectioned;
    std::string_view key;
    std::string_view expected;
  };
  const Case cases[] = {
      {"=== a ===\nx\n=== b ===\ny", "a", "x"},
      // The last line counts without its line feed.
      {"=== a ===\nx\n=== b ===\ny", "b", "y"},
      // White space around the header; CR LF line ends; trailing space dropped.
      {"  === a ===\t\r\n  x \r\ny\r\n\r\n \n=== b ===\r\n", "a", "  x \ny"},
      // Any header line ends the section, indented or not.
      {"=== a ===\nx\n   === anything at all ===  \ny", "a", "x"},
      {"=== a ===\nx\n=== a ===\ny", "a", "x"},
      // Not header lines: collected.
      {"=== a ===\n===x===\n=== y\nz ===\n", "a", "===x===\n=== y\nz ==="},
      // The key must match exactly.
      {"=== a  ===\nx\n", "a", ""},
      {"=== A ===\nx\n", "a", ""},
      {"=== ab ===\nx\n", "a", ""},
      {"no sections", "a", ""},
      {"", "a", ""},
      {"=== a ===\n", "a", ""},
      {"=== a ===", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.sectioned, c.key), c.expected) << ::testing::PrintToString(std::string(c.sectioned));
  }
  EXPECT_EQ(welcome_summary("en"), "Welcome to vemor");
  EXPECT_EQ(text(language_table("en"), "no-such-key"), "");
}

TEST(GuideAnswer, TopicsByTitleInAnyLanguageElseHowToGetGoing) {
  const auto& czech = demo_for_language("cs");
  const auto czech_how = std::string(czech.files.at(0).second);
  ASSERT_EQ(czech.files.at(0).first, "docs/explanations/how-it-all-works.md");
  EXPECT_EQ(answer("Tell me: What data costs", false, "cs"), czech.topic_texts[1]);
  EXPECT_EQ(answer("what data costs", false, "cs"), text(language_table("cs"), "not-logged-in"));
  // Czech titles are tried before English ones, whatever comes first in the Prompt.
  EXPECT_EQ(answer("What data costs, and Jak to celé funguje?", false, "cs"), czech_how);
  EXPECT_EQ(answer("", false, "cs"), text(language_table("cs"), "not-logged-in"));
  EXPECT_EQ(answer("", true, "sk"), text(language_table("sk"), "no-server"));
  EXPECT_EQ(answer("anything", false, "xx"), text(language_table("en"), "not-logged-in"));
  EXPECT_EQ(answer("Why the Agent runs on the computer", true, "xx"), demo_for_language("en").topic_texts[0]);
  // A Slovak title answers in the language asked for.
  EXPECT_EQ(answer("Záložky aplikácie?", false, "cs"), std::string(czech.files.at(2).second));
  EXPECT_EQ(answer("Přihlášení Agenta", false, "sk"), std::string(demo_for_language("sk").files.at(1).second));
  EXPECT_EQ(answer("Cesta jednoho zadání", false, "sk_SK"), std::string(demo_for_language("sk").files.at(3).second));
}

// --- the texts themselves ------------------------------------------------------

struct Expected {
  std::string_view code, prompt, summary, turn;
  std::array<std::string_view, 6> titles;
};

const Expected kExpected[] = {
    {"cs", "Jak tě zprovozním?", "Vítej v vemor", "Ukázkový režim",
     {"Jak to celé funguje", "Proč Agent běží na počítači", "Co stojí data", "Přihlášení Agenta", "Záložky aplikace",
      "Cesta jednoho zadání"}},
    {"en", "How do I get you running?", "Welcome to vemor", "Demo mode",
     {"How it all works", "Why the Agent runs on the computer", "What data costs", "Logging the Agent in",
      "The app's tabs", "The path of one piece of work"}},
    {"sk", "Ako ťa sprevádzkujem?", "Vitaj v vemor", "Ukážkový režim",
     {"Ako to celé funguje", "Prečo Agent beží na počítači", "Čo stoja dáta", "Prihlásenie Agenta",
      "Záložky aplikácie", "Cesta jedného zadania"}},
    {"de", "Wie bekomme ich dich zum Laufen?", "Willkommen bei vemor", "Demomodus",
     {"Wie das Ganze funktioniert", "Warum der Agent auf dem Rechner läuft", "Was Daten kosten",
      "Den Agenten anmelden", "Die Tabs der App", "Der Weg eines Auftrags"}},
    {"pl", "Jak cię uruchomię?", "Witaj w vemor", "Tryb demonstracyjny",
     {"Jak to wszystko działa", "Dlaczego Agent działa na komputerze", "Ile kosztują dane", "Logowanie Agenta",
      "Zakładki aplikacji", "Droga jednego zadania"}},
    {"uk", "Як тебе запустити?", "Вітаємо в vemor", "Демонстраційний режим",
     {"Як це все працює", "Чому Агент працює на комп'ютері", "Скільки коштують дані", "Вхід Агента",
      "Вкладки застосунку", "Шлях одного завдання"}},
    {"es", "¿Cómo te pongo en marcha?", "Bienvenido a vemor", "Modo de demostración",
     {"Cómo funciona todo esto", "Por qué el Agente se ejecuta en el ordenador", "Cuánto cuestan los datos",
      "Iniciar sesión con el Agente", "Las pestañas de la aplicación", "El camino de un encargo"}},
    {"fr", "Comment est-ce que je te mets en route ?", "Bienvenue dans vemor", "Mode démo",
     {"Comment tout cela fonctionne", "Pourquoi l'Agent tourne sur l'ordinateur", "Ce que coûtent les données",
      "Connecter l'Agent", "Les onglets de l'application", "Le chemin d'une demande"}},
    {"it", "Come ti metto in funzione?", "Benvenuto in vemor", "Modalità dimostrativa",
     {"Come funziona il tutto", "Perché l'Agente gira sul computer", "Quanto costano i dati", "L'accesso dell'Agente",
      "Le schede dell'app", "Il percorso di un incarico"}},
};

constexpr std::array<std::string_view, 6> kSections = {"prompt", "summary", "turn",
                                                       "reply",  "no-server", "not-logged-in"};
constexpr std::array<std::string_view, 6> kSectionOrder = {"prompt", "reply", "summary",
                                                           "turn",   "no-server", "not-logged-in"};

// Every long text of a language: the three long sections, the four demo
// documents and the two topic texts.
std::vector<std::string> long_texts(std::string_view code) {
  std::vector<std::string> out;
  for (auto key : {"reply", "no-server", "not-logged-in"}) out.push_back(text(language_table(code), key));
  const auto& set = demo_for_language(code);
  for (const auto& [path, content] : set.files) out.emplace_back(content);
  for (auto t : set.topic_texts) out.emplace_back(t);
  return out;
}

// The answer of a topic (by its place among the topic keys) in a demo set.
std::string topic_answer(const DemoSet& set, std::size_t topic) {
  switch (topic) {
    case 0: return std::string(set.files.at(0).second);
    case 1: return std::string(set.topic_texts[0]);
    case 2: return std::string(set.topic_texts[1]);
    default: return std::string(set.files.at(topic - 2).second);
  }
}

// The lines of a sectioned text that are headers, in order.
std::vector<std::string> headers(std::string_view sectioned) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= sectioned.size()) {
    auto end = sectioned.find('\n', at);
    auto line = text::trim(sectioned.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (line.starts_with("=== ") && line.ends_with(" ===")) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// The English sentences of the long texts that a translation must not keep:
// pieces between sentence ends and line ends, long enough to be prose.
std::set<std::string> english_sentences() {
  std::set<std::string> out;
  for (const auto& t : long_texts("en")) {
    std::string piece;
    auto flush = [&] {
      auto s = std::string(text::trim(piece));
      piece.clear();
      if (s.size() >= 24 && std::count(s.begin(), s.end(), ' ') >= 3) out.insert(s);
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c == '\n') {
        flush();
        continue;
      }
      piece += c;
      bool sentence_end = (c == '.' || c == '?' || c == '!' || c == ':' || c == ';') &&
                          (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\n');
      if (sentence_end) flush();
    }
    flush();
  }
  return out;
}

TEST(GuideTexts, EveryLanguageIsComplete) {
  ASSERT_EQ(std::size(kExpected), kLanguages.size());
  const auto english = english_sentences();
  ASSERT_GT(english.size(), 40u);
  const auto english_paths = demo_for_language("en").files;
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    const auto& e = kExpected[i];
    SCOPED_TRACE(std::string(e.code));
    ASSERT_EQ(kLanguages[i], e.code);
    const auto table = language_table(e.code);
    const auto& set = demo_for_language(e.code);
    EXPECT_EQ(set.language, e.code);

    // The six sections, each once, in their order, none empty.
    std::vector<std::string> wanted;
    for (auto key : kSectionOrder) wanted.push_back("=== " + std::string(key) + " ===");
    EXPECT_EQ(headers(table), wanted);
    for (auto key : kSections) EXPECT_FALSE(text(table, key).empty()) << key;
    EXPECT_EQ(welcome_prompt(e.code), e.prompt);
    EXPECT_EQ(welcome_summary(e.code), e.summary);
    EXPECT_EQ(text(table, "turn"), e.turn);
    EXPECT_EQ(welcome_reply(e.code), text(table, "reply"));

    // The topic titles, and each of them leads to its own answer.
    std::vector<std::string> topic_headers;
    for (auto key : kTopics) topic_headers.push_back("=== " + std::string(key) + " ===");
    EXPECT_EQ(headers(set.topic_index), topic_headers);
    for (std::size_t t = 0; t < kTopics.size(); ++t) {
      EXPECT_EQ(text(set.topic_index, kTopics[t]), e.titles[t]) << kTopics[t];
      // No title of another topic, in any language tried first, takes it over.
      EXPECT_EQ(answer("> " + std::string(e.titles[t]) + "?", false, e.code), topic_answer(set, t)) << kTopics[t];
      EXPECT_EQ(answer(e.titles[t], true, "en"), topic_answer(demo_for_language("en"), t)) << kTopics[t];
    }

    // The same documents everywhere; every long text a Markdown text with
    // something in it, the documents and topic texts under a level-1 heading.
    ASSERT_EQ(set.files.size(), english_paths.size());
    for (std::size_t f = 0; f < set.files.size(); ++f) EXPECT_EQ(set.files[f].first, english_paths[f].first);
    const auto texts = long_texts(e.code);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      EXPECT_GT(text::trim(texts[t]).size(), 200u) << t;
      if (t >= 3) {
        EXPECT_TRUE(texts[t].starts_with("# ") && !texts[t].starts_with("# \n")) << t;
      }
    }

    // What the answers must tell, whatever the language.
    const auto reply = welcome_reply(e.code);
    for (auto needed : {"claude auth login", "claude auth status", "\"loggedIn\": true", "vemor-server start",
                        "vemor-server pair", "README.md", "docs/", "\n1. ", "\n4. "}) {
      EXPECT_NE(reply.find(needed), std::string::npos) << "reply lacks " << needed;
    }
    const auto no_server = text(table, "no-server");
    for (auto needed : {"claude auth login", "claude auth status", "\n1. ", "\n4. "}) {
      EXPECT_NE(no_server.find(needed), std::string::npos) << "no-server lacks " << needed;
    }
    const auto not_logged_in = text(table, "not-logged-in");
    for (auto needed : {"claude auth login", "claude auth status", "ANTHROPIC_API_KEY", "docs/login.md", "\n1. ",
                        "\n3. "}) {
      EXPECT_NE(not_logged_in.find(needed), std::string::npos) << "not-logged-in lacks " << needed;
    }
    EXPECT_NE(set.files[3].second.find("```mermaid"), std::string::npos);

    // No web address anywhere.
    std::string all = std::string(table) + std::string(set.topic_index);
    for (const auto& t : texts) all += t;
    const auto lowered = text::to_lower(all);
    EXPECT_EQ(lowered.find("http"), std::string::npos);
    EXPECT_EQ(lowered.find("www."), std::string::npos);
    EXPECT_TRUE(text::is_utf8(all));

    // Translations keep no English prose.
    if (e.code == "en") continue;

    for (const auto& sentence : english) {
      EXPECT_EQ(all.find(sentence), std::string::npos) << "English left: " << sentence;
    }
    for (auto word : {" the ", " and ", " you ", " your ", " with ", " which "}) {
      EXPECT_EQ(lowered.find(word), std::string::npos) << "English word:" << word;
    }
  }
}

}  // namespace
}  // namespace vemor::guide
