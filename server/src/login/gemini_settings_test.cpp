#include "server/src/login/gemini_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::login {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(GeminiSettings, Edits) {
  struct Case {
    std::string_view old_text;
    bool key_use;
    std::optional<std::string_view> text;
  } cases[] = {
      {"", true, "{\n  \"modelProvider\": \"gemini\"\n}"},
      {"", false, std::nullopt},
      {R"({"z": {"b": 1, "a": [1, 2.5]}, "modelProvider": "x", "a": "é"})", true,
       "{\n  \"a\": \"é\",\n  \"modelProvider\": \"gemini\",\n  \"z\": {\n    \"a\": [\n      1,\n      2.5\n    ],\n"
       "    \"b\": 1\n  }\n}"},
      {R"({"modelProvider": "gemini", "b": {}, "a": []})", false, "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"not json", true, "{\n  \"modelProvider\": \"gemini\"\n}"},
      {"not json", false, std::nullopt},
      {"[1, 2]", true, "{\n  \"modelProvider\": \"gemini\"\n}"},
  };
  for (const auto& c : cases) {
    auto text = gemini_settings_text(c.old_text, c.key_use);
    if (c.text) {
      ASSERT_TRUE(text) << c.old_text;
      EXPECT_EQ(*text, *c.text) << c.old_text;
    } else {
      EXPECT_EQ(text, std::nullopt) << c.old_text;
    }
  }
}

TEST(GeminiSettings, TheFileInTheHome) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  auto file = dir / ".gemini" / "antigravity-cli" / "settings.json";
  ASSERT_TRUE(write_gemini_settings(false));
  EXPECT_FALSE(std::filesystem::exists(dir / ".gemini"));
  ASSERT_TRUE(write_gemini_settings(true));
  EXPECT_EQ(fs::read_file(file).value(), "{\n  \"modelProvider\": \"gemini\"\n}");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(write_gemini_settings(false));
  EXPECT_EQ(fs::read_file(file).value(), "{}");
  EXPECT_EQ(fs::file_mode(file).value() & 0777, 0640u);

  env.set("HOME", std::nullopt);
  auto refused = write_gemini_settings(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "domovský adresář");
}

}  // namespace
}  // namespace vemor::login
