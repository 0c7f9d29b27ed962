// Reads a QR code drawn on the console back with zbarimg, as a phone's camera
// would read it off the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemor::testing {

// The drawing as a grid of modules (true: dark). Each line holds two rows:
// "█" both dark, "▀" the upper, "▄" the lower.
std::vector<std::vector<bool>> qr_modules(std::string_view drawing);

// The text the drawing encodes; nothing when the scanner finds no code.
std::optional<std::string> scan_qr_drawing(std::string_view drawing);

}  // namespace vemor::testing
