#include "kernel/src/messages/event.h"

#include "kernel/src/messages/event_schema.h"

namespace vemor::messages {

std::uint64_t event_code(const AgentEvent& event) {
  if (const auto* unknown = std::get_if<Unknown>(&event)) return unknown->kind;
  return wire::FamilyOf<AgentEvent>::alternatives[event.index()]->code;
}

Bytes encode_event_body(const Event& event) {
  Bytes out;
  cbor::Writer writer(out);
  wire::write_body(wire::Schema<Event>::record, &event, writer);
  return out;
}

Result<Event> decode_event_body(ByteView bytes) {
  auto body = TRY(read_body(bytes));
  Event event;
  TRY(wire::read_body(wire::Schema<Event>::record, body, &event));
  return event;
}

AgentEvent decode_event_fields(std::uint64_t code, MessageBody& body) {
  AgentEvent event;
  // Every field of every kind has a default: this cannot fail.
  (void)wire::read_alternative(wire::FamilyOf<AgentEvent>::family, code, body, &event);
  return event;
}

std::string describe(const Event& event) { return wire::describe(event); }
std::string describe(const AgentEvent& event) { return wire::describe(event); }

}  // namespace vemor::messages
