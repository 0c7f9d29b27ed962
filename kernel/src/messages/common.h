// Types every message family shares.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vemor::messages {

// A Conversation's id: 16 bytes, a byte string on the wire.
using ConversationId = std::array<std::uint8_t, 16>;
// A documents-mirror hash: 32 bytes.
using Hash = std::array<std::uint8_t, 32>;

// The variant names of a wire enumeration, in declaration order: the wire
// value of a variant is its position counted from 1, and its diagnostic form
// is its name. Each enumeration specialises this next to its declaration.
template <class E>
struct EnumNames;

template <class E>
std::string_view enum_name(E value) {
  auto names = std::span<const std::string_view>(EnumNames<E>::names);
  auto i = static_cast<size_t>(value);
  return i < names.size() ? names[i] : std::string_view("?");
}

}  // namespace vemor::messages
