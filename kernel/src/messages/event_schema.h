// The wire tables of Agent events, shared by the event codec and the
// Conversation family that carries events.
#pragma once

#include "kernel/src/messages/event.h"
#include "kernel/src/messages/wire.h"

namespace vemor::messages {

// Usage and changes travel as positional arrays.
RECORD(TurnUsage,
       FIELD(cost_micro_usd, 0),
       FIELD(input_tokens, 1),
       FIELD(output_tokens, 2),
       FIELD(cache_read_tokens, 3),
       FIELD(cache_write_tokens, 4),
       FIELD(model, 5),
       FIELD(subscription, 6),
       FIELD(finished_unix, 7));
// Present only with both hashes; a count outside 32 bits reads as 0.
RECORD(TurnChanges,
       FIELD(before, 0, .required = true),
       FIELD(after, 1, .required = true),
       FIELD(files, 2, .exact = true),
       FIELD(added, 3, .exact = true),
       FIELD(removed, 4, .exact = true));

// Each kind's fields at keys 10 to 16 of the event body.
MESSAGE(PromptAccepted, 1,
        FIELD(text, 10),
        FIELD(request_id, 11, .omit_empty = true),
        FIELD(attachment_count, 12, .omit_empty = true));
MESSAGE(TextDelta, 2, FIELD(text, 10));
MESSAGE(ToolStarted, 3, FIELD(name, 10), FIELD(detail, 11));
MESSAGE(ToolFinished, 4, FIELD(exit_code, 10), FIELD(output, 11));
MESSAGE(ApprovalRequest, 5, FIELD(approval_id, 10), FIELD(description, 11), FIELD(expires_unix, 12));
MESSAGE(ApprovalResolved, 6, FIELD(approval_id, 10), FIELD(allowed, 11));
MESSAGE(TurnFinished, 7, FIELD(summary, 10), FIELD(usage, 11), FIELD(changes, 12));
UNIT(Interrupted, 8);
MESSAGE(PromptDropped, 9, FIELD(text, 10));
MESSAGE(SystemNote, 10, FIELD(text, 10));
MESSAGE(AgentError, 11, FIELD(code, 10), FIELD(description, 11));
MESSAGE(ConversationTopic, 12, FIELD(topic, 10));
UNIT(ContextReset, 13);
MESSAGE(ScheduledRun, 14,
        FIELD(name, 10),
        FIELD(command, 11),
        FIELD(started_unix, 12),
        FIELD(finished_unix, 13),
        FIELD(exit_code, 14),
        FIELD(timed_out, 15, .omit_empty = true),
        FIELD(output, 16));
// Takes every other code; the code is all it keeps.
RECORD(Unknown, FIELD(kind, 0));
FAMILY(AgentEvent, nullptr);

// Also the Conversation message of type 3, shown as Event(Event { .. }).
template <>
struct wire::Schema<Event> {
  using Self = Event;
  static constexpr wire::Field fields[] = {FIELD(seq, 1, .required = true), FIELD(kind, 2)};
  static constexpr auto order = wire::key_order(fields);
  static constexpr wire::Record record{"Event", fields, order, 3, &wire::reset<Event>, nullptr, true};
};

}  // namespace vemor::messages
