#include "server/src/login/key_check.h"

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"
#include "tests/support/scoped_env.h"

namespace vemor::login {
namespace {

TEST(KeyVendor, ByPrefixAndTheChosenAgent) {
  struct Case {
    std::string text;
    bool codex;
    std::optional<KeyVendor> vendor;
  } cases[] = {
      {"sk-ant-api03-abc", false, KeyVendor::anthropic},
      {"sk-ant-api", true, KeyVendor::anthropic},
      // Nine bytes of the Anthropic prefix: an OpenAI key while Codex runs.
      {"sk-ant-ap", true, KeyVendor::openai},
      {"sk-ant-ap", false, std::nullopt},
      {"AIzaSyD-key", false, KeyVendor::google},
      {"AIz", true, std::nullopt},
      {"sk-proj-1", true, KeyVendor::openai},
      {"sk-proj-1", false, std::nullopt},
      {"sk", true, std::nullopt},
      {"abc#def", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_vendor(c.text, c.codex), c.vendor) << c.text << " " << c.codex;
}

TEST(JudgeKeyCheck, TheVendorsTexts) {
  struct Case {
    KeyVendor vendor;
    std::string output;
    std::optional<std::string> verdict;
  } cases[] = {
      {KeyVendor::anthropic, "200\n", std::nullopt},
      {KeyVendor::google, " 200 ", std::nullopt},
      {KeyVendor::anthropic, "401", "Anthropic klíč odmítl — zkontroluj, že je celý a platný."},
      {KeyVendor::openai, "403\n", "OpenAI klíč odmítl — zkontroluj, že je celý a platný."},
      {KeyVendor::google, "400", "Google klíč odmítl — zkontroluj, že je celý a platný."},
      {KeyVendor::anthropic, "400", "Anthropic odpověděl nečekaně (400)."},
      {KeyVendor::openai, "400", "OpenAI odpověděl nečekaně (400)."},
      {KeyVendor::google, "chyba fetch failed\n", "Spojení s Googlem selhalo (chyba fetch failed)."},
      {KeyVendor::anthropic, "chyba x", "Spojení s Anthropicem selhalo (chyba x)."},
      {KeyVendor::openai, "chyba", "Spojení s OpenAI selhalo (chyba)."},
      {KeyVendor::openai, "chyb", "OpenAI odpověděl nečekaně (chyb)."},
      {KeyVendor::anthropic, "", "Anthropic odpověděl nečekaně ()."},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_key_check(c.vendor, c.output), c.verdict) << c.output;
}

TEST(KeyCheckScript, ReadsTheKeyFromTheEnvironment) {
  auto script = key_check_script(KeyVendor::anthropic, "https://127.0.0.1:9");
  EXPECT_EQ(script,
            "const K=process.env.VEMOR_KLIC;fetch(\"https://127.0.0.1:9/v1/models?limit=1\","
            "{headers:{\"x-api-key\":K,\"anthropic-version\":\"2023-06-01\"}})"
            ".then(r=>console.log(r.status)).catch(e=>console.log(\"chyba \"+e.message))");
}

// A key node's request cannot carry (a line break pasted into it) comes back
// inside the fetch error, which is logged and shown: the key must not.
TEST(CheckKey, AKeyTheRequestRefusesIsNotEchoed) {
  // The request fails before it is sent; a port nobody listens on all the same.
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_MODEL_LIST_BASE", "https://127.0.0.1:1");
  rt::Runtime rt;
  struct Case {
    KeyVendor vendor;
    std::string key;
    std::string failed;
  } cases[] = {
      {KeyVendor::anthropic, "sk-ant-api03-first-half-of-it\nsecond-half-of-it", "Spojení s Anthropicem selhalo (chyba "},
      {KeyVendor::google, "AIzaFirstHalfOfTheKey\nSecondHalfOfTheKey", "Spojení s Googlem selhalo (chyba "},
      {KeyVendor::openai, "sk-proj-first-half\rsecond-half", "Spojení s OpenAI selhalo (chyba "},
  };
  for (const auto& c : cases) {
    auto verdict = rt.block_on(check_key(c.vendor, std::nullopt, c.key));
    ASSERT_TRUE(verdict) << c.key;
    EXPECT_TRUE(verdict->starts_with(c.failed)) << *verdict;
    for (auto half : {c.key.substr(0, c.key.find_first_of("\r\n")), c.key.substr(c.key.find_first_of("\r\n") + 1)}) {
      EXPECT_EQ(verdict->find(half), std::string::npos) << *verdict;
    }
  }
}

}  // namespace
}  // namespace vemor::login
