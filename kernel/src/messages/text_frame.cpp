#include "kernel/src/messages/text_frame.h"

#include <cassert>
#include <cstring>

#include "kernel/src/frame.h"
#include "platform/cbor.h"

namespace vemor::messages {

void finish_text_frame(Bytes& frame, std::uint64_t type, std::span<const std::uint64_t> numbers) {
  assert(frame.size() >= kTextFrameHeadroom && numbers.size() <= 2);
  const std::size_t n = frame.size() - kTextFrameHeadroom;
  // The body's head: the map, the numbers under their keys, the text's key
  // and the text's own head (as the encoder writes them, shortest forms).
  Bytes body_head;
  body_head.reserve(kTextFrameHeadroom);
  cbor::Writer writer(body_head);
  writer.map(numbers.size() + 1);
  std::uint64_t key = 1;
  for (auto number : numbers) {
    writer.unsigned_integer(key++);
    writer.unsigned_integer(number);
  }
  writer.unsigned_integer(key);
  const std::size_t before = body_head.size();
  writer.unsigned_integer(n);
  body_head[before] = static_cast<std::uint8_t>(body_head[before] | 0x60);  // major type 0 -> 3
  Bytes head;
  head.reserve(kTextFrameHeadroom);
  (void)frame::write_varint(body_head.size() + n, head);
  (void)frame::write_varint(type, head);
  head.insert(head.end(), body_head.begin(), body_head.end());
  assert(head.size() <= kTextFrameHeadroom);
  const std::size_t start = kTextFrameHeadroom - head.size();
  std::memcpy(frame.data() + start, head.data(), head.size());
  if (start) frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace vemor::messages
