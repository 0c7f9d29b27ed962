#include "kernel/src/messages/conversation.h"

#include <cstring>

#include "kernel/src/messages/conversation_schema.h"
#include "kernel/src/messages/event_schema.h"

namespace vemor::messages {

Result<void> read_conversation_summary(cbor::Value& value, void* out) {
  auto& summary = *static_cast<ConversationSummary*>(out);
  if (!value.is_array()) return fail("souhrn Konverzace není pole");
  auto& items = value.array();
  if (items.size() < 4) return fail("souhrn Konverzace má málo prvků");
  if (!items[0].is_bytes()) return fail("id není bajty");
  if (!items[1].is_text()) return fail("název není text");
  if (!items[2].is_integer() || !items[3].is_integer()) return fail("seq nebo čas není číslo");
  if (items[0].bytes().size() != summary.id.size()) return fail("id Konverzace nemá 16 B");
  if (items[2].is_negative() || items[3].is_negative()) return fail("number too small to fit in target type");
  std::memcpy(summary.id.data(), items[0].bytes().data(), summary.id.size());
  summary.name = std::move(items[1].text());
  summary.last_seq = items[2].payload();
  summary.updated_unix = items[3].payload();
  summary.topic.clear();
  if (items.size() > 4 && items[4].is_text()) summary.topic = std::move(items[4].text());
  summary.running_since_unix = items.size() > 5 && items[5].is_unsigned() ? items[5].payload() : 0;
  return {};
}

constexpr const char* kConversationIdLength = "id Konverzace nemá 16 B";

MESSAGE(Attach, 1,
        FIELD(conversation, 1),
        FIELD(after_seq, 2),
        FIELD(tail, 3, .omit_empty = true));
MESSAGE(Attached, 2,
        FIELD(conversation, 1, .required = true, .length_error = kConversationIdLength),
        FIELD(last_seq, 2, .required = true),
        FIELD(caught_up, 3),
        FIELD(first_seq, 4, .omit_empty = true));
MESSAGE(Older, 13,
        FIELD(before_seq, 1, .required = true),
        FIELD(limit, 2));
// The page's events are read before its id.
template <>
struct wire::Schema<OlderPage> {
  using Self = OlderPage;
  static constexpr wire::Field fields[] = {
      FIELD(conversation, 1, .required = true, .length_error = kConversationIdLength),
      FIELD(events, 2, .strict = true, .embedded = true),
  };
  static constexpr auto order = wire::key_order(fields);
  static constexpr std::uint8_t events_first[] = {1, 0};
  static constexpr wire::Record record{"OlderPage", fields, order, 14, nullptr, nullptr, false,
                                       events_first};
};
MESSAGE(Prompt, 4,
        FIELD(text, 1, .required = true),
        FIELD(attachment_count, 2),
        FIELD(request_id, 3),
        FIELD(plan, 4, .as_int = true),
        FIELD(model, 5, .omit_empty = true),
        FIELD(effort, 6, .omit_empty = true),
        FIELD(conversation, 7));
MESSAGE(PromptChunk, 5,
        FIELD(request_id, 1, .required = true),
        FIELD(order, 2, .required = true),
        FIELD(data, 3, .required = true),
        FIELD(end, 4));
MESSAGE(ApprovalDecision, 6,
        FIELD(approval_id, 1, .required = true),
        FIELD(allow, 2),
        FIELD(remember, 3));
UNIT(Interrupt, 7);
MESSAGE(NewConversation, 8, FIELD(topic, 1, .omit_empty = true));
MESSAGE(ListConversations, 9, FIELD(request_id, 1, .required = true));
MESSAGE(ConversationList, 10,
        FIELD(request_id, 1, .required = true),
        FIELD(conversation, 2, .required = true, .strict = true));
MESSAGE(CancelQueuedPrompt, 11, FIELD(request_id, 1, .required = true));
UNIT(NewContext, 12);
FAMILY(ConversationVariant, "neznámý typ zprávy Konverzace {}");
template struct Sealed<ConversationVariant>;

Bytes encode_conversation(const ConversationMessage& message) { return wire::encode_message(message.variant()); }

Bytes encode_event_frame(const Event& event) { return wire::encode_frame(wire::Schema<Event>::record, &event); }

Result<ConversationMessage> decode_conversation(std::uint64_t type, ByteView body) {
  return seal<ConversationMessage>(wire::decode_message<ConversationVariant>(type, body));
}

std::string describe(const ConversationMessage& message) { return wire::describe(message.variant()); }
std::string describe(const ConversationSummary& summary) { return wire::describe(summary); }

}  // namespace vemor::messages
