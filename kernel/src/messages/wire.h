// The declarative field mechanism behind every message family.
//
// A family file states, per record or message, which key holds which field,
// in the field's declaration order (the order of the diagnostic form):
//
//   MESSAGE(Hello, 1,
//           FIELD(version_major, 1, .required = true),
//           FIELD(app_version, 6),
//           FIELD(pairing_token, 3, .secret = true))
//
// The field's C++ type gives its wire kind (integers, bool, text, bytes,
// fixed-size bytes, enumerations as position + 1, nested records as
// positional arrays, lists, optionals, tagged unions); the rule says how it
// is written and read. One non-template engine (wire.cpp) encodes, decodes
// and describes every record through these tables; the templates here only
// produce the tables and a one-line accessor per field.
//
// Include this header only in family .cpp files and in the schema headers
// they share: FIELD, RECORD, MESSAGE and UNIT are short macros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/src/messages/body.h"
#include "kernel/src/messages/common.h"
#include "platform/cbor.h"

namespace vemor::messages::wire {

enum class Kind : std::uint8_t {
  u16, u32, u64, i32, i64,
  boolean,
  text, bytes, fixed_bytes,
  enumeration,
  record,   // a nested record: a CBOR array of its members by position
  list,
  optional,
  variant,  // a tagged union: its code under the field's key, its fields beside it
};

// How one field is written and read. Members are in the order designated
// initializers must follow.
struct Rule {
  // Missing or of another kind fails the message with the getter's error;
  // otherwise the field takes its default.
  bool required = false;
  // Lists: every item must read (else bad items are skipped).
  bool strict = false;
  // Left out when zero, false, empty text, bytes or list.
  bool omit_empty = false;
  // A bool that travels as the integer 0 or 1 (read: non-zero is true).
  bool as_int = false;
  // An unsigned integer above the field's range is of another kind rather
  // than cut to its low bits.
  bool exact = false;
  // A nested record whose members sit in the enclosing map or array, keys or
  // positions counted from this field's key.
  bool flatten = false;
  // List items are byte strings, each holding a whole message body.
  bool embedded = false;
  // Masked in diagnostic forms.
  bool secret = false;
  // Default of a number or bool; of an enumeration, the variant's position.
  std::int64_t def = 0;
  // Enumerations: the variant an unknown value reads as (-1: as `def`, and
  // an error where the field is required or a list item) ...
  std::int64_t unknown = -1;
  // ... or the error text for an unknown value ({} = the value).
  const char* unknown_error = nullptr;
  // Fixed-size bytes: the text when a byte string has another length.
  const char* length_error = nullptr;
  // Signed integers: clamp into [min, max] when min < max.
  std::int64_t min = 0, max = 0;
};

struct Type;
struct Record;
struct Family;

struct Field {
  std::uint32_t key;  // map key, or array position
  const char* name;
  const Type* type;
  void* (*at)(void* record);  // the member inside a record
  Rule rule;
};

struct Record {
  const char* name;
  std::span<const Field> fields;         // declaration order
  std::span<const std::uint8_t> order;   // field indices by ascending key
  std::uint64_t code = 0;                // type or kind code of a message
  void (*reset)(void* record) = nullptr;
  // Reading by hand, for nested records whose checks have their own order
  // and texts.
  Result<void> (*read)(cbor::Value& value, void* record) = nullptr;
  // Shown as Name(<record>) in its family.
  bool wrapped = false;
  // Field indices in the order they are read, when it is not by key.
  std::span<const std::uint8_t> read_order = {};
};

struct ListOps {
  size_t (*size)(const void* list);
  const void* (*item)(const void* list, size_t i);
  void* (*append)(void* list);
  void (*drop_last)(void* list);
  void (*clear)(void* list);
};

struct OptionalOps {
  const void* (*get)(const void* optional);  // null when empty
  void* (*emplace)(void* optional);
  void (*reset)(void* optional);
};

struct Family {
  const char* name;
  std::span<const Record* const> alternatives;  // in the variant's order
  // An unknown code fails with this text ({} = the code); null: the last
  // alternative takes it, its first field holding the code.
  const char* unknown_error;
  const void* (*get)(const void* variant, size_t& index);
  void* (*emplace)(void* variant, size_t index);
};

struct Type {
  Kind kind;
  std::uint16_t size = 0;  // fixed_bytes; enumeration: number of variants
  const Type* inner = nullptr;
  const ListOps* list = nullptr;
  const OptionalOps* optional = nullptr;
  const std::string_view* names = nullptr;  // enumeration
  const Record* record = nullptr;
  const Family* family = nullptr;
};

// ---- the engine (wire.cpp) ----

// A message body: the record's fields as map entries.
void write_body(const Record& record, const void* object, cbor::Writer& writer);
Result<void> read_body(const Record& record, MessageBody& body, void* object);
// A message as a frame with its record's code.
Bytes encode_frame(const Family& family, const void* variant);
Bytes encode_frame(const Record& record, const void* object);
// Reads the body (its failures first), then the alternative for the code.
Result<void> decode_frame(const Family& family, std::uint64_t code, ByteView body, void* variant);
// The alternative of `code` read from a body that holds its fields.
Result<void> read_alternative(const Family& family, std::uint64_t code, MessageBody& body, void* variant);
void describe(const Type& type, const void* object, std::string& out);

// ---- tables from C++ types ----

template <class T>
struct Schema;  // RECORD / MESSAGE / UNIT specialise it
template <class V>
struct FamilyOf;  // FAMILY specialises it

template <class T>
concept HasSchema = requires { Schema<T>::record; };

template <class T>
struct TypeOf;

template <Kind K>
struct Scalar {
  static constexpr Type value{K};
};
template <> struct TypeOf<std::uint16_t> : Scalar<Kind::u16> {};
template <> struct TypeOf<std::uint32_t> : Scalar<Kind::u32> {};
template <> struct TypeOf<std::uint64_t> : Scalar<Kind::u64> {};
template <> struct TypeOf<std::int32_t> : Scalar<Kind::i32> {};
template <> struct TypeOf<std::int64_t> : Scalar<Kind::i64> {};
template <> struct TypeOf<bool> : Scalar<Kind::boolean> {};
template <> struct TypeOf<std::string> : Scalar<Kind::text> {};
template <> struct TypeOf<Bytes> : Scalar<Kind::bytes> {};

template <size_t N>
struct TypeOf<std::array<std::uint8_t, N>> {
  static constexpr Type value{Kind::fixed_bytes, N};
};

template <class E>
  requires std::is_enum_v<E>
struct TypeOf<E> {
  static_assert(sizeof(E) == 1, "wire enumerations are one byte");
  static constexpr Type value{.kind = Kind::enumeration, .size = static_cast<std::uint16_t>(std::size(EnumNames<E>::names)),
                              .names = EnumNames<E>::names};
};

template <class T>
  requires HasSchema<T>
struct TypeOf<T> {
  static constexpr Type value{.kind = Kind::record, .record = &Schema<T>::record};
};

template <class T>
struct TypeOf<std::vector<T>> {
  using L = std::vector<T>;
  static constexpr ListOps ops{
      [](const void* l) { return static_cast<const L*>(l)->size(); },
      [](const void* l, size_t i) -> const void* { return &(*static_cast<const L*>(l))[i]; },
      [](void* l) -> void* { return &static_cast<L*>(l)->emplace_back(); },
      [](void* l) { static_cast<L*>(l)->pop_back(); },
      [](void* l) { static_cast<L*>(l)->clear(); },
  };
  static constexpr Type value{.kind = Kind::list, .inner = &TypeOf<T>::value, .list = &ops};
};

template <class T>
struct TypeOf<std::optional<T>> {
  using O = std::optional<T>;
  static constexpr OptionalOps ops{
      [](const void* o) -> const void* {
        auto& opt = *static_cast<const O*>(o);
        return opt ? &*opt : nullptr;
      },
      [](void* o) -> void* { return &static_cast<O*>(o)->emplace(); },
      [](void* o) { static_cast<O*>(o)->reset(); },
  };
  static constexpr Type value{.kind = Kind::optional, .inner = &TypeOf<T>::value, .optional = &ops};
};

template <class... Ts>
struct TypeOf<std::variant<Ts...>> {
  static constexpr Type value{.kind = Kind::variant, .family = &FamilyOf<std::variant<Ts...>>::family};
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* member_at(void* object) {
  return &(static_cast<typename MemberOf<decltype(M)>::Class*>(object)->*M);
}

template <auto M>
constexpr Field field(std::uint32_t key, const char* name, Rule rule) {
  return Field{key, name, &TypeOf<typename MemberOf<decltype(M)>::Type>::value, &member_at<M>, rule};
}

template <class T>
void reset(void* object) {
  *static_cast<T*>(object) = T{};
}

template <size_t N>
constexpr std::array<std::uint8_t, N> key_order(const Field (&fields)[N]) {
  std::array<std::uint8_t, N> order{};
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
  for (size_t i = 1; i < N; ++i)
    for (size_t j = i; j > 0 && fields[order[j - 1]].key > fields[order[j]].key; --j) std::swap(order[j - 1], order[j]);
  return order;
}

template <class V>
const void* variant_get(const void* variant, size_t& index) {
  static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<const void* (*)(const V&), sizeof...(I)>{
        +[](const V& v) -> const void* { return std::get_if<I>(&v); }...};
  }(std::make_index_sequence<std::variant_size_v<V>>());
  const auto& v = *static_cast<const V*>(variant);
  index = v.index();
  return table[index](v);
}

template <class V>
void* variant_emplace(void* variant, size_t index) {
  static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<void* (*)(V&), sizeof...(I)>{
        +[](V& v) -> void* { return &v.template emplace<I>(); }...};
  }(std::make_index_sequence<std::variant_size_v<V>>());
  return table[index](*static_cast<V*>(variant));
}

template <class V>
constexpr auto alternatives_of() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<const Record*, sizeof...(I)>{&Schema<std::variant_alternative_t<I, V>>::record...};
  }(std::make_index_sequence<std::variant_size_v<V>>());
}

// A family's own encoder and decoder, for the family's public functions.
template <class V>
Bytes encode_message(const V& message) {
  return encode_frame(FamilyOf<V>::family, &message);
}
template <class V>
Result<V> decode_message(std::uint64_t type, ByteView body) {
  V message;
  TRY(decode_frame(FamilyOf<V>::family, type, body, &message));
  return message;
}

// The diagnostic form of anything that has a table.
template <class T>
std::string describe(const T& value) {
  std::string out;
  describe(TypeOf<T>::value, &value, out);
  return out;
}

}  // namespace vemor::messages::wire

// ---- the table macros ----

#define FIELD(member, key, ...) \
  ::vemor::messages::wire::field<&Self::member>(key, #member, ::vemor::messages::wire::Rule{__VA_ARGS__})

#define WIRE_SCHEMA_(T, name, code_, reset_, read_, ...)                                        \
  template <>                                                                                   \
  struct vemor::messages::wire::Schema<T> {                                                     \
    using Self = T;                                                                             \
    static constexpr ::vemor::messages::wire::Field fields[] = {__VA_ARGS__};                   \
    static constexpr auto order = ::vemor::messages::wire::key_order(fields);                   \
    static constexpr ::vemor::messages::wire::Record record{name, fields, order, code_, reset_, read_}; \
  }

// A nested record (positions) or a record used in several places.
#define RECORD(T, ...) WIRE_SCHEMA_(T, #T, 0, &::vemor::messages::wire::reset<T>, nullptr, __VA_ARGS__)
// A record whose reading is done by hand (its writing and form are not).
#define RECORD_READ_BY(T, reader, ...) \
  WIRE_SCHEMA_(T, #T, 0, &::vemor::messages::wire::reset<T>, reader, __VA_ARGS__)
// A message of a family: its type code and fields. Messages are read into a
// fresh alternative and need no reset.
#define MESSAGE(T, code, ...) WIRE_SCHEMA_(T, #T, code, nullptr, nullptr, __VA_ARGS__)
#define MESSAGE_NAMED(T, name, code, ...) WIRE_SCHEMA_(T, name, code, nullptr, nullptr, __VA_ARGS__)
// A message without fields.
#define UNIT(T, code) UNIT_NAMED(T, #T, code)
#define UNIT_NAMED(T, name, code)                                                               \
  template <>                                                                                   \
  struct vemor::messages::wire::Schema<T> {                                                     \
    static constexpr ::vemor::messages::wire::Record record{name, {}, {}, code};                \
  }

// A tagged union of messages; unknown codes fail with the text ({} = code),
// or with nullptr go to the last alternative.
#define FAMILY(V, unknown_error_)                                                               \
  template <>                                                                                   \
  struct vemor::messages::wire::FamilyOf<V> {                                                   \
    static constexpr auto alternatives = ::vemor::messages::wire::alternatives_of<V>();         \
    static constexpr ::vemor::messages::wire::Family family{                                    \
        #V, alternatives, unknown_error_, &::vemor::messages::wire::variant_get<V>,             \
        &::vemor::messages::wire::variant_emplace<V>};                                          \
  }
