#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace vemor::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::u64: return unexpected_integer(n.u);
    case Number::i64: return unexpected_integer(n.i);
    case Number::f64: break;
  }
  return unexpected_float(n.f);
}

}  // namespace

// --- positions ------------------------------------------------------------

Failure Reader::at(std::string message, std::size_t index) const {
  // The line counts the line feeds before the index; the column the bytes
  // since the last of them.
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Failure{std::move(message), line, index - start_of_line};
}

Failure Reader::error(std::string message) const { return at(std::move(message), index_); }

Failure Reader::peek_error(std::string message) const {
  return at(std::move(message), std::min(text_.size(), index_ + 1));
}

Failure Reader::fix(Failure failure) const {
  if (failure.line != 0) return failure;
  return error(std::move(failure.message));
}

int Reader::parse_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

Step Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = text_[index_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// --- numbers --------------------------------------------------------------

Got<Number> Reader::parse_integer(bool positive, bool value) {
  // The text of the number, sign included, for reading it as a double.
  std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  char first = text_[index_++];
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
    return parse_number_tail(positive, 0, start, value);
  }
  if (!is_digit(first)) return std::unexpected(error("invalid number"));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  bool overflow = false;
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(peek() - '0');
    if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) significand = significand * 10 + digit;
    eat();
  }
  if (overflow && value) {
    // Too large for 64 bits: read on as a floating-point number. The tail
    // only checks the rest of the text here; the value is the whole literal
    // (a whole negative one would otherwise come back as the -0 of its
    // placeholder significand).
    auto n = JSON_TRY(parse_number_tail(positive, 0, start, value));
    n.kind = Number::f64;
    n.f = std::strtod(std::string(text_.substr(start, index_ - start)).c_str(), nullptr);
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
    return n;
  }
  return parse_number_tail(positive, significand, start, value);
}

Got<Number> Reader::parse_number_tail(bool positive, std::uint64_t significand, std::size_t start, bool value) {
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek())) {
      if (peek() < 0) return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = text_[index_++];
    if (!is_digit(c)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) eat();
  }
  Number n;
  if (!value) return n;
  if (is_float) {
    std::string literal(text_.substr(start, index_ - start));
    n.kind = Number::f64;
    n.f = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
    return n;
  }
  if (positive) {
    n.kind = Number::u64;
    n.u = significand;
    return n;
  }
  // -0 and anything below the smallest 64-bit integer read as floating point.
  auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    n.kind = Number::f64;
    n.f = -static_cast<double>(significand);
    if (significand == 0) n.f = -0.0;
  } else {
    n.kind = Number::i64;
    n.i = negated;
  }
  return n;
}

// --- strings --------------------------------------------------------------

Got<std::string> Reader::parse_str() {
  std::string out;
  JSON_TRY(read_str(&out));
  return out;
}

// Reads a string's rest after its opening quote into `out`, or only checks
// it when `out` is null (a value being skipped).
Step Reader::read_str(std::string* out) {
  // Four hex digits, read one by one: the first that is none fails there.
  auto decode_hex = [&]() -> Got<char32_t> {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      int h = hex_value(text_[index_++]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  };
  while (true) {
    std::size_t start = index_;
    // Many bytes at a time while none of them is a quote, a backslash or a
    // control character: 16 in a vector, then 8 in a word.
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    while (text_.size() - index_ >= 16) {
      Bytes16 v;
      std::memcpy(&v, text_.data() + index_, 16);
      auto special = (v == '"') | (v == '\\') | (v < 0x20);
      std::uint64_t lanes[2];
      std::memcpy(lanes, &special, 16);
      if (lanes[0] | lanes[1]) break;
      index_ += 16;
    }
    while (text_.size() - index_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text_.data() + index_, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
      if (zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh)) break;
      index_ += 8;
    }
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (out) out->append(text_.substr(start, index_ - start));
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[index_++];
    if (c == '"') return {};
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[index_++];
    switch (e) {
      case '"': if (out) *out += '"'; break;
      case '\\': if (out) *out += '\\'; break;
      case '/': if (out) *out += '/'; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        char32_t n = JSON_TRY(decode_hex());
        if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
          if (text_[index_] != '\\') {
            ++index_;
            return std::unexpected(error("unexpected end of hex escape"));
          }
          ++index_;
          if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
          if (text_[index_] != 'u') {
            ++index_;
            return std::unexpected(error("unexpected end of hex escape"));
          }
          ++index_;
          char32_t low = JSON_TRY(decode_hex());
          if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
        }
        if (out) text::append_utf8(*out, n);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// --- skipping ---------------------------------------------------------------

Step Reader::open() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  eat();
  return {};
}

Step Reader::ignore_value() {
  // The open arrays and objects, innermost last.
  std::string open;
  while (true) {
    int peek_char = parse_whitespace();
    if (peek_char < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (peek_char) {
      case 'n': eat(); JSON_TRY(parse_ident("ull")); break;
      case 't': eat(); JSON_TRY(parse_ident("rue")); break;
      case 'f': eat(); JSON_TRY(parse_ident("alse")); break;
      case '-': eat(); JSON_TRY(parse_integer(false, false)); break;
      case '"': eat(); JSON_TRY(read_str(nullptr)); break;
      case '[':
      case '{':
        if (depth_ + open.size() >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        open += static_cast<char>(peek_char);
        break;
      default:
        if (is_digit(peek_char)) {
          JSON_TRY(parse_integer(true, false));
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    bool just_opened = peek_char == '[' || peek_char == '{';
    // After a value: close what ends here, then expect a comma or the end.
    bool accept_comma = !just_opened;
    if (open.empty()) return {};
    while (true) {
      char frame = open.back();
      int c = parse_whitespace();
      if (c < 0) return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma) return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    if (open.back() == '{') {
      int c = parse_whitespace();
      if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
      if (c != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      JSON_TRY(read_str(nullptr));
      JSON_TRY(parse_object_colon());
    }
  }
}

// --- ends -------------------------------------------------------------------

// Past the separator to the next entry of an array or object (true), or at
// its closing bracket (false).
Got<bool> Reader::next_entry(bool& first, bool object) {
  const char close = object ? '}' : ']';
  int c = parse_whitespace();
  if (c == close) return false;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0 && !first) {
    return std::unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
  } else if (c < 0) {
    return std::unexpected(peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  first = false;
  if (c == close) return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

Got<bool> Reader::next_element(bool& first) { return next_entry(first, false); }

Got<std::optional<std::string>> Reader::next_key(bool& first) {
  if (!JSON_TRY(next_entry(first, true))) return std::nullopt;
  if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
  eat();
  return JSON_TRY(parse_str());
}

Step Reader::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

Step Reader::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

Step Reader::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

Step Reader::end() {
  if (parse_whitespace() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Failure Reader::peek_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    auto ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ident) return ident.error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    auto n = parse_integer(c != '-');
    if (!n) return n.error();
    found = describe_number(*n);
  } else if (c == '"') {
    eat();
    auto s = parse_str();
    if (!s) return s.error();
    found = "string " + text::quoted(*s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_error("expected value");
  }
  return fix(invalid_type(found, expected));
}

// --- values -------------------------------------------------------------------

namespace {

Got<std::string> read_string(Reader& r, std::string_view expected) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_str();
}

}  // namespace

Got<std::string> read_variant_name(Reader& r) { return read_string(r, "variant identifier"); }

Step Value<std::string>::read(Reader& r, std::string& out) {
  out = JSON_TRY(read_string(r, expected));
  return {};
}

Step Value<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
  out = JSON_TRY(read_string(r, expected));
  return {};
}

Step Value<bool>::read(Reader& r, bool& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != 't' && peek != 'f') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  JSON_TRY(r.parse_ident(peek == 't' ? "rue" : "alse"));
  out = peek == 't';
  return {};
}

Step read_unsigned(Reader& r, std::uint64_t max, std::string_view width, std::uint64_t& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '-' && !is_digit(peek)) return std::unexpected(r.peek_invalid_type(width));
  if (peek == '-') r.eat();
  Number n = JSON_TRY(r.parse_integer(peek != '-'));
  switch (n.kind) {
    case Number::u64:
      if (n.u > max) return std::unexpected(r.fix(invalid_value(unexpected_integer(n.u), width)));
      out = n.u;
      return {};
    case Number::i64:
      return std::unexpected(r.fix(invalid_value(unexpected_integer(n.i), width)));
    case Number::f64:
      break;
  }
  return std::unexpected(r.fix(invalid_type(unexpected_float(n.f), width)));
}

Step read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view width, std::int64_t& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '-' && !is_digit(peek)) return std::unexpected(r.peek_invalid_type(width));
  if (peek == '-') r.eat();
  Number n = JSON_TRY(r.parse_integer(peek != '-'));
  switch (n.kind) {
    case Number::u64:
      if (n.u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(r.fix(invalid_value(unexpected_integer(n.u), width)));
      }
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::i64:
      if (n.i < min) return std::unexpected(r.fix(invalid_value(unexpected_integer(n.i), width)));
      out = n.i;
      return {};
    case Number::f64:
      break;
  }
  return std::unexpected(r.fix(invalid_type(unexpected_float(n.f), width)));
}

// --- the rules' texts ---------------------------------------------------------

std::string unexpected_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string unexpected_float(double value) {
  // The shortest digits that read back as the same number, written out
  // without an exponent, with ".0" when no decimal point shows.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc{} ? static_cast<size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = e == std::string_view::npos ? 0 : std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return fmt::format("floating point `{}`", out);
}

Failure invalid_type(std::string_view found, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", found, expected)};
}
Failure invalid_value(std::string_view found, std::string_view expected) {
  return Failure{fmt::format("invalid value: {}, expected {}", found, expected)};
}
Failure invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  return Failure{fmt::format("invalid length {}, expected struct {} with {} element{}", length, record, fields,
                             fields == 1 ? "" : "s")};
}
Failure missing_field(std::string_view name) { return Failure{fmt::format("missing field `{}`", name)}; }
Failure duplicate_field(std::string_view name) { return Failure{fmt::format("duplicate field `{}`", name)}; }

Failure unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", value);
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  }
  return Failure{std::move(out)};
}

namespace {

Result<std::string> dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::string> dump_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
Result<std::string> dump_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }

std::string dump_compact_lossy(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error to_error(const Failure& failure) {
  if (failure.line == 0) return Error(failure.message, ErrorKind::invalid_data);
  return Error(fmt::format("{} at line {} column {}", failure.message, failure.line, failure.column),
               ErrorKind::invalid_data);
}

}  // namespace vemor::json
