#include "kernel/src/messages/doc_chunk.h"

#include <cassert>
#include <cstring>

#include "kernel/src/frame.h"
#include "platform/cbor.h"

namespace vemor::messages {

namespace {
constexpr std::uint64_t kDocChunkType = 6;  // DocChunk's message type
}  // namespace

ByteView doc_chunk_in_place(std::span<std::uint8_t> buffer, std::uint64_t offset, std::size_t n) {
  // The body: {1: offset, 2: the data as a byte string}, the data's own head
  // last, as the encoder writes them.
  Bytes body_head;
  body_head.reserve(24);
  cbor::Writer writer(body_head);
  writer.map(2);
  writer.unsigned_integer(1);
  writer.unsigned_integer(offset);
  writer.unsigned_integer(2);
  const std::size_t before = body_head.size();
  writer.unsigned_integer(n);
  body_head[before] = static_cast<std::uint8_t>(body_head[before] | 0x40);  // major type 0 -> 2
  Bytes head;
  head.reserve(kDocChunkHeadroom);
  (void)frame::write_varint(body_head.size() + n, head);
  (void)frame::write_varint(kDocChunkType, head);
  head.insert(head.end(), body_head.begin(), body_head.end());
  assert(head.size() <= kDocChunkHeadroom && buffer.size() >= kDocChunkHeadroom + n);
  const std::size_t start = kDocChunkHeadroom - head.size();
  std::memcpy(buffer.data() + start, head.data(), head.size());
  return ByteView(buffer.data() + start, head.size() + n);
}

}  // namespace vemor::messages
