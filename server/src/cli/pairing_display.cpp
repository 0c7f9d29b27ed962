#include "server/src/cli/pairing_display.h"

#include <qrencode.h>

#include <memory>

namespace vemor::main {

Result<std::string> render_pairing_qr(std::string_view text) {
  std::string input(text);
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    Error cause = errno != 0 ? Error::from_errno() : Error("the text does not fit into a QR code");
    return fail(std::move(cause).context("building the QR code"));
  }
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  auto dark = [&](int row, int col) {
    int y = row - kQuiet, x = col - kQuiet;
    if (y < 0 || x < 0 || y >= width || x >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row > 0) out += '\n';
    for (int col = 0; col < size; ++col) {
      bool upper = dark(row, col);
      bool lower = row + 1 < size && dark(row + 1, col);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace vemor::main
