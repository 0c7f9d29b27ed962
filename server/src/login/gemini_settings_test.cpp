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

// Nesting deeper than JSON is read anywhere else makes the file invalid: the
// text is written again level by level, and a file nested a few hundred
// thousand levels deep overflowed the stack.
TEST(GeminiSettings, AFileNestedTooDeepCountsAsInvalid) {
  // `levels` counts the outer object.
  auto nested = [](std::size_t levels) {
    return R"({"modelProvider":"x","a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const std::string only_key = "{\n  \"modelProvider\": \"gemini\"\n}";
  EXPECT_EQ(gemini_settings_text(nested(100'000), true), only_key);
  EXPECT_EQ(gemini_settings_text(nested(100'000), false), std::nullopt);
  EXPECT_EQ(gemini_settings_text(nested(129), true), only_key);
  auto kept = gemini_settings_text(nested(128), false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with("{\n  \"a\": [\n    [\n")) << kept->substr(0, 40);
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

// The user keeps the CLI's settings elsewhere (a dotfiles folder) and links
// them in, as dotfile managers do, relatively: the file is edited where it
// lives and the link stays.
TEST(GeminiSettings, ALinkedFileIsEditedWhereItLives) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  auto kept = dir / "dotfiles" / "agy-settings.json";
  std::filesystem::create_directories(kept.parent_path());
  fs::write_file(kept, R"({"theme": "dark"})").value();
  auto file = dir / ".gemini" / "antigravity-cli" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink("../../dotfiles/agy-settings.json", file);

  ASSERT_TRUE(write_gemini_settings(true));
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(fs::read_file(kept).value(), "{\n  \"modelProvider\": \"gemini\",\n  \"theme\": \"dark\"\n}");
  ASSERT_TRUE(write_gemini_settings(false));
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(fs::read_file(kept).value(), "{\n  \"theme\": \"dark\"\n}");
}

}  // namespace
}  // namespace vemor::login
