// CBOR (RFC 8949): a value tree, a decoder that accepts every well-formed
// item (definite and indefinite lengths) and an encoder that writes the
// preferred serialization (shortest integers, lengths and floats, definite
// lengths).
//
// The decoder is meant for input from peers: it never sizes an allocation
// from a length the input announces before those bytes are there, it limits
// the nesting of arrays, maps and tags, and it reports the kind of a failure
// with its byte offset.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::cbor {

class Value;
struct MapEntry;
struct Tagged;
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;  // in the order of the input; keys may repeat

enum class Type : std::uint8_t {
  unsigned_integer,  // major type 0
  negative_integer,  // major type 1: the value is -1 - payload
  bytes,
  text,
  array,
  map,
  tagged,
  boolean,
  null,
  simple,  // any other simple value (undefined is simple 23)
  floating,
};

class Value {
 public:
  Value() : type_(Type::null), payload_(0) {}
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  static Value unsigned_integer(std::uint64_t v) { return Value(Type::unsigned_integer, v); }
  // The negative integer -1 - n.
  static Value negative_integer(std::uint64_t n) { return Value(Type::negative_integer, n); }
  static Value integer(std::int64_t v) {
    return v >= 0 ? unsigned_integer(static_cast<std::uint64_t>(v))
                  : negative_integer(~static_cast<std::uint64_t>(v));
  }
  static Value boolean(bool v) { return Value(Type::boolean, v ? 1 : 0); }
  static Value null() { return Value(); }
  static Value simple(std::uint8_t v) { return Value(Type::simple, v); }
  static Value floating(double v);
  static Value tagged(std::uint64_t tag, Value content);
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) : Value(std::string(text)) {}
  Value(Bytes bytes);
  Value(Array items);
  Value(Map entries);

  Type type() const { return type_; }
  bool is_integer() const { return type_ == Type::unsigned_integer || type_ == Type::negative_integer; }
  bool is_unsigned() const { return type_ == Type::unsigned_integer; }
  bool is_negative() const { return type_ == Type::negative_integer; }
  bool is_text() const { return type_ == Type::text; }
  bool is_bytes() const { return type_ == Type::bytes; }
  bool is_array() const { return type_ == Type::array; }
  bool is_map() const { return type_ == Type::map; }
  bool is_boolean() const { return type_ == Type::boolean; }
  bool is_true() const { return type_ == Type::boolean && payload_ != 0; }

  // Integers: the unsigned value, or n of the negative value -1 - n.
  std::uint64_t payload() const { return payload_; }
  // Integers that fit a signed 64-bit number.
  bool fits_int64() const { return is_integer() && payload_ <= static_cast<std::uint64_t>(INT64_MAX); }
  std::int64_t as_int64() const {  // only when fits_int64()
    return is_unsigned() ? static_cast<std::int64_t>(payload_) : -1 - static_cast<std::int64_t>(payload_);
  }
  bool as_bool() const { return payload_ != 0; }
  std::uint8_t as_simple() const { return static_cast<std::uint8_t>(payload_); }
  double as_double() const { return float_; }

  // Each accessor is valid only for its type.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Map& map() const { return map_; }
  Map& map() { return map_; }
  std::uint64_t tag() const;
  const Value& tagged_content() const;
  Value& tagged_content();

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(Type type, std::uint64_t payload) : type_(type), payload_(payload) {}
  void destroy();
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Type type_;
  union {
    std::uint64_t payload_;
    double float_;
    std::string text_;
    Bytes bytes_;
    Array array_;
    Map map_;
    Tagged* tagged_;
  };
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct Tagged {
  std::uint64_t tag;
  Value content;
};

// How deep arrays, maps and tags may nest; the outermost counts as level 1.
inline constexpr int kMaxDepth = 256;

struct DecodeError {
  enum class Kind {
    read,             // the input ends inside an item
    syntax,           // not well-formed CBOR
    semantic,         // well-formed but invalid (a text that is not UTF-8)
    recursion_limit,  // nested deeper than allowed
  };
  Kind kind;
  size_t offset;  // of the byte where the failure was found
  std::string detail;

  // One line: what went wrong and where.
  std::string describe() const;
  Error to_error() const { return Error(describe(), ErrorKind::invalid_data); }
};

struct Decoded {
  Value value;
  size_t size;  // bytes the item took
};

// Decodes one item at the start of the input; bytes behind it are not read.
std::expected<Decoded, DecodeError> decode(ByteView input, int max_depth = kMaxDepth);

// Appends items to a byte buffer in the preferred serialization.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void unsigned_integer(std::uint64_t v) { head(0, v); }
  void negative_integer(std::uint64_t n) { head(1, n); }
  void integer(std::int64_t v) {
    if (v >= 0) head(0, static_cast<std::uint64_t>(v));
    else head(1, ~static_cast<std::uint64_t>(v));
  }
  void bytes(ByteView b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view t) {
    head(3, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
  }
  void array(size_t n) { head(4, n); }
  void map(size_t n) { head(5, n); }
  void tag(std::uint64_t t) { head(6, t); }
  void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  void simple(std::uint8_t v);
  void floating(double v);
  void value(const Value& v);

  Bytes& out() { return out_; }

 private:
  void head(unsigned major, std::uint64_t v);
  Bytes& out_;
};

Bytes encode(const Value& value);

}  // namespace vemor::cbor
