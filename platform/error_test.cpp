#include "platform/error.h"

#include <gtest/gtest.h>

namespace vemor {
namespace {

Error chain(std::initializer_list<std::string> messages) {
  std::vector<std::string> all(messages);
  Error error(all.back());
  for (auto it = all.rbegin() + 1; it != all.rend(); ++it) error.context(*it);
  return error;
}

TEST(ErrorReport, Layout) {
  struct Case {
    Error error;
    std::string report;
  } cases[] = {
      {chain({"no causes"}), "Error: no causes\n"},
      {chain({"outer", "root"}), "Error: outer\n\nCaused by:\n    root\n"},
      {chain({"outer", "middle", "root"}), "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {chain({"a", "b", "c", "d"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n"},
      {chain({"outer", "line one\nline two"}), "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {chain({"outer", "x", "first\nsecond"}), "Error: outer\n\nCaused by:\n    0: x\n    1: first\n       second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

TEST(ErrorReport, ElevenCausesKeepTheNumbersAligned) {
  Error error("root");
  for (int i = 0; i < 11; ++i) error.context(fmt::format("level {}", i));
  auto report = error_report(error);
  EXPECT_NE(report.find("\n    9: level 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: root\n"), std::string::npos) << report;
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = TRY(parse_positive(v).context("checking the input"));
  return x * 2;
}

Result<void> only_checks(int v) {
  TRY(parse_positive(v));
  return {};
}

TEST(Result, TryPropagatesWithContext) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), "checking the input: not positive");
  EXPECT_TRUE(only_checks(1));
  EXPECT_FALSE(only_checks(0));
}

TEST(Error, OsErrorsNameTheReasonAndCode) {
  auto e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace vemor
