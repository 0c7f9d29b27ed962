#include "server/src/state/state_files.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::state_files {
namespace {

TEST(StateFiles, ANewStateDirectoryKeepsGitOut) {
  testing::TempDir dir;
  auto state = dir / "project" / "state";
  ASSERT_TRUE(create_state_dir(state));
  EXPECT_EQ(*fs::file_mode(state), 0700u);
  EXPECT_EQ(*fs::read_file(state / ".gitignore"), "*\n");

  // One made before the .gitignore was written at creation gets it too; one
  // the user wrote stays as it is.
  auto old = dir / "old";
  std::filesystem::create_directory(old);
  std::filesystem::permissions(old, std::filesystem::perms::owner_all);
  ASSERT_TRUE(create_state_dir(old));
  EXPECT_EQ(*fs::read_file(old / ".gitignore"), "*\n");
  EXPECT_EQ(*fs::file_mode(old), 0700u);
  ASSERT_TRUE(fs::write_file(old / ".gitignore", "*\n!notes\n"));
  ASSERT_TRUE(create_state_dir(old));
  EXPECT_EQ(*fs::read_file(old / ".gitignore"), "*\n!notes\n");
}

TEST(StateFiles, OneServerAtATimeHoldsTheStateDirectory) {
  testing::TempDir dir;
  auto state = dir / "state";
  ASSERT_TRUE(create_state_dir(state));
  {
    auto held = hold_state_dir(state);
    ASSERT_TRUE(held) << held.error().joined();
    auto second = hold_state_dir(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(), "another Server already runs with the state directory " + state.string());
  }
  // Let go, it can be held again.
  EXPECT_TRUE(hold_state_dir(state));
  EXPECT_FALSE(hold_state_dir(dir / "missing"));
}

// A state directory whose name is not UTF-8 is named in the messages with a
// replacement character where a byte is not: they are text.
TEST(StateFiles, TheMessagesNameTheStateDirectoryAsText) {
  testing::TempDir dir;
  auto state = dir / "caf\xe9";
  const std::string shown = dir.path().string() + "/caf\ufffd";
  ASSERT_TRUE(create_state_dir(state));
  auto held = hold_state_dir(state);
  ASSERT_TRUE(held) << held.error().joined();
  auto second = hold_state_dir(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().joined(), "another Server already runs with the state directory " + shown);
  auto missing = hold_state_dir(state / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain()[0], "opening " + shown + "/gone");
}

}  // namespace
}  // namespace vemor::state_files
