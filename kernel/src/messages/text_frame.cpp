#include "kernel/src/messages/text_frame.h"

#include <cassert>
#include <cstring>

#include "kernel/src/frame.h"
#include "platform/cbor.h"

namespace vemor::messages {

namespace {

// The head of the frame of message `type` whose body is {1: numbers[0], …,
// k: numbers[k-1], k+1: a string of `n` bytes}, up to the string's bytes;
// with room for the string behind it when `room_for_string`.
Bytes string_frame_head(std::uint64_t type, std::span<const std::uint64_t> numbers, std::uint8_t string_major,
                        std::size_t n, bool room_for_string) {
  // The body's head: the map, the numbers under their keys, the string's key
  // and the string's own head.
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
  body_head[before] = static_cast<std::uint8_t>(body_head[before] | string_major);  // major type 0 -> 2 or 3
  Bytes head;
  head.reserve(kTextFrameHeadroom + (room_for_string ? n : 0));
  (void)frame::write_varint(body_head.size() + n, head);
  (void)frame::write_varint(type, head);
  head.insert(head.end(), body_head.begin(), body_head.end());
  return head;
}

}  // namespace

std::size_t put_string_frame_head(std::span<std::uint8_t> buffer, std::size_t headroom, std::uint64_t type,
                                  std::span<const std::uint64_t> numbers, std::uint8_t string_major,
                                  std::size_t n) {
  assert(buffer.size() >= headroom + n);
  const Bytes head = string_frame_head(type, numbers, string_major, n, false);
  assert(head.size() <= headroom);
  const std::size_t start = headroom - head.size();
  std::memcpy(buffer.data() + start, head.data(), head.size());
  return start;
}

Bytes text_frame(std::uint64_t type, std::span<const std::uint64_t> numbers, std::string_view text) {
  assert(numbers.size() <= 2);
  Bytes frame = string_frame_head(type, numbers, 0x60, text.size(), true);
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

void finish_text_frame(Bytes& frame, std::uint64_t type, std::span<const std::uint64_t> numbers) {
  assert(frame.size() >= kTextFrameHeadroom && numbers.size() <= 2);
  const std::size_t start = put_string_frame_head(frame, kTextFrameHeadroom, type, numbers, 0x60,
                                                  frame.size() - kTextFrameHeadroom);
  if (start) frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace vemor::messages
