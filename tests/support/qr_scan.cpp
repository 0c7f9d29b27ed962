#include "tests/support/qr_scan.h"

#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::testing {

std::vector<std::vector<bool>> qr_modules(std::string_view drawing) {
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

namespace {

// A PGM picture with 6 pixels per module.
std::string pgm_of(const std::vector<std::vector<bool>>& grid) {
  constexpr size_t kScale = 6;
  size_t w = grid.at(0).size() * kScale, h = grid.size() * kScale;
  std::string out = fmt::format("P5\n{} {}\n255\n", w, h);
  for (const auto& row : grid)
    for (size_t r = 0; r < kScale; ++r)
      for (size_t x = 0; x < grid.at(0).size(); ++x) out.append(kScale, x < row.size() && row[x] ? '\0' : '\xff');
  return out;
}

}  // namespace

std::optional<std::string> scan_qr_drawing(std::string_view drawing) {
  auto grid = qr_modules(drawing);
  if (grid.empty() || grid.front().empty()) return std::nullopt;
  TempDir dir;
  if (!fs::write_file(dir / "code.pgm", pgm_of(grid))) return std::nullopt;
  // QR codes only: some drawings also read as a short bar code of another
  // kind, which zbarimg would print as a second line.
  auto scan = run_program({"zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", (dir / "code.pgm").string()});
  if (scan.status != 0) return std::nullopt;
  if (scan.out.ends_with('\n')) scan.out.pop_back();
  return scan.out;
}

}  // namespace vemor::testing
