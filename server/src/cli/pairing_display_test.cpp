#include "server/src/cli/pairing_display.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/qr_scan.h"

namespace vemor::main {
namespace {

TEST(PairingDisplay, ScannerReadsTheLinkBack) {
  const std::string links[] = {
      "https://vemor.app/p#vmpair:1:qQFiAXhAYWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm"
      "MDEyMzQ1Njc4OQN0MTkyLjE2OC4xLjIwOjQ0MzMwBEAFWCDx8vP09fb3-Pn6-_z9_v8AAQIDBAUGBwgJCgsMDQ4PBhpnZmVkB3BzaG9w"
      "IMK3IERFU0stMQhg",
      "x",
  };
  for (const auto& link : links) {
    auto drawing = render_pairing_qr(link).value();
    auto grid = testing::qr_modules(drawing);
    // Every line as wide as the code plus the quiet zone on both sides.
    auto lines = text::split(drawing, '\n');
    size_t width = grid.at(0).size();
    for (auto line : lines) {
      size_t n = 0;
      for (size_t pos = 0; pos < line.size(); ++n) text::next_code_point(line, pos);
      EXPECT_EQ(n, width);
    }
    EXPECT_EQ(lines.size(), (width + 1) / 2);
    EXPECT_FALSE(drawing.ends_with('\n'));
    // The quiet zone: the first and last four columns blank.
    for (const auto& row : grid) {
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(row[i]);
        EXPECT_FALSE(row[width - 1 - i]);
      }
    }
    EXPECT_EQ(testing::scan_qr_drawing(drawing), link);
  }
}

TEST(PairingDisplay, TextTooLongForAQrCode) {
  auto r = render_pairing_qr(std::string(4000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "building the QR code");
}

}  // namespace
}  // namespace vemor::main
