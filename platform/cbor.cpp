#include "platform/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>


namespace vemor::cbor {

// ---- Value ----

Value::Value(std::string text) : type_(Type::text) { new (&text_) std::string(std::move(text)); }
Value::Value(Bytes bytes) : type_(Type::bytes) { new (&bytes_) Bytes(std::move(bytes)); }
Value::Value(Array items) : type_(Type::array) { new (&array_) Array(std::move(items)); }
Value::Value(Map entries) : type_(Type::map) { new (&map_) Map(std::move(entries)); }

Value Value::floating(double v) {
  Value out(Type::floating, 0);
  out.float_ = v;
  return out;
}

Value Value::tagged(std::uint64_t tag, Value content) {
  Value out(Type::tagged, 0);
  out.tagged_ = new Tagged{tag, std::move(content)};
  return out;
}

std::uint64_t Value::tag() const { return tagged_->tag; }
const Value& Value::tagged_content() const { return tagged_->content; }
Value& Value::tagged_content() { return tagged_->content; }

void Value::destroy() {
  switch (type_) {
    case Type::text: text_.~basic_string(); break;
    case Type::bytes: bytes_.~Bytes(); break;
    case Type::array: array_.~Array(); break;
    case Type::map: map_.~Map(); break;
    case Type::tagged: delete tagged_; break;
    default: break;
  }
  type_ = Type::null;
  payload_ = 0;
}

void Value::copy_from(const Value& other) {
  switch (other.type_) {
    case Type::text: new (&text_) std::string(other.text_); break;
    case Type::bytes: new (&bytes_) Bytes(other.bytes_); break;
    case Type::array: new (&array_) Array(other.array_); break;
    case Type::map: new (&map_) Map(other.map_); break;
    case Type::tagged: tagged_ = new Tagged(*other.tagged_); break;
    case Type::floating: float_ = other.float_; break;
    default: payload_ = other.payload_; break;
  }
  type_ = other.type_;
}

void Value::move_from(Value&& other) noexcept {
  Type type = other.type_;
  switch (type) {
    case Type::text: new (&text_) std::string(std::move(other.text_)); break;
    case Type::bytes: new (&bytes_) Bytes(std::move(other.bytes_)); break;
    case Type::array: new (&array_) Array(std::move(other.array_)); break;
    case Type::map: new (&map_) Map(std::move(other.map_)); break;
    case Type::tagged:
      tagged_ = other.tagged_;
      other.type_ = Type::null;  // the content changes owner
      other.payload_ = 0;
      break;
    case Type::floating: float_ = other.float_; break;
    default: payload_ = other.payload_; break;
  }
  type_ = type;
}

Value::Value(const Value& other) : type_(Type::null), payload_(0) { copy_from(other); }

Value::Value(Value&& other) noexcept : type_(Type::null), payload_(0) { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(std::move(other));
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::text: return a.text_ == b.text_;
    case Type::bytes: return a.bytes_ == b.bytes_;
    case Type::array: return a.array_ == b.array_;
    case Type::map: return a.map_ == b.map_;
    case Type::tagged: return a.tagged_->tag == b.tagged_->tag && a.tagged_->content == b.tagged_->content;
    case Type::floating:
      return std::bit_cast<std::uint64_t>(a.float_) == std::bit_cast<std::uint64_t>(b.float_);
    default: return a.payload_ == b.payload_;
  }
}

// ---- decoding ----

std::string DecodeError::describe() const {
  switch (kind) {
    case Kind::read: return fmt::format("read error at byte {}: {}", offset, detail);
    case Kind::syntax: return fmt::format("syntax error at byte {}: {}", offset, detail);
    case Kind::semantic: return fmt::format("semantic error at byte {}: {}", offset, detail);
    case Kind::recursion_limit: return fmt::format("recursion limit exceeded at byte {}", offset);
  }
  return detail;
}

namespace {

// Half-precision bits to double (RFC 8949, Appendix D).
double half_to_double(std::uint16_t half) {
  int exp = (half >> 10) & 0x1f;
  int mant = half & 0x3ff;
  double val;
  if (exp == 0) val = std::ldexp(mant, -24);
  else if (exp != 31) val = std::ldexp(mant + 1024, exp - 25);
  else val = mant == 0 ? INFINITY : NAN;
  return (half & 0x8000) ? -val : val;
}

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Runs of ASCII are skipped eight bytes at a time.
bool valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    std::uint32_t cp, min;
    if ((b & 0xe0) == 0xc0) n = 2, cp = b & 0x1f, min = 0x80;
    else if ((b & 0xf0) == 0xe0) n = 3, cp = b & 0x0f, min = 0x800;
    else if ((b & 0xf8) == 0xf0) n = 4, cp = b & 0x07, min = 0x10000;
    else return false;
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n;
  }
  return true;
}

// Containers announce counts the input may not hold; a reservation is capped
// both by what is left of the input and by a small constant, so that a short
// input cannot make the decoder reserve much (the vectors still grow as the
// items actually arrive).
constexpr size_t kMaxReserve = 256;

class Decoder {
 public:
  Decoder(ByteView input, int max_depth)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()), max_depth_(max_depth) {}

  bool item(Value& out, int depth);
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  DecodeError& error() { return error_; }

 private:
  static constexpr std::uint64_t kIndefinite = ~std::uint64_t{0};

  bool fail(DecodeError::Kind kind, size_t at, std::string detail) {
    error_ = DecodeError{kind, at, std::move(detail)};
    return false;
  }
  bool truncated() {
    return fail(DecodeError::Kind::read, static_cast<size_t>(end_ - begin_), "unexpected end of input");
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Reads the initial byte and its argument; kIndefinite for additional
  // information 31.
  bool head(unsigned& major, unsigned& info, std::uint64_t& arg) {
    if (p_ == end_) return truncated();
    std::uint8_t ib = *p_++;
    major = ib >> 5;
    info = ib & 0x1f;
    if (info < 24) {
      arg = info;
      return true;
    }
    if (info == 31) {
      arg = kIndefinite;
      return true;
    }
    if (info > 27) return fail(DecodeError::Kind::syntax, offset() - 1, fmt::format("reserved additional information {}", info));
    size_t n = size_t{1} << (info - 24);
    if (left() < n) return truncated();
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p_[i];
    p_ += n;
    arg = v;
    return true;
  }

  bool take(std::uint64_t len, const std::uint8_t*& at);
  bool break_next() { return p_ != end_ && *p_ == 0xff; }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int max_depth_;
  DecodeError error_{DecodeError::Kind::read, 0, {}};
};

// Takes the next len bytes of the input.
bool Decoder::take(std::uint64_t len, const std::uint8_t*& at) {
  if (len > left()) return truncated();
  at = p_;
  p_ += len;
  return true;
}

bool Decoder::item(Value& out, int depth) {
  size_t start = offset();
  unsigned major = 0, info = 0;
  std::uint64_t arg = 0;
  if (!head(major, info, arg)) return false;
  bool indefinite = arg == kIndefinite && info == 31;

  switch (major) {
    case 0:
    case 1:
      if (indefinite) return fail(DecodeError::Kind::syntax, start, "indefinite length on an integer");
      out = major == 0 ? Value::unsigned_integer(arg) : Value::negative_integer(arg);
      return true;

    case 2:
    case 3: {
      const std::uint8_t* at = nullptr;
      if (!indefinite) {
        if (!take(arg, at)) return false;
        if (major == 2) {
          out = Value(Bytes(at, at + arg));
          return true;
        }
        std::string_view content(reinterpret_cast<const char*>(at), static_cast<size_t>(arg));
        if (!valid_utf8(content)) return fail(DecodeError::Kind::semantic, start, "text is not valid UTF-8");
        out = Value(std::string(content));
        return true;
      }
      // Chunks of definite strings of the same type up to a break; each chunk
      // of a text must be valid UTF-8 on its own.
      std::string content;
      for (;;) {
        if (p_ == end_) return truncated();
        if (break_next()) {
          ++p_;
          break;
        }
        size_t chunk_at = offset();
        unsigned chunk_major = 0, chunk_info = 0;
        std::uint64_t chunk_len = 0;
        if (!head(chunk_major, chunk_info, chunk_len)) return false;
        if (chunk_major != major || chunk_info == 31)
          return fail(DecodeError::Kind::syntax, chunk_at, "a chunk of an indefinite string is not a definite string of its type");
        if (!take(chunk_len, at)) return false;
        std::string_view chunk(reinterpret_cast<const char*>(at), static_cast<size_t>(chunk_len));
        if (major == 3 && !valid_utf8(chunk)) return fail(DecodeError::Kind::semantic, chunk_at, "text is not valid UTF-8");
        content += chunk;
      }
      if (major == 3) out = Value(std::move(content));
      else out = Value(Bytes(content.begin(), content.end()));
      return true;
    }

    case 4:
    case 5:
    case 6: {
      if (depth >= max_depth_) return fail(DecodeError::Kind::recursion_limit, start, {});
      if (major == 6) {
        if (indefinite) return fail(DecodeError::Kind::syntax, start, "indefinite length on a tag");
        Value content;
        if (!item(content, depth + 1)) return false;
        out = Value::tagged(arg, std::move(content));
        return true;
      }
      // `more` counts a definite length down, or takes the break that ends
      // an indefinite one; it fails only when the input ends first.
      std::uint64_t count = arg;
      bool ended = false;
      auto more = [&] {
        if (!indefinite) return count-- > 0;
        if (p_ == end_) return (ended = true, false);
        if (!break_next()) return true;
        ++p_;
        return false;
      };
      if (major == 4) {
        Array items;
        if (!indefinite) items.reserve(static_cast<size_t>(std::min<std::uint64_t>({arg, left(), kMaxReserve})));
        while (more()) {
          items.emplace_back();
          if (!item(items.back(), depth + 1)) return false;
        }
        if (ended) return truncated();
        out = Value(std::move(items));
        return true;
      }
      Map entries;
      if (!indefinite) entries.reserve(static_cast<size_t>(std::min<std::uint64_t>({arg, left() / 2, kMaxReserve})));
      while (more()) {
        entries.emplace_back();
        if (!item(entries.back().key, depth + 1)) return false;
        if (indefinite && break_next()) return fail(DecodeError::Kind::syntax, offset(), "a map ends after a key");
        if (!item(entries.back().value, depth + 1)) return false;
      }
      if (ended) return truncated();
      out = Value(std::move(entries));
      return true;
    }

    default:  // major 7
      switch (info) {
        case 20: out = Value::boolean(false); return true;
        case 21: out = Value::boolean(true); return true;
        case 22: out = Value::null(); return true;
        case 24:
          if (arg < 32) return fail(DecodeError::Kind::syntax, start, "a two-byte simple value below 32");
          out = Value::simple(static_cast<std::uint8_t>(arg));
          return true;
        case 25: out = Value::floating(half_to_double(static_cast<std::uint16_t>(arg))); return true;
        case 26: out = Value::floating(std::bit_cast<float>(static_cast<std::uint32_t>(arg))); return true;
        case 27: out = Value::floating(std::bit_cast<double>(arg)); return true;
        case 31: return fail(DecodeError::Kind::syntax, start, "unexpected break");
        default: out = Value::simple(static_cast<std::uint8_t>(info)); return true;
      }
  }
}

}  // namespace

std::expected<Decoded, DecodeError> decode(ByteView input, int max_depth) {
  Decoder decoder(input, max_depth);
  Value value;
  if (!decoder.item(value, 0)) return std::unexpected(std::move(decoder.error()));
  return Decoded{std::move(value), decoder.offset()};
}

// ---- encoding ----

void Writer::head(unsigned major, std::uint64_t v) {
  std::uint8_t buf[9];
  size_t n;
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    buf[0] = static_cast<std::uint8_t>(m | v);
    n = 1;
  } else if (v <= 0xff) {
    buf[0] = m | 24;
    buf[1] = static_cast<std::uint8_t>(v);
    n = 2;
  } else if (v <= 0xffff) {
    buf[0] = m | 25;
    buf[1] = static_cast<std::uint8_t>(v >> 8);
    buf[2] = static_cast<std::uint8_t>(v);
    n = 3;
  } else if (v <= 0xffffffff) {
    buf[0] = m | 26;
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    n = 5;
  } else {
    buf[0] = m | 27;
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    n = 9;
  }
  out_.insert(out_.end(), buf, buf + n);
}

void Writer::simple(std::uint8_t v) {
  if (v < 24) {
    out_.push_back(static_cast<std::uint8_t>(0xe0 | v));
  } else {
    out_.push_back(0xf8);
    out_.push_back(v);
  }
}

namespace {

// The half-precision bits of v when v converts to half precision and back
// unchanged.
bool to_half(double v, std::uint16_t& half) {
  if (std::isnan(v)) {
    half = 0x7e00;
    return true;
  }
  std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  double a = std::fabs(v);
  if (std::isinf(a)) {
    half = sign | 0x7c00;
    return true;
  }
  if (a == 0) {
    half = sign;
    return true;
  }
  int exp;
  double frac = std::frexp(a, &exp);  // a = frac * 2^exp, frac in [0.5, 1)
  // Normal halves: a = (1 + m/1024) * 2^(e-15), e in 1..30.
  int e = exp - 1 + 15;
  if (e >= 31) return false;
  if (e >= 1) {
    double m = (frac * 2 - 1) * 1024;
    if (m != std::floor(m)) return false;
    half = static_cast<std::uint16_t>(sign | e << 10 | static_cast<int>(m));
    return true;
  }
  // Subnormal halves: a = m * 2^-24, m in 1..1023.
  double m = std::ldexp(a, 24);
  if (m != std::floor(m) || m >= 1024) return false;
  half = static_cast<std::uint16_t>(sign | static_cast<int>(m));
  return true;
}

}  // namespace

void Writer::floating(double v) {
  std::uint16_t half;
  if (to_half(v, half)) {
    std::uint8_t buf[3] = {0xf9, static_cast<std::uint8_t>(half >> 8), static_cast<std::uint8_t>(half)};
    out_.insert(out_.end(), buf, buf + 3);
    return;
  }
  float f = static_cast<float>(v);
  if (static_cast<double>(f) == v) {
    auto bits = std::bit_cast<std::uint32_t>(f);
    std::uint8_t buf[5] = {0xfa};
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    out_.insert(out_.end(), buf, buf + 5);
    return;
  }
  auto bits = std::bit_cast<std::uint64_t>(v);
  std::uint8_t buf[9] = {0xfb};
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  out_.insert(out_.end(), buf, buf + 9);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::unsigned_integer: unsigned_integer(v.payload()); break;
    case Type::negative_integer: negative_integer(v.payload()); break;
    case Type::bytes: bytes(v.bytes()); break;
    case Type::text: text(v.text()); break;
    case Type::array:
      array(v.array().size());
      for (const auto& item : v.array()) value(item);
      break;
    case Type::map:
      map(v.map().size());
      for (const auto& entry : v.map()) {
        value(entry.key);
        value(entry.value);
      }
      break;
    case Type::tagged:
      tag(v.tag());
      value(v.tagged_content());
      break;
    case Type::boolean: boolean(v.as_bool()); break;
    case Type::null: null(); break;
    case Type::simple: simple(v.as_simple()); break;
    case Type::floating: floating(v.as_double()); break;
  }
}

Bytes encode(const Value& value) {
  Bytes out;
  Writer(out).value(value);
  return out;
}

}  // namespace vemor::cbor
