#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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
  // Only a regular file is copied: a device never ends, nor does a wait for
  // a FIFO's writer.
  EXPECT_FALSE(copy_in("device", "/dev/null"));
  EXPECT_FALSE(fs::exists(*dir / "device"));
  remove_file(*file);
  remove_file(*copy);
  remove_file(*copy);
  EXPECT_FALSE(fs::exists(*file));
}

// The directory removed under the running Server (a cleaner of the
// temporary folder, a user's `rm -rf /tmp/*`), perhaps with another entry
// put in its place: files go into a private directory made anew, never
// through what now has the old name.
TEST(TempDir, ADirectoryRemovedUnderUsIsMadeAgain) {
  auto elsewhere = std::filesystem::temp_directory_path() / fmt::format("vemor-elsewhere-{}", ::getpid());
  struct Case {
    const char* what;
    bool link_in_its_place;
  } cases[] = {
      {"removed", false},
      {"a link to another folder in its place", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto old = path();
    ASSERT_TRUE(old) << old.error().joined();
    std::filesystem::remove_all(*old);
    std::filesystem::create_directory(elsewhere);
    if (c.link_in_its_place) std::filesystem::create_directory_symlink(elsewhere, *old);

    auto file = create_file("probe", "content");
    ASSERT_TRUE(file) << file.error().joined();
    EXPECT_EQ(fs::read_file(*file).value(), "content");
    EXPECT_FALSE(fs::exists(elsewhere / "probe"));
    auto now = path();
    ASSERT_TRUE(now);
    EXPECT_EQ(file->parent_path(), *now);
    struct stat st{};
    ASSERT_EQ(::lstat(now->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    remove_file(*file);
    std::error_code ignored;
    std::filesystem::remove(*old, ignored);
    std::filesystem::remove_all(elsewhere, ignored);
  }
}

}  // namespace
}  // namespace vemor::temp_dir
