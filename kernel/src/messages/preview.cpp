#include "kernel/src/messages/preview.h"

#include "kernel/src/messages/wire.h"

namespace vemor::messages {

// The port keeps the low 16 bits of the number read.
MESSAGE(PreviewOpen, 1, FIELD(port, 1, .required = true));
UNIT(PreviewOpened, 2);
MESSAGE(PreviewRefused, 3, FIELD(code, 1, .required = true), FIELD(description, 2));
FAMILY(PreviewMessage, "neznámý typ zprávy Náhledu {}");

Bytes encode_preview(const PreviewMessage& message) { return wire::encode_message(message); }

Result<PreviewMessage> decode_preview(std::uint64_t type, ByteView body) {
  return wire::decode_message<PreviewMessage>(type, body);
}

std::string describe(const PreviewMessage& message) { return wire::describe(message); }

}  // namespace vemor::messages
