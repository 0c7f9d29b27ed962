// Building message bodies by hand for codec tests: maps written in the order
// given (keys may repeat or descend), values made short.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/bytes.h"
#include "platform/cbor.h"

namespace vemor::testing {

inline cbor::Value uint(std::uint64_t v) { return cbor::Value::unsigned_integer(v); }
inline cbor::Value sint(std::int64_t v) { return cbor::Value::integer(v); }
inline cbor::Value txt(std::string v) { return cbor::Value(std::move(v)); }
inline cbor::Value bytes(size_t n, std::uint8_t fill = 7) { return cbor::Value(Bytes(n, fill)); }
inline cbor::Value boolean(bool v) { return cbor::Value::boolean(v); }
inline cbor::Value array(std::initializer_list<cbor::Value> items) { return cbor::Value(cbor::Array(items)); }

// A fixed-size id or hash with every byte `fill`.
template <class FixedBytes>
FixedBytes filled(std::uint8_t fill) {
  FixedBytes out;
  out.fill(fill);
  return out;
}

// A CBOR map with unsigned keys, entries in the given order.
inline Bytes body(std::initializer_list<std::pair<std::uint64_t, cbor::Value>> entries) {
  Bytes out;
  cbor::Writer w(out);
  w.map(entries.size());
  for (const auto& [key, value] : entries) {
    w.unsigned_integer(key);
    w.value(value);
  }
  return out;
}

}  // namespace vemor::testing
