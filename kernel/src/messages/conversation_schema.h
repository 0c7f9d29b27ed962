// The wire table of ConversationSummary, shared by the Conversation and
// Control families.
#pragma once

#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/wire.h"

namespace vemor::messages {

// Reads one summary of a strict list, with the checks in their order.
Result<void> read_conversation_summary(cbor::Value& value, void* summary);

RECORD_READ_BY(ConversationSummary, &read_conversation_summary,
               FIELD(id, 0),
               FIELD(name, 1),
               FIELD(last_seq, 2),
               FIELD(updated_unix, 3),
               FIELD(topic, 4),
               FIELD(running_since_unix, 5));

}  // namespace vemor::messages
