#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/fs.h"

namespace vemor::temp_dir {
namespace {

TEST(TempDir, PrivateAndExclusive) {
  auto dir = path();
  ASSERT_TRUE(dir) << dir.error().joined();
  EXPECT_EQ(path().value(), *dir);
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  auto file = create_file("probe", "content");
  ASSERT_TRUE(file) << file.error().joined();
  EXPECT_EQ(fs::read_file(*file).value(), "content");
  EXPECT_EQ(fs::file_mode(*file).value(), 0600u);
  // A name that exists is never written through.
  auto again = create_file("probe", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::already_exists);
  EXPECT_EQ(fs::read_file(*file).value(), "content");

  auto copy = copy_in("copy", *file);
  ASSERT_TRUE(copy);
  EXPECT_EQ(fs::read_file(*copy).value(), "content");
  EXPECT_FALSE(copy_in("missing", *dir / "nothing"));
  EXPECT_FALSE(fs::exists(*dir / "missing"));
  remove_file(*file);
  remove_file(*copy);
  remove_file(*copy);
  EXPECT_FALSE(fs::exists(*file));
}

}  // namespace
}  // namespace vemor::temp_dir
