#include "kernel/src/messages/fit.h"

#include <limits>

namespace vemor::messages {

std::optional<std::uint64_t> frame_body_size(ByteView frame) {
  auto length = frame::read_varint(frame);
  if (!length) return std::nullopt;
  return length->value;
}

std::size_t body_size_or_max(ByteView frame) {
  return frame_body_size(frame).value_or(std::numeric_limits<std::size_t>::max());
}

bool frame_fits(ByteView frame, std::uint64_t budget) {
  auto size = frame_body_size(frame);
  return size && *size <= budget;
}

}  // namespace vemor::messages
