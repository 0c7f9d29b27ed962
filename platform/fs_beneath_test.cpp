#include "platform/fs_beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/process.h"

namespace vemor::fs {
namespace {

namespace stdfs = std::filesystem;

// A project with a folder inside and, beside it, an outside folder holding
// what planted links point at.
struct Planted {
  testing::TempDir dir;
  stdfs::path project = dir / "project";
  stdfs::path outside = dir / "outside";

  Planted() {
    stdfs::create_directories(project / "real");
    stdfs::create_directories(outside / "folder");
    EXPECT_TRUE(write_file(outside / "rc", "outside\n"));
    EXPECT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
    stdfs::create_directory_symlink(outside / "folder", project / "linked");
    stdfs::create_symlink(outside / "rc", project / "rc");
    stdfs::create_symlink("/dev/zero", project / "zero");
    stdfs::create_symlink(outside / "fifo", project / "fifo-link");
    EXPECT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
  }

  Beneath root() { return open_root(project).value(); }
  std::string rc() { return read_file(outside / "rc").value(); }
  bool outside_untouched() {
    return rc() == "outside\n" && stdfs::is_empty(outside / "folder") && stdfs::is_fifo(outside / "fifo");
  }
};

TEST(FsBeneath, FoldersAreOpenedAndMadeWithoutFollowingALink) {
  Planted p;
  auto root = p.root();
  auto made = open_beneath(root, {"real", "a", "b"}, true);
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_TRUE(stdfs::is_directory(p.project / "real" / "a" / "b"));
  EXPECT_EQ(made->shown, (p.project / "real" / "a" / "b").string());
  ASSERT_TRUE(write_in_place(*made, "x.md", "x"));
  EXPECT_EQ(read_file(p.project / "real" / "a" / "b" / "x.md").value(), "x");

  auto missing = open_beneath(root, {"real", "none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // A link at the first, middle or last step is refused and named, with or
  // without `create`; nothing is made behind it.
  for (bool create : {false, true}) {
    auto first = open_beneath(root, {"linked", "sub"}, create);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().joined(), (p.project / "linked").string() + " is a link, which is not followed");
    auto last = open_beneath(root, {"linked"}, create);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind(), ErrorKind::permission_denied);
    auto file = open_beneath(root, {"rc", "sub"}, create);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), (p.project / "rc").string() + " is a link, which is not followed");
  }
  stdfs::create_directory_symlink(p.outside / "folder", p.project / "real" / "a" / "deep");
  auto deep = open_beneath(root, {"real", "a", "deep", "x"}, true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), (p.project / "real" / "a" / "deep").string() + " is a link, which is not followed");
  ASSERT_TRUE(write_file(p.project / "plain", ""));
  auto through_file = open_beneath(root, {"plain"});
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message(), (p.project / "plain").string() + " is not a folder");
  EXPECT_FALSE(open_beneath(root, {".."}));
  EXPECT_FALSE(open_beneath(root, {"real/a"}));
  EXPECT_TRUE(p.outside_untouched());
}

TEST(FsBeneath, OnlyRegularFilesAreReadAndNeverBeyondTheCap) {
  Planted p;
  auto root = p.root();
  ASSERT_TRUE(write_file(p.project / "small", "abc"));
  EXPECT_EQ(read_regular(root, "small", 3).value(), "abc");
  auto large = read_regular(root, "small", 2);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), ErrorKind::invalid_data);
  EXPECT_EQ(large.error().message(), (p.project / "small").string() + " is larger than 2 bytes");
  EXPECT_EQ(read_regular(root, "absent", 10).error().kind(), ErrorKind::not_found);

  struct Case {
    const char* name;
    const char* error;
  };
  // None of these blocks or grows: a FIFO is not waited on, /dev/zero is not
  // read, the link to a regular file outside is not followed.
  for (auto [name, error] : {Case{"rc", "is a link, which is not followed"},
                             Case{"zero", "is a link, which is not followed"},
                             Case{"fifo-link", "is a link, which is not followed"},
                             Case{"fifo", "is not a regular file"}, Case{"real", "is not a regular file"}}) {
    auto read = read_regular(root, name, 1 << 20);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message(), (p.project / name).string() + " " + error) << name;
  }
}

TEST(FsBeneath, WritesNeverGoThroughALink) {
  Planted p;
  auto root = p.root();
  for (const char* name : {"rc", "zero", "fifo-link", "fifo", "real"}) {
    EXPECT_FALSE(write_in_place(root, name, "planted")) << name;
    EXPECT_FALSE(write_replacing(root, name, "planted")) << name;
    EXPECT_FALSE(append_existing(root, name, "planted")) << name;
  }
  EXPECT_TRUE(stdfs::is_symlink(p.project / "rc"));
  EXPECT_TRUE(p.outside_untouched());

  // Appending never creates; in place and replacing do.
  EXPECT_EQ(append_existing(root, "new", "x").error().kind(), ErrorKind::not_found);
  EXPECT_FALSE(stdfs::exists(p.project / "new"));
  ASSERT_TRUE(write_in_place(root, "new", "one\n", 0600));
  ASSERT_TRUE(append_existing(root, "new", "two\n"));
  EXPECT_EQ(read_file(p.project / "new").value(), "one\ntwo\n");
  EXPECT_EQ(file_mode(p.project / "new").value() & 0077, 0u);
  ASSERT_TRUE(write_replacing(root, "new", "whole\n"));
  EXPECT_EQ(read_file(p.project / "new").value(), "whole\n");
  ASSERT_TRUE(write_replacing(root, "fresh", "made\n"));
  EXPECT_EQ(read_file(p.project / "fresh").value(), "made\n");
  // No temporary file is left beside them.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(p.project)) ++entries;
  EXPECT_EQ(entries, 8);
}

}  // namespace
}  // namespace vemor::fs
