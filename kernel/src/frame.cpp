#include "kernel/src/frame.h"

#include <cassert>
#include <cstring>

namespace vemor::frame {
namespace {

// Writes the shortest encoding of v (at most kMaxVarint) at out; returns its
// size.
size_t put_varint(std::uint64_t v, std::uint8_t* out) {
  size_t n = varint_size(v);
  std::uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out[0] = static_cast<std::uint8_t>(out[0] | prefix << 6);
  return n;
}

Result<void> check(std::uint64_t value) {
  if (value > kMaxVarint) return failf("hodnota {} se do varintu nevejde", value);
  return {};
}

}  // namespace

Result<void> write_varint(std::uint64_t value, Bytes& out) {
  TRY(check(value));
  std::uint8_t buf[8];
  size_t n = put_varint(value, buf);
  out.insert(out.end(), buf, buf + n);
  return {};
}

std::optional<Varint> read_varint(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  size_t n = size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < n) return std::nullopt;
  std::uint64_t v = bytes[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | bytes[i];
  return Varint{v, n};
}

Result<Bytes> encode(std::uint64_t type, ByteView body) {
  TRY(check(type));
  TRY(check(body.size()));
  Bytes out;
  out.reserve(body.size() + 8);
  std::uint8_t buf[16];
  size_t n = put_varint(body.size(), buf);
  n += put_varint(type, buf + n);
  out.insert(out.end(), buf, buf + n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::optional<Parsed>> parse_with_limit(ByteView bytes, std::uint64_t limit) {
  auto length = read_varint(bytes);
  if (!length) return std::optional<Parsed>{};
  if (length->value > limit) return failf("rámec hlásí tělo {} B, mez je {} B", length->value, limit);
  auto type = read_varint(bytes.subspan(length->size));
  if (!type) return std::optional<Parsed>{};
  size_t header = length->size + type->size;
  if (bytes.size() - header < length->value) return std::optional<Parsed>{};
  auto body = bytes.subspan(header, static_cast<size_t>(length->value));
  return std::optional<Parsed>{Parsed{Frame{type->value, Bytes(body.begin(), body.end())}, header + body.size()}};
}

void finish_in_place(std::uint64_t type, Bytes& buffer) {
  assert(buffer.size() >= kHeadroom && type <= kMaxVarint);
  std::uint64_t body = buffer.size() - kHeadroom;
  std::uint8_t header[16];
  size_t n = put_varint(body, header);
  n += put_varint(type, header + n);
  size_t start = kHeadroom - n;
  std::memcpy(buffer.data() + start, header, n);
  if (start) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace vemor::frame
