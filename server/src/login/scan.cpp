#include "server/src/login/scan.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "platform/log.h"
#include "platform/text.h"

namespace vemor::login {

namespace {

log::Logger& scan_logger() {
  static auto& l = log::get("server::agent_login");
  return l;
}

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_token_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }
bool is_dropped_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_alphabetic(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// The last code point of a text, or none for an empty one.
std::optional<char32_t> last_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  std::size_t pos = start;
  return text::next_code_point(s, pos);
}

// After "ESC ]": up to and including BEL, or up to an ESC that goes with the
// character after it; the rest when neither comes. Gives the position after.
std::size_t skip_operating_system_command(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    char32_t c = text::next_code_point(s, pos);
    if (c == kBel) return pos;
    if (c == kEsc) {
      if (pos < s.size()) text::next_code_point(s, pos);
      return pos;
    }
  }
  return pos;
}

std::uint64_t parameter(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return value;
}

bool has_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Replaces every occurrence of `part` in `line`.
void mask(std::string& line, std::string_view part, std::string_view with) {
  if (part.empty()) return;
  for (auto at = line.find(part); at != std::string::npos; at = line.find(part, at + with.size())) {
    line.replace(at, part.size(), with);
  }
}

std::string mask_token_runs(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = i;
    while (j < line.size() && is_token_char(static_cast<unsigned char>(line[j]))) ++j;
    if (j - i >= 32) {
      out += "<token>";
    } else {
      out.append(line.substr(i, j - i));
    }
    if (j < line.size()) out += line[j++];
    i = j;
  }
  return out;
}

// The screen of the token replay. Only rows something was written into are
// kept, and only the last kReplayRowCap rows the cursor reached; a missing
// row or cell is a blank. A move down costs the same whatever its length.
class Screen {
 public:
  explicit Screen(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

  void line_feed() { move_down(1); }

  void put(char32_t c) {
    if (column_ >= width_) {
      line_feed();
      column_ = 0;
    }
    auto& row = cells(row_);
    if (row.size() <= column_) row.resize(column_ + 1, U' ');
    row[column_] = c;
    ++column_;
  }

  void control(std::string_view parameters, char final) {
    if (!parameters.empty() && std::string_view("<=>?").find(parameters.front()) != std::string_view::npos) return;
    std::vector<std::uint64_t> p;
    for (auto piece : text::split(parameters, ';')) p.push_back(parameter(piece));
    std::uint64_t p1 = p.empty() ? 0 : p[0];
    std::optional<std::uint64_t> p2 = p.size() > 1 ? std::optional(p[1]) : std::nullopt;
    std::uint64_t n = p1 == 0 ? 1 : p1;
    std::size_t last_column = width_ - 1;
    switch (final) {
      case 'A':
      case 'F':
        row_ = n > row_ - top_ ? top_ : row_ - n;
        if (final == 'F') column_ = 0;
        break;
      case 'B':
      case 'E':
        move_down(std::min<std::uint64_t>(n, kReplayRowCap + kDialogRows));
        if (final == 'E') column_ = 0;
        break;
      case 'C':
        column_ = static_cast<std::size_t>(std::min<std::uint64_t>(column_ + std::min<std::uint64_t>(n, width_), last_column));
        break;
      case 'D':
        column_ = n > column_ ? 0 : column_ - n;
        break;
      case 'G':
      case '`':
        column_ = p1 == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(p1 - 1, last_column));
        break;
      case 'H':
      case 'f':
      case 'd': {
        std::uint64_t r = p1 == 0 ? 1 : p1;
        row_ = top_ + static_cast<std::size_t>(std::min<std::uint64_t>(r - 1, kDialogRows - 1));
        reach(row_);
        if (final == 'd') {
          column_ = std::min(column_, last_column);
        } else {
          column_ = p2 && *p2 != 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(*p2 - 1, last_column)) : 0;
        }
        break;
      }
      case 'J': {
        std::size_t col = std::min(column_, last_column);
        if (p1 == 0) {
          blank(row_, col, width_);
          blank_rows(row_ + 1, end_);
        } else if (p1 == 1) {
          blank(row_, 0, col + 1);
          blank_rows(top_, row_);
        } else {
          blank_rows(top_, end_);
        }
        break;
      }
      case 'K': {
        std::size_t col = std::min(column_, last_column);
        if (p1 == 1) {
          blank(row_, 0, col + 1);
        } else if (p1 == 2) {
          blank(row_, 0, width_);
        } else {
          blank(row_, col, width_);
        }
        break;
      }
      default:
        break;
    }
  }

  void carriage_return() { column_ = 0; }
  void backspace() {
    if (column_ > 0) --column_;
  }

  std::optional<std::string> token() const {
    std::u32string prefix;
    for (char c : kOauthTokenPrefix) prefix += static_cast<char32_t>(c);
    for (const auto& [first, row] : rows_) {
      auto at = row.find(prefix);
      if (at == std::u32string::npos) continue;
      std::string token;
      std::size_t r = first;
      std::size_t start = at;
      while (true) {
        auto found = rows_.find(r);
        std::size_t end = start;
        if (found != rows_.end()) {
          const auto& cells = found->second;
          while (end < cells.size() && is_token_char(cells[end])) {
            token += static_cast<char>(cells[end]);
            ++end;
          }
        }
        if (end != width_ || r + 1 >= end_) break;
        ++r;
        start = 0;
      }
      if (token.size() < 41) return std::nullopt;
      return token;
    }
    return std::nullopt;
  }

 private:
  // The cursor goes n rows down, as n line feeds take it: the window follows
  // it, and rows more than kReplayRowCap above the lowest row reached are
  // gone.
  void move_down(std::uint64_t n) {
    row_ += static_cast<std::size_t>(n);
    reach(row_);
    if (row_ >= top_ + kDialogRows) top_ = row_ - (kDialogRows - 1);
  }

  void reach(std::size_t row) {
    if (row < end_) return;
    end_ = row + 1;
    if (end_ > kReplayRowCap) rows_.erase(rows_.begin(), rows_.lower_bound(end_ - kReplayRowCap));
  }

  std::u32string& cells(std::size_t row) { return rows_[row]; }

  void blank(std::size_t row, std::size_t from, std::size_t to) {
    auto found = rows_.find(row);
    if (found == rows_.end()) return;
    auto& cells = found->second;
    for (std::size_t c = from; c < std::min(to, cells.size()); ++c) cells[c] = U' ';
  }

  // Blanks every row kept in [from, to).
  void blank_rows(std::size_t from, std::size_t to) {
    for (auto it = rows_.lower_bound(from); it != rows_.end() && it->first < to; ++it) {
      std::fill(it->second.begin(), it->second.end(), U' ');
    }
  }

  std::size_t width_;
  std::map<std::size_t, std::u32string> rows_;
  // One past the lowest row the cursor reached.
  std::size_t end_ = 1;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  std::size_t top_ = 0;
};

}  // namespace

namespace {

// The plain text of output[pos, end) appended to `out`. With `whole` false
// it stops before an escape sequence that the output does not yet hold in
// full (an OSC ended by ESC and a character at the very end counts as
// unfinished too: it adds no text either way), so that the rest can follow
// with more output; the result is where it stopped.
std::size_t append_plain_text(std::string_view output, std::size_t pos, std::string& out, bool whole) {
  while (pos < output.size()) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(output, pos);
    if (c == '\r' || c == '\n') {
      out += '\n';
      continue;
    }
    if (c == kEsc) {
      if (pos >= output.size()) return whole ? output.size() : start;
      char next = output[pos];
      if (next == ']') {
        pos = skip_operating_system_command(output, pos + 1);
        if (!whole && pos == output.size() && output.back() != kBel) return start;
        continue;
      }
      if (next == '[') {
        std::size_t end = pos + 1;
        while (end < output.size() && !is_ascii_letter(static_cast<unsigned char>(output[end])) && output[end] != '~') {
          ++end;
        }
        if (end >= output.size()) return whole ? output.size() : start;
        char final = output[end];
        pos = end + 1;
        if (final == 'C' || final == 'G') {
          auto last = last_code_point(out);
          if (last && !text::is_white_space(*last)) out += ' ';
        } else if (final == 'H' || final == 'f') {
          out += '\n';
        }
        continue;
      }
      text::next_code_point(output, pos);
      continue;
    }
    if (is_dropped_control(c)) continue;
    if (c == 0xFFFD && pos - start == 1) {
      text::append_utf8(out, c);
    } else {
      out.append(output.substr(start, pos - start));
    }
  }
  return pos;
}

bool is_oauth_error_line(std::string_view line) { return has_text(line, "OAuth error") || line.starts_with("Error:"); }

}  // namespace

std::string plain_terminal_text(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  append_plain_text(output, 0, out, true);
  return out;
}

std::vector<std::string> plain_lines(std::string_view output) {
  std::vector<std::string> lines;
  auto plain = plain_terminal_text(output);
  for (auto line : text::split(plain, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::string> find_oauth_error(std::string_view output) {
  for (auto& line : plain_lines(output)) {
    if (is_oauth_error_line(line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> find_login_url(std::string_view output) {
  auto at = output.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at;
  std::optional<std::size_t> end;
  while (pos < output.size()) {
    std::size_t here = pos;
    char32_t c = text::next_code_point(output, pos);
    if (text::is_white_space(c) || c == '"' || c == '\'' || c == kBel || c == kEsc) {
      end = here;
      break;
    }
  }
  if (!end) return std::nullopt;
  auto candidate = output.substr(at, *end - at);
  if (!has_text(candidate, "state=") && !has_text(candidate, "code_challenge=")) return std::nullopt;
  if (!has_text(candidate, "oauth/authorize") && !has_text(candidate, "oauth2/v2/auth") &&
      !has_text(candidate, "oauth2/auth?")) {
    return std::nullopt;
  }
  return std::string(candidate);
}

std::optional<std::string> OutputScan::login_url(std::string_view output) {
  constexpr std::string_view kScheme = "https://";
  auto at = output.find(kScheme, url_from_);
  if (at == std::string_view::npos) {
    // A scheme may be split between this output and what comes next.
    if (output.size() >= kScheme.size()) url_from_ = std::max(url_from_, output.size() - (kScheme.size() - 1));
    return std::nullopt;
  }
  // The first "https://" decides, as for the whole output.
  url_from_ = at;
  return find_login_url(output.substr(at));
}

std::optional<std::string> OutputScan::oauth_error(std::string_view output) {
  constexpr std::string_view kOauthError = "OAuth error";
  plain_end_ = append_plain_text(output, plain_end_, plain_, false);
  std::string_view plain(plain_);
  for (auto end = plain.find('\n', line_from_); end != std::string_view::npos; end = plain.find('\n', line_from_)) {
    auto line = text::trim(plain.substr(line_from_, end - line_from_));
    if (is_oauth_error_line(line)) return std::string(line);
    line_from_ = end + 1;
  }
  // The unfinished line: what it holds so far, its old part searched before
  // (a line that matched goes on matching as it grows).
  auto line = text::trim(plain.substr(line_from_));
  if (!line_matched_) {
    std::size_t from = std::max(line_from_, searched_ >= kOauthError.size() ? searched_ - (kOauthError.size() - 1) : 0);
    line_matched_ = line.starts_with("Error:") || plain.find(kOauthError, from) != std::string_view::npos;
    searched_ = plain.size();
  }
  if (line_matched_) return std::string(line);
  return std::nullopt;
}

std::string last_output_line(std::string_view output) {
  std::optional<std::string> last;
  for (auto& line : plain_lines(output)) {
    std::size_t letters = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      if (is_alphabetic(text::next_code_point(line, pos))) ++letters;
    }
    if (letters <= 8 || has_text(line, "oauth/authorize") || line.starts_with("Paste code")) continue;
    last = std::move(line);
  }
  return last ? *last : std::string(kNoTokenLine);
}

std::string last_output_line(std::string_view output, const std::vector<std::string>& codes) {
  // A token the dialog erased from its screen, or a key it showed, is still
  // a line of its plain text, and this line goes to the phones and the log.
  return mask_token_runs(mask_codes(last_output_line(output), codes));
}

std::string mask_codes(std::string line, const std::vector<std::string>& codes) {
  for (const auto& code : codes) mask(line, text::trim(code), "<kód>");
  return line;
}

std::vector<std::string> redact_login_output(std::vector<std::string> lines, const std::vector<std::string>& codes) {
  for (auto& line : lines) {
    if (has_text(line, "oauth/authorize")) {
      line = "<odkaz>";
    } else if (has_text(line, kAnthropicPrefix)) {
      line = "<token>";
    } else {
      for (const auto& code : codes) mask(line, text::trim(code), "<kód>");
      line = mask_token_runs(line);
    }
  }
  return lines;
}

std::string log_login_output(std::string_view output, const std::vector<std::string>& codes) {
  auto lines = plain_lines(output);
  if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
  std::string joined;
  for (const auto& line : redact_login_output(std::move(lines), codes)) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  return joined;
}

std::optional<std::string> replay_screen_token(std::string_view output, std::size_t width) {
  Screen screen(width);
  std::size_t pos = 0;
  while (pos < output.size()) {
    char32_t c = text::next_code_point(output, pos);
    if (c == 0x08) {
      screen.backspace();
    } else if (c == '\n') {
      screen.line_feed();
    } else if (c == '\r') {
      screen.carriage_return();
    } else if (c == kEsc) {
      if (pos >= output.size()) break;
      char next = output[pos];
      if (next == ']') {
        pos = skip_operating_system_command(output, pos + 1);
      } else if (next == '[') {
        std::size_t end = pos + 1;
        while (end < output.size()) {
          char f = output[end];
          if (is_ascii_letter(static_cast<unsigned char>(f)) || f == '@' || f == '`' || f == '~') break;
          ++end;
        }
        if (end >= output.size()) break;
        screen.control(output.substr(pos + 1, end - pos - 1), output[end]);
        pos = end + 1;
      } else {
        text::next_code_point(output, pos);
      }
    } else if (is_dropped_control(c)) {
      // No effect on the screen.
    } else {
      screen.put(c);
    }
  }
  return screen.token();
}

TokenOutcome find_oauth_token(std::string_view output, const std::vector<std::string>& codes) {
  if (auto token = replay_screen_token(output, kDialogColumns)) return TokenOutcome{std::move(token), {}};
  auto prefix_at = output.find(kAnthropicPrefix);
  scan_logger().warn("agent: přihlášení skončilo bez tokenu (ve výstupu {}): {}",
                     prefix_at != std::string_view::npos ? "něco jako token je" : "token není",
                     log_login_output(output, codes));
  if (prefix_at != std::string_view::npos) {
    std::string around(text::first_chars(output.substr(prefix_at), 400));
    for (auto& c : around) {
      if (is_ascii_letter(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c))) c = 'x';
    }
    scan_logger().warn("agent: přihlášení: okolí tokenu (písmena a číslice skryté): {}", around);
  }
  return TokenOutcome{std::nullopt, last_output_line(output, codes)};
}

}  // namespace vemor::login
