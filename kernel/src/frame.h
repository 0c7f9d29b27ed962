// Frames: every message of the Client protocol, every record of a
// Conversation log and every Service message travels as
//   body length (varint) | message type (varint) | body
// The varint is QUIC's variable-length integer (up to 2^62 - 1).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::frame {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// The body limit on Client streams and in Conversation logs.
inline constexpr std::uint64_t kMaxBody = 1 << 20;
// The largest frame with a body of kMaxBody: two 8-byte varints besides.
inline constexpr std::uint64_t kMaxFrame = kMaxBody + 16;

// Bytes the shortest encoding of v takes (v at most kMaxVarint).
constexpr size_t varint_size(std::uint64_t v) {
  return v <= 63 ? 1 : v <= 16383 ? 2 : v <= 1073741823 ? 4 : 8;
}

// Appends the shortest encoding; a value above 2^62 - 1 fails and appends
// nothing.
Result<void> write_varint(std::uint64_t value, Bytes& out);

struct Varint {
  std::uint64_t value;
  size_t size;
};
// Reads one varint at the start; nothing when the bytes end before it does.
// Longer encodings than needed are accepted.
std::optional<Varint> read_varint(ByteView bytes);

struct Frame {
  std::uint64_t type = 0;
  Bytes body;
  friend bool operator==(const Frame&, const Frame&) = default;
};

Result<Bytes> encode(std::uint64_t type, ByteView body);

struct Parsed {
  Frame frame;
  size_t size;  // bytes the frame took from the start of the input
};

// Looks at the start of the input: a whole frame, nothing when more bytes are
// needed, or an error when the frame announces a body above the limit (known
// as soon as the length varint is complete). Consumes nothing itself.
Result<std::optional<Parsed>> parse_with_limit(ByteView bytes, std::uint64_t limit);
inline Result<std::optional<Parsed>> parse(ByteView bytes) { return parse_with_limit(bytes, kMaxBody); }

// For encoders that write the body in place: reserve kHeadroom bytes in front
// of the body, then finish_in_place puts the two varints right before it and
// drops the unused part of the headroom.
inline constexpr size_t kHeadroom = 16;
void finish_in_place(std::uint64_t type, Bytes& buffer);

}  // namespace vemor::frame
