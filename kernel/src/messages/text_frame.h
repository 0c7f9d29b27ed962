// A frame whose last field is a text already in place: the text is written
// (or read) straight into the frame's buffer behind some headroom, and the
// frame's head is put in front of it afterwards, so a large text (a list, a
// command's output) is not copied into a message and then into a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace vemor::messages {

// Room kept in front of the text for the frame's head.
inline constexpr std::size_t kTextFrameHeadroom = 48;

// `buffer` holds the last field of a message's body, a string of `n` bytes,
// from `headroom` on. Writes right before it the head of the frame of
// message `type` whose body is {1: numbers[0], …, k: numbers[k-1], k+1: the
// string}, as the encoder writes it (shortest forms); `string_major` is 0x40
// for a byte string, 0x60 for a text. Gives where the frame starts.
std::size_t put_string_frame_head(std::span<std::uint8_t> buffer, std::size_t headroom, std::uint64_t type,
                                  std::span<const std::uint64_t> numbers, std::uint8_t string_major,
                                  std::size_t n);

// `frame` holds kTextFrameHeadroom bytes, then the text (UTF-8). Puts the
// head of the frame of message `type` with the body {1: numbers[0], …,
// k: numbers[k-1], k+1: the text} in front of the text and drops the
// unused headroom: the bytes are those the message's encoder gives when its
// fields are these unsigned numbers followed by the text. At most 2 numbers.
void finish_text_frame(Bytes& frame, std::uint64_t type, std::span<const std::uint64_t> numbers);

// The same frame built from a text held elsewhere, in one buffer of its
// exact size: for a text read in pieces much smaller than the room a read
// may need.
Bytes text_frame(std::uint64_t type, std::span<const std::uint64_t> numbers, std::string_view text);

}  // namespace vemor::messages
