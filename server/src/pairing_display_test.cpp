#include "server/src/pairing_display.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::main {
namespace {

// The drawn lines back as a grid of modules (true: dark).
std::vector<std::vector<bool>> modules_of(const std::string& drawing) {
  std::vector<std::vector<bool>> grid;
  for (auto line : text::split(drawing, '\n')) {
    std::vector<bool> upper, lower;
    for (size_t pos = 0; pos < line.size();) {
      char32_t c = text::next_code_point(line, pos);
      upper.push_back(c == U'\u2588' || c == U'\u2580');
      lower.push_back(c == U'\u2588' || c == U'\u2584');
    }
    grid.push_back(upper);
    grid.push_back(lower);
  }
  return grid;
}

// A PGM picture with 6 pixels per module, as a camera would see the console.
std::string pgm_of(const std::vector<std::vector<bool>>& grid) {
  constexpr size_t kScale = 6;
  size_t w = grid.at(0).size() * kScale, h = grid.size() * kScale;
  std::string out = fmt::format("P5\n{} {}\n255\n", w, h);
  for (const auto& row : grid)
    for (size_t r = 0; r < kScale; ++r)
      for (bool dark : row) out.append(kScale, dark ? '\0' : '\xff');
  return out;
}

TEST(PairingDisplay, ScannerReadsTheLinkBack) {
  testing::TempDir dir;
  const std::string links[] = {
      "https://vemor.app/p#vmpair:1:qQFiAXhAYWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm"
      "MDEyMzQ1Njc4OQN0MTkyLjE2OC4xLjIwOjQ0MzMwBEAFWCDx8vP09fb3-Pn6-_z9_v8AAQIDBAUGBwgJCgsMDQ4PBhpnZmVkB3BzaG9w"
      "IMK3IERFU0stMQhg",
      "x",
  };
  for (const auto& link : links) {
    auto drawing = render_pairing_qr(link).value();
    auto grid = modules_of(drawing);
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
    ASSERT_TRUE(fs::write_file(dir / "code.pgm", pgm_of(grid)).has_value());
    auto scan = testing::run_program({"zbarimg", "--raw", "-q", (dir / "code.pgm").string()});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, link + "\n");
  }
}

TEST(PairingDisplay, TextTooLongForAQrCode) {
  auto r = render_pairing_qr(std::string(4000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "building the QR code");
}

}  // namespace
}  // namespace vemor::main
