#include "server/src/update/command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::update {
namespace {

TEST(UpdateCommand, TakesOnlyPlainFileNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"vemor-1.6.0-amd64.deb", true},
      {"..x", true},
      {"instalátor ž.deb", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\x1b[2Jb", false},
      {"a\xc2\x9b" "b", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) {
    auto checked = check_file_name(name);
    EXPECT_EQ(checked.has_value(), plain) << name;
  }
  EXPECT_EQ(check_file_name("../x").error().joined(), "the release feed's file name \"../x\" is not a plain file name");
  EXPECT_EQ(check_file_name("a\nb").error().joined(), "the release feed's file name \"a\\nb\" is not a plain file name");
}

TEST(UpdateCommand, ComparesTheChecksumAsTheFeedGivesIt) {
  const std::string digits = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(checksum_matches(digits, digits));
  EXPECT_TRUE(checksum_matches(upper, digits));
  EXPECT_FALSE(checksum_matches(" " + digits, digits));
  EXPECT_FALSE(checksum_matches(digits + " ", digits));
  EXPECT_FALSE(checksum_matches(digits.substr(1), digits));
  EXPECT_FALSE(checksum_matches("", digits));

  testing::TempDir dir;
  auto file = dir.path() / "abc";
  ASSERT_TRUE(fs::write_file(file, "abc"));
  EXPECT_EQ(file_sha256_hex(file).value(), digits);
  EXPECT_FALSE(file_sha256_hex(dir.path() / "missing"));
}

TEST(UpdateCommand, FindsDownloadsUnderHomeThenUserProfile) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::setenv("HOME", "/h", 1);
  ::setenv("USERPROFILE", "/u", 1);
  EXPECT_EQ(downloads_dir().value(), "/h/Downloads");
  ::unsetenv("HOME");
  EXPECT_EQ(downloads_dir().value(), "/u/Downloads");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(downloads_dir().error().joined(), "unknown home directory");
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vemor::update
