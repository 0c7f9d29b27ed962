// JSON state files: a strict reader that parses text straight into typed
// records, and a writer of the one pretty style the files share.
//
// Each record is described once, as a list of fields in their order:
//
//   struct PortRange { std::uint16_t from = 0; std::uint16_t to = 0; };
//   constexpr auto json_record(PortRange*) {
//     return json::record("PortRange", json::required("from", &PortRange::from),
//                         json::required("to", &PortRange::to));
//   }
//
// The description is found by argument-dependent lookup (a pointer to the
// record), or through a specialisation of json::Describe<T> for a record of
// another module. The same description drives reading and writing.
//
// Reading follows one set of rules for every record: keys in any order,
// unknown keys skipped with their value, a repeated key refused, required keys
// enforced, and the array form of a record (its values in field order)
// accepted. Failures carry the message and " at line L column C".
//
// Two more shapes are described the same way. A tagged union is a
// std::variant of records (or of empty structs) held in one object whose tag
// key names the alternative; the tag may stand anywhere in the object and is
// written first:
//
//   using When = std::variant<Interval, Daily>;
//   constexpr auto json_union(When*) {
//     return json::tagged("type", "internally tagged enum When", "interval", "daily");
//   }
//
// A named enumeration is written as one of its names, in the enum's order:
//
//   enum class Kind { agent, command };
//   constexpr auto json_enum(Kind*) { return json::names("agent", "command"); }
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

// TRY for the reader's own steps, whose failures are not yet Errors.
#define JSON_TRY(expr)                                              \
  ({                                                                \
    auto&& vemor_json_try_ = (expr);                                \
    if (!vemor_json_try_.has_value())                               \
      return ::std::unexpected(::std::move(vemor_json_try_).error()); \
    *::std::move(vemor_json_try_);                                  \
  })

namespace vemor::json {

// ---------------------------------------------------------------------------
// Descriptions

enum class Presence {
  required,   // must be present
  optional,   // a std::optional: absent or null holds nothing; the array form needs its element
  defaulted,  // may be absent (or missing at the end of the array form): keeps the record's default
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
  // Writing: an absent optional (or an empty text or list) is left out
  // instead of written as null (or as "" or []).
  bool omit_absent = false;

  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  constexpr Field omit_when_empty() const { return omit_when_absent(); }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view name, M R::*member) {
  static_assert(is_optional_v<M>, "an optional field is a std::optional");
  return {name, member, Presence::optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member) {
  return {name, member, Presence::defaulted};
}

template <class R, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class M, class... Fs>
constexpr Record<R, Field<R, M>, Fs...> record(std::string_view name, Field<R, M> first, Fs... rest) {
  return {name, {first, rest...}};
}

// Specialise with a static `record()` for a record whose module cannot hold
// its description.
template <class T>
struct Describe;

template <class T>
concept Described = requires { json_record(static_cast<T*>(nullptr)); } || requires { Describe<T>::record(); };

template <class T>
constexpr auto describe() {
  if constexpr (requires { Describe<T>::record(); })
    return Describe<T>::record();
  else
    return json_record(static_cast<T*>(nullptr));
}

// A tagged union: the key that names the alternative, the union's name in
// "invalid type" texts, and the names of the alternatives in the variant's
// order.
template <std::size_t N>
struct Union {
  std::string_view tag;
  std::string_view name;
  std::array<std::string_view, N> variants;
};

template <class... Names>
constexpr Union<sizeof...(Names)> tagged(std::string_view tag, std::string_view name, Names... variants) {
  return {tag, name, {std::string_view(variants)...}};
}

template <class T>
concept TaggedUnion = requires { json_union(static_cast<T*>(nullptr)); };

// A named enumeration: the names of its values 0, 1, 2, ... in order.
template <std::size_t N>
struct Names {
  std::array<std::string_view, N> values;
};

template <class... Ns>
constexpr Names<sizeof...(Ns)> names(Ns... values) {
  return {{std::string_view(values)...}};
}

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires { json_enum(static_cast<T*>(nullptr)); };

// ---------------------------------------------------------------------------
// The reader's primitives

// A reading failure; line 0 until the reader fixes where it happened.
struct Failure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Got = std::expected<T, Failure>;
using Step = std::expected<void, Failure>;

// A number as JSON text gives it: whole and non-negative, whole and
// negative, or anything else (fraction, exponent, too large for 64 bits).
struct Number {
  enum Kind { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or -1 at the end.
  int parse_whitespace();
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  // Where the reader stands, and back (or forward) to such a place.
  std::size_t position() const { return index_; }
  void seek(std::size_t index) { index_ = index; }

  // Arrays and objects nest at most this deep, the outermost counting as one:
  // a reader of peer input must not recurse (or grow) without bound.
  static constexpr std::size_t kMaxDepth = 128;
  // Eats the opening bracket at the reader, one level deeper; fails with
  // "recursion limit exceeded" past the limit. Every open() is paired with a
  // close() once the array or object has been read (or failed).
  Step open();
  void close() { --depth_; }

  // A failure at the last byte read / at the next byte.
  Failure error(std::string message) const;
  Failure peek_error(std::string message) const;
  // Puts a failure that has no place yet at the last byte read.
  Failure fix(Failure failure) const;

  Step parse_ident(std::string_view rest);
  // The number at the reader (after the sign for a negative one). Without
  // `value` only its form is checked, as for a value being skipped: its
  // magnitude is nobody's concern then, and the Number is left empty.
  Got<Number> parse_integer(bool positive, bool value = true);
  // The text of a string whose opening quote was eaten.
  Got<std::string> parse_str();
  // The same into `out`, or only checked when `out` is null.
  Step read_str(std::string* out);
  // Skips one well-formed value of any kind.
  Step ignore_value();
  // Reads what stands at the reader to name it in "invalid type: {}, expected {}".
  Failure peek_invalid_type(std::string_view expected);

  // Inside an array: true when an element follows (the reader stands at
  // it), false at the closing bracket. `first` tracks the separators.
  Got<bool> next_element(bool& first);
  Step parse_object_colon();
  // In an object whose opening brace was eaten: the next key, its colon not
  // yet read; nothing at the closing brace, which is left for end_map().
  Got<std::optional<std::string>> next_key(bool& first);
  Step end_seq();
  Step end_map();
  // Only white space may follow the document.
  Step end();

 private:
  Got<bool> next_entry(bool& first, bool object);
  Got<Number> parse_number_tail(bool positive, std::uint64_t significand, std::size_t start, bool value);
  Failure at(std::string message, std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
};

// Texts of the rules, shared by the templates below.
std::string unexpected_integer(std::uint64_t value);
std::string unexpected_integer(std::int64_t value);
std::string unexpected_float(double value);
Failure invalid_type(std::string_view found, std::string_view expected);
Failure invalid_value(std::string_view found, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view record, std::size_t fields);
Failure missing_field(std::string_view name);
Failure duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a` or `b`" (one of `a`, `b`, `c` for more).
Failure unknown_variant(std::string_view value, std::span<const std::string_view> expected);
Error to_error(const Failure& failure);

// ---------------------------------------------------------------------------
// Values

template <class T>
struct Value;

template <>
struct Value<std::string> {
  static constexpr std::string_view expected = "a string";
  static Step read(Reader& r, std::string& out);
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <>
struct Value<std::filesystem::path> {
  static constexpr std::string_view expected = "path string";
  static Step read(Reader& r, std::filesystem::path& out);
  static nlohmann::ordered_json write(const std::filesystem::path& v) { return v.string(); }
};

template <>
struct Value<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Step read(Reader& r, bool& out);
  static nlohmann::ordered_json write(bool v) { return v; }
};

// Reads an unsigned integer up to `max`; `width` names it ("u16").
Step read_unsigned(Reader& r, std::uint64_t max, std::string_view width, std::uint64_t& out);

template <class T>
  requires(std::unsigned_integral<T> && !std::same_as<T, bool>)
struct Value<T> {
  static constexpr std::string_view expected = sizeof(T) == 1   ? "u8"
                                               : sizeof(T) == 2 ? "u16"
                                               : sizeof(T) == 4 ? "u32"
                                                                : "u64";
  static Step read(Reader& r, T& out) {
    std::uint64_t v = 0;
    JSON_TRY(read_unsigned(r, std::numeric_limits<T>::max(), expected, v));
    out = static_cast<T>(v);
    return {};
  }
  static nlohmann::ordered_json write(T v) { return static_cast<std::uint64_t>(v); }
};

// Reads a signed integer within [min, max]; `width` names it ("i32").
Step read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view width, std::int64_t& out);

template <class T>
  requires std::signed_integral<T>
struct Value<T> {
  static constexpr std::string_view expected = sizeof(T) == 1   ? "i8"
                                               : sizeof(T) == 2 ? "i16"
                                               : sizeof(T) == 4 ? "i32"
                                                                : "i64";
  static Step read(Reader& r, T& out) {
    std::int64_t v = 0;
    JSON_TRY(read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected, v));
    out = static_cast<T>(v);
    return {};
  }
  static nlohmann::ordered_json write(T v) { return static_cast<std::int64_t>(v); }
};

// The name of a variant or enum value: a string, else "invalid type".
Got<std::string> read_variant_name(Reader& r);

template <class T>
  requires NamedEnum<T>
struct Value<T> {
  static constexpr auto description = json_enum(static_cast<T*>(nullptr));
  static constexpr std::string_view expected = "variant identifier";

  static Step read(Reader& r, T& out) {
    std::string name = JSON_TRY(read_variant_name(r));
    const auto& values = description.values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == name) {
        out = static_cast<T>(i);
        return {};
      }
    }
    return std::unexpected(r.fix(unknown_variant(name, values)));
  }
  static nlohmann::ordered_json write(T v) {
    auto i = static_cast<std::size_t>(v);
    return i < description.values.size() ? std::string(description.values[i]) : std::string();
  }
};

template <class T>
struct Value<std::optional<T>> {
  static constexpr std::string_view expected = Value<T>::expected;
  static Step read(Reader& r, std::optional<T>& out) {
    if (r.parse_whitespace() == 'n') {
      r.eat();
      JSON_TRY(r.parse_ident("ull"));
      out.reset();
      return {};
    }
    T v{};
    JSON_TRY(Value<T>::read(r, v));
    out = std::move(v);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    return v ? Value<T>::write(*v) : nlohmann::ordered_json(nullptr);
  }
};

template <class T>
struct Value<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Step read(Reader& r, std::vector<T>& out) {
    int peek = r.parse_whitespace();
    if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (peek != '[') return std::unexpected(r.fix(r.peek_invalid_type(expected)));
    JSON_TRY(r.open());
    out.clear();
    Step ret = [&]() -> Step {
      bool first = true;
      while (JSON_TRY(r.next_element(first))) {
        T element{};
        JSON_TRY(Value<T>::read(r, element));
        out.push_back(std::move(element));
      }
      return {};
    }();
    Step end = r.end_seq();
    r.close();
    if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
    if (!end) return std::unexpected(r.fix(std::move(end.error())));
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(Value<T>::write(e));
    return out;
  }
};

// Records.
template <class T>
  requires Described<T>
struct Value<T> {
  static constexpr auto description = describe<T>();
  static constexpr std::size_t kFields = decltype(description)::size;
  static_assert(kFields <= 64);

  static std::string expected_text() { return std::string("struct ") + std::string(description.name); }

  static Step read(Reader& r, T& out) {
    int peek = r.parse_whitespace();
    if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    Step ret;
    Step end;
    if (peek == '[') {
      JSON_TRY(r.open());
      ret = read_seq(r, out);
      end = r.end_seq();
      r.close();
    } else if (peek == '{') {
      JSON_TRY(r.open());
      ret = read_map(r, out);
      end = r.end_map();
      r.close();
    } else {
      return std::unexpected(r.fix(r.peek_invalid_type(expected_text())));
    }
    if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
    if (!end) return std::unexpected(r.fix(std::move(end.error())));
    return {};
  }

  static nlohmann::ordered_json write(const T& v) {
    auto out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(field.member))>;
                const M& m = v.*(field.member);
                if constexpr (is_optional_v<M>) {
                  if (field.omit_absent && !m) return;
                } else if constexpr (requires { m.empty(); }) {
                  if (field.omit_absent && m.empty()) return;
                }
                out[std::string(field.name)] = Value<M>::write(m);
              }(),
              ...);
        },
        description.fields);
    return out;
  }

 private:
  static Step read_seq(Reader& r, T& out) {
    bool first = true;
    bool ended = false;
    std::size_t index = 0;
    Step status;
    auto one = [&](const auto& field) -> Step {
      using M = std::remove_cvref_t<decltype(out.*(field.member))>;
      std::size_t position = index++;
      if (!ended) {
        bool more = JSON_TRY(r.next_element(first));
        if (more) return Value<M>::read(r, out.*(field.member));
        ended = true;
      }
      if (field.presence == Presence::defaulted) return {};
      return std::unexpected(invalid_length(position, description.name, kFields));
    };
    std::apply([&](const auto&... field) { (void)((status = one(field), status.has_value()) && ...); },
               description.fields);
    return status;
  }

  static Step read_map(Reader& r, T& out) {
    std::uint64_t seen = 0;
    bool first = true;
    while (true) {
      auto next = JSON_TRY(r.next_key(first));
      if (!next) break;
      const std::string& key = *next;
      bool known = false;
      Step status;
      std::size_t index = 0;
      auto one = [&](const auto& field) {
        std::size_t i = index++;
        if (known || field.name != key) return;
        known = true;
        if (seen & (std::uint64_t{1} << i)) {
          status = std::unexpected(duplicate_field(field.name));
          return;
        }
        seen |= std::uint64_t{1} << i;
        using M = std::remove_cvref_t<decltype(out.*(field.member))>;
        status = r.parse_object_colon();
        if (status) status = Value<M>::read(r, out.*(field.member));
      };
      std::apply([&](const auto&... field) { (one(field), ...); }, description.fields);
      if (!known) {
        JSON_TRY(r.parse_object_colon());
        JSON_TRY(r.ignore_value());
      }
      if (!status) return status;
    }
    // The first required key in field order that was not seen.
    Step status;
    std::size_t index = 0;
    auto check = [&](const auto& field) {
      std::size_t i = index++;
      if (status && field.presence == Presence::required && !(seen & (std::uint64_t{1} << i)))
        status = std::unexpected(missing_field(field.name));
    };
    std::apply([&](const auto&... field) { (check(field), ...); }, description.fields);
    return status;
  }
};

// Tagged unions. The whole object is read first, to find the tag wherever it
// stands; then the object is read again as the alternative's record, the tag
// being skipped there as any unknown key. A fault in the alternative's fields
// is placed after the object's closing brace, where that first reading ended.
template <class... Ts>
  requires TaggedUnion<std::variant<Ts...>>
struct Value<std::variant<Ts...>> {
  using U = std::variant<Ts...>;
  static constexpr auto description = json_union(static_cast<U*>(nullptr));
  static_assert(description.variants.size() == sizeof...(Ts));
  static constexpr std::string_view expected = description.name;

  static Step read(Reader& r, U& out) {
    int peek = r.parse_whitespace();
    if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (peek != '{') return std::unexpected(r.fix(r.peek_invalid_type(description.name)));
    std::size_t start = r.position();
    JSON_TRY(r.open());
    std::size_t index = 0;
    Step scan = find_tag(r, index);
    Step end = r.end_map();
    r.close();
    if (!scan) return std::unexpected(r.fix(std::move(scan.error())));
    if (!end) return std::unexpected(r.fix(std::move(end.error())));
    std::size_t after = r.position();
    r.seek(start);
    Step alternative = read_alternative(r, index, out, std::index_sequence_for<Ts...>{});
    r.seek(after);
    if (!alternative) return std::unexpected(r.error(std::move(alternative.error().message)));
    return {};
  }

  static nlohmann::ordered_json write(const U& value) {
    auto out = nlohmann::ordered_json::object();
    out[std::string(description.tag)] = std::string(description.variants[value.index()]);
    std::visit(
        [&](const auto& alternative) {
          using V = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (Described<V>) {
            auto fields = Value<V>::write(alternative);
            for (auto& [key, field] : fields.items()) out[key] = std::move(field);
          }
        },
        value);
    return out;
  }

 private:
  // Inside the object: the alternative its tag names.
  static Step find_tag(Reader& r, std::size_t& index) {
    bool first = true;
    bool found = false;
    while (true) {
      auto key = JSON_TRY(r.next_key(first));
      if (!key) break;
      if (*key != description.tag) {
        JSON_TRY(r.parse_object_colon());
        JSON_TRY(r.ignore_value());
        continue;
      }
      if (found) return std::unexpected(duplicate_field(description.tag));
      JSON_TRY(r.parse_object_colon());
      std::string name = JSON_TRY(read_variant_name(r));
      const auto& names = description.variants;
      auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end()) return std::unexpected(r.error(unknown_variant(name, names).message));
      index = static_cast<std::size_t>(at - names.begin());
      found = true;
    }
    if (!found) return std::unexpected(missing_field(description.tag));
    return {};
  }

  template <std::size_t... I>
  static Step read_alternative(Reader& r, std::size_t index, U& out, std::index_sequence<I...>) {
    Step status;
    (void)((I == index ? (status = read_one<I>(r, out), true) : false) || ...);
    return status;
  }

  template <std::size_t I>
  static Step read_one(Reader& r, U& out) {
    using V = std::variant_alternative_t<I, U>;
    V value{};
    if constexpr (Described<V>) {
      JSON_TRY(Value<V>::read(r, value));
    }
    out.template emplace<I>(std::move(value));
    return {};
  }
};

// ---------------------------------------------------------------------------
// Documents

// Reads a whole document into a record (or any value above).
template <class T>
Result<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  auto read = Value<T>::read(r, out);
  if (read) read = r.end();
  if (!read) return fail(to_error(read.error()));
  return out;
}

// The pretty style of the state files: two spaces per level, keys in field
// order, no line feed at the end; non-ASCII text written as it is.
Result<std::string> dump_pretty(const nlohmann::ordered_json& value);
// One line, no spaces.
Result<std::string> dump_compact(const nlohmann::ordered_json& value);
// The same for texts that may hold any bytes (paths, system messages): what
// is not UTF-8 is written as U+FFFD, so it cannot fail.
std::string dump_compact_lossy(const nlohmann::ordered_json& value);

template <class T>
Result<std::string> to_pretty(const T& value) {
  return dump_pretty(Value<T>::write(value));
}
template <class T>
Result<std::string> to_compact(const T& value) {
  return dump_compact(Value<T>::write(value));
}

}  // namespace vemor::json
