#include "kernel/src/messages/fit.h"

namespace vemor::messages {

std::optional<std::uint64_t> frame_body_size(ByteView frame) {
  auto length = frame::read_varint(frame);
  if (!length) return std::nullopt;
  return length->value;
}

bool frame_fits(ByteView frame, std::uint64_t budget) {
  auto size = frame_body_size(frame);
  return size && *size <= budget;
}

}  // namespace vemor::messages
