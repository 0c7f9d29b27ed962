// The pairing code on the console: the pairing link as a QR code drawn with
// block characters, two rows of modules per line.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vemor::main {

// Error correction level M, the smallest version that holds the text, a
// quiet zone of 4 modules; "█" both modules dark, "▀" the upper, "▄" the
// lower, a blank neither. Lines joined by line feeds, none after the last.
// Fails with "building the QR code" when the text does not fit.
Result<std::string> render_pairing_qr(std::string_view text);

}  // namespace vemor::main
