// Text helpers: hex, Unicode white space, lower-casing and normalisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::text {

// Lowercase hex of the bytes.
std::string hex(ByteView bytes);
// Reads hex in either case; an odd length or a non-hex character fails.
Result<Bytes> unhex(std::string_view text);

// Unicode White_Space (blanks, tabs, line breaks, no-break spaces, ...).
bool is_white_space(char32_t c);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Removes every Unicode white space character.
std::string remove_white_space(std::string_view s);
// Unicode lower-casing (invalid UTF-8 bytes are kept as they are).
std::string to_lower(std::string_view s);
// True when the text is valid UTF-8.
bool is_utf8(std::string_view s);
// The Unicode NFC form (composed letters); text that is not valid UTF-8 is
// returned as it is.
std::string nfc(std::string_view s);

// Splits at every occurrence of the separator (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char separator);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);
// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Decodes one UTF-8 sequence at s[pos]; advances pos. Invalid bytes decode as
// U+FFFD and advance one byte.
char32_t next_code_point(std::string_view s, size_t& pos);
// How many code points the text holds.
size_t char_count(std::string_view s);
// The first `n` code points of the text (all of it when shorter).
std::string_view first_chars(std::string_view s, size_t n);
// The longest beginning of at most `n` bytes that does not end inside a
// UTF-8 sequence (all of it when shorter).
std::string_view first_bytes(std::string_view s, size_t n);

// The text for a terminal: every control character (C0, DEL, C1) and every
// invalid UTF-8 sequence becomes U+FFFD, so that outside text cannot move
// the cursor, clear the screen or set the window title.
std::string printable(std::string_view text);

// The text between double quotes as logs and reading errors show it: the
// quote, the backslash and the characters that do not print are escaped
// (\n, \u{7f}); other bytes, invalid UTF-8 included, stay as they are.
std::string quoted(std::string_view text);
void append_quoted(std::string_view text, std::string& out);

}  // namespace vemor::text
