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

  // One that exists is left as it is.
  auto kept = dir / "kept";
  std::filesystem::create_directory(kept);
  ASSERT_TRUE(create_state_dir(kept));
  EXPECT_FALSE(fs::exists(kept / ".gitignore"));
}

}  // namespace
}  // namespace vemor::state_files
