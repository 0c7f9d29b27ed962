// The Preview stream's handshake: the Client names a local port, the Server
// opens a tunnel to it or refuses. After PreviewOpened the stream carries the
// raw bytes of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::messages {

struct PreviewOpen {
  std::uint16_t port = 0;
  bool operator==(const PreviewOpen&) const = default;
};
struct PreviewOpened {
  bool operator==(const PreviewOpened&) const = default;
};
// Code 30: the port is outside the allowed ranges; 31: no connection.
struct PreviewRefused {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const PreviewRefused&) const = default;
};

using PreviewMessage = std::variant<PreviewOpen, PreviewOpened, PreviewRefused>;

Bytes encode_preview(const PreviewMessage& message);
Result<PreviewMessage> decode_preview(std::uint64_t type, ByteView body);
std::string describe(const PreviewMessage& message);

}  // namespace vemor::messages
