#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vemor::log {
namespace {

TEST(Log, LineLayout) {
  auto line = format_line_for_test("server::session", spdlog::level::info, "session: hello");
  std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO server::session: session: hello\n)");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_NE(format_line_for_test("x", spdlog::level::err, "m").find("Z ERROR x: m"), std::string::npos);
  EXPECT_NE(format_line_for_test("x", spdlog::level::warn, "m").find("Z  WARN x: m"), std::string::npos);
  EXPECT_NE(format_line_for_test("x", spdlog::level::trace, "m").find("Z TRACE x: m"), std::string::npos);
}

TEST(Log, FilterDirectives) {
  auto filter = parse_filter("warn,server=debug,server::control=trace", true);
  ASSERT_TRUE(filter);
  EXPECT_EQ(level_for(*filter, "vemor_server"), spdlog::level::warn);
  EXPECT_EQ(level_for(*filter, "server::session"), spdlog::level::debug);
  EXPECT_EQ(level_for(*filter, "server::control"), spdlog::level::trace);
  EXPECT_EQ(level_for(*filter, "serverx"), spdlog::level::warn);

  EXPECT_FALSE(parse_filter("loud", true));
  EXPECT_FALSE(parse_filter("info,x=loud", true));
  EXPECT_FALSE(parse_filter("", true));

  std::vector<std::string> skipped;
  auto lenient = parse_filter("debug,x=loud", false, &skipped);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(level_for(*lenient, "anything"), spdlog::level::debug);
  EXPECT_EQ(skipped, std::vector<std::string>{"x=loud"});
  EXPECT_EQ(level_for({}, "anything"), spdlog::level::info);
}

}  // namespace
}  // namespace vemor::log
