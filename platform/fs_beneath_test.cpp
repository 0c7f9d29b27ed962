#include "platform/fs_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether `fd` is the folder at `path`.
bool same_folder(int fd, const stdfs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A walk far deeper than the folders it holds open finds each folder again,
// on the way down and back up, holding no more than its few descriptors;
// a link on the way is never entered.
TEST(FolderChain, HoldsAFewFoldersAndComesBackToEachAsItWas) {
  testing::TempDir dir;
  constexpr std::size_t kDepth = 3 * FolderChain::kHeld;
  std::vector<stdfs::path> paths{dir / "top"};
  for (std::size_t i = 0; i < kDepth; ++i) paths.push_back(paths.back() / "d");
  stdfs::create_directories(paths.back());
  stdfs::create_directory_symlink(dir.path(), paths.back() / "link");
  Fd top(::open(paths[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::size_t before = open_descriptors();
  FolderChain chain(top.get());
  for (std::size_t i = 1; i <= kDepth; ++i) {
    ASSERT_TRUE(chain.enter("d")) << i;
    EXPECT_TRUE(same_folder(chain.deepest().value(), paths[i])) << i;
    EXPECT_LE(open_descriptors(), before + FolderChain::kHeld) << i;
  }
  EXPECT_FALSE(chain.enter("link"));
  EXPECT_FALSE(chain.enter("missing"));
  EXPECT_EQ(chain.depth(), kDepth);
  for (std::size_t i = kDepth; i-- > 0;) {
    chain.leave();
    ASSERT_EQ(chain.depth(), i);
    auto fd = chain.deepest();
    ASSERT_TRUE(fd) << i << " " << fd.error().joined();
    EXPECT_TRUE(same_folder(*fd, paths[i])) << i;
    EXPECT_LE(open_descriptors(), before + FolderChain::kHeld) << i;
  }
  EXPECT_EQ(*chain.deepest(), top.get());
}

// Folders above those held open, moved while the walk is below them: the
// walk comes back to the very folder it entered, wherever it went, as a
// held descriptor would; one it can reach neither from below nor where it
// was is lost to it, never taken for whatever is now at its name. A folder
// that stayed where it was is found there when the one below it was moved
// out of it.
TEST(FolderChain, AFolderMovedMeanwhileIsTheOneEnteredOrLost) {
  struct Case {
    std::vector<std::string> moved;  // below top, each moved to top/away<n> in turn
    bool replaced;                   // a new folder is made at each name
    std::string first_at;            // where the first folder below top is found; "" lost
  };
  const std::vector<Case> cases = {
      {{"d"}, true, "away0"},           // the first folder, renamed and replaced: still the one entered
      {{"d/d"}, false, "d"},            // the second taken out of the first: the first stayed
      {{"d/d"}, true, "d"},             // and replaced: the same
      {{"d/d", "d"}, false, ""},        // the first moved too: reached neither way
      {{"d/d", "d"}, true, ""},         // and replaced: the new one is not taken for the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.moved, " "), c.replaced ? " replaced" : ""));
    testing::TempDir dir;
    const stdfs::path top_path = dir / "top";
    constexpr std::size_t kDepth = 2 * FolderChain::kHeld;
    stdfs::path bottom = top_path;
    for (std::size_t i = 0; i < kDepth; ++i) bottom /= "d";
    stdfs::create_directories(bottom);
    Fd top(::open(top_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderChain chain(top.get());
    for (std::size_t i = 0; i < kDepth; ++i) ASSERT_TRUE(chain.enter("d"));
    for (std::size_t i = 0; i < c.moved.size(); ++i) {
      stdfs::rename(top_path / c.moved[i], top_path / fmt::format("away{}", i));
      if (c.replaced) stdfs::create_directories(top_path / c.moved[i]);
    }
    for (std::size_t i = kDepth; i-- > 2;) {
      chain.leave();
      EXPECT_TRUE(chain.deepest()) << i;
    }
    chain.leave();
    auto first = chain.deepest();
    if (c.first_at.empty()) {
      EXPECT_FALSE(first);
      EXPECT_FALSE(chain.enter("d"));
    } else {
      ASSERT_TRUE(first) << first.error().joined();
      EXPECT_TRUE(same_folder(*first, top_path / c.first_at));
    }
    chain.leave();
    EXPECT_EQ(*chain.deepest(), top.get());
  }
}

}  // namespace
}  // namespace vemor::fs
