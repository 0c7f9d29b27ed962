#include "server/src/git/entries.h"

#include <gtest/gtest.h>

namespace vemor::git {
namespace {

TEST(GitStatusEntries, PorcelainZ) {
  using namespace std::string_literals;
  // What `status --porcelain -z` writes: a rename's new name, then its old.
  std::string output =
      "?? new dir/\0"
      " M a.txt\0"
      "R  new\0old\0"
      "R  sub/a c.txt\0sub/a b.txt\0"
      " M keep.txt -> notes\0"
      "?? sub/t\tab\0"
      "A  sub/q\"uote\0"
      "?? sub/č.txt\0"
      "M\0"
      "?? \0"s;
  std::vector<StatusEntry> top = parse_status_entries(output, "");
  EXPECT_EQ(top, (std::vector<StatusEntry>{{"new dir/", {}},
                                            {"a.txt", {}},
                                            {"new", "old"},
                                            {"sub/a c.txt", "sub/a b.txt"},
                                            {"keep.txt -> notes", {}},
                                            {"sub/t\tab", {}},
                                            {"sub/q\"uote", {}},
                                            {"sub/č.txt", {}}}));
  std::vector<std::string> shown;
  for (const auto& entry : top) shown.push_back(entry.shown());
  // A file whose name holds " -> " reads like a rename; only the structure
  // above tells them apart.
  EXPECT_EQ(shown, (std::vector<std::string>{"new dir/", "a.txt", "old -> new", "sub/a b.txt -> sub/a c.txt",
                                             "keep.txt -> notes", "\"sub/t\\tab\"", "\"sub/q\\\"uote\"",
                                             "sub/č.txt"}));
  // Below the top only the project's part of each name is kept.
  auto below = parse_status_entries(output, "sub/");
  ASSERT_EQ(below.size(), top.size());
  EXPECT_EQ(below[3], (StatusEntry{"a c.txt", "a b.txt"}));
  EXPECT_EQ(below[7].shown(), "č.txt");
  // An output kept only up to a limit can end after a rename's new name: the
  // entry is not whole and is left out.
  EXPECT_EQ(parse_status_entries("?? a\0R  new\0"s, ""), (std::vector<StatusEntry>{{"a", {}}}));
}

}  // namespace
}  // namespace vemor::git
