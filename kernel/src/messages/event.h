// Agent events: everything that happens in a Conversation, numbered. They
// are what a Conversation log stores and what the Client receives in Event
// and OlderPage messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kernel/src/messages/body.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::messages {

// What a turn cost.
struct TurnUsage {
  std::uint64_t cost_micro_usd = 0;  // millionths of a US dollar
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::string model;
  bool subscription = false;
  std::uint64_t finished_unix = 0;
  bool operator==(const TurnUsage&) const = default;
};

// What a turn changed in the working tree, counted between two snapshot
// commits.
struct TurnChanges {
  std::string before;
  std::string after;
  std::uint32_t files = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool operator==(const TurnChanges&) const = default;
};

struct PromptAccepted {
  std::string text;
  std::uint32_t request_id = 0;  // the Client's number of the Prompt
  std::uint32_t attachment_count = 0;
  bool operator==(const PromptAccepted&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolStarted {
  std::string name;
  std::string detail;
  bool operator==(const ToolStarted&) const = default;
};
struct ToolFinished {
  std::int32_t exit_code = 0;
  std::string output;
  bool operator==(const ToolFinished&) const = default;
};
struct ApprovalRequest {
  std::uint32_t approval_id = 0;
  std::string description;
  std::uint64_t expires_unix = 0;
  bool operator==(const ApprovalRequest&) const = default;
};
struct ApprovalResolved {
  std::uint32_t approval_id = 0;
  bool allowed = false;
  bool operator==(const ApprovalResolved&) const = default;
};
struct TurnFinished {
  std::string summary;
  std::optional<TurnUsage> usage;
  std::optional<TurnChanges> changes;
  bool operator==(const TurnFinished&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
// A waiting Prompt dropped from the full queue.
struct PromptDropped {
  std::string text;
  bool operator==(const PromptDropped&) const = default;
};
struct SystemNote {
  std::string text;
  bool operator==(const SystemNote&) const = default;
};
struct AgentError {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const AgentError&) const = default;
};
struct ConversationTopic {
  std::string topic;
  bool operator==(const ConversationTopic&) const = default;
};
struct ContextReset {
  bool operator==(const ContextReset&) const = default;
};
// One run of a scheduled command.
struct ScheduledRun {
  std::string name;
  std::string command;
  std::uint64_t started_unix = 0;
  std::uint64_t finished_unix = 0;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::string output;
  bool operator==(const ScheduledRun&) const = default;
};
// An event of a kind this version does not know; its fields are not kept.
struct Unknown {
  std::uint64_t kind = 0;
  bool operator==(const Unknown&) const = default;
};

// Kind codes 1 to 14 in this order; Unknown for any other.
using AgentEvent = std::variant<PromptAccepted, TextDelta, ToolStarted, ToolFinished, ApprovalRequest,
                                ApprovalResolved, TurnFinished, Interrupted, PromptDropped, SystemNote, AgentError,
                                ConversationTopic, ContextReset, ScheduledRun, Unknown>;

struct Event {
  std::uint64_t seq = 0;  // 1 for a Conversation's first event, then one more each
  AgentEvent kind;
  bool operator==(const Event&) const = default;
};

// The kind code on the wire.
std::uint64_t event_code(const AgentEvent& event);

// An Event's body: {1: seq, 2: kind code, 10 to 16: the kind's fields}.
Bytes encode_event_body(const Event& event);
// Keys 1 and 2 are required; the fields never fail (malformed ones take
// their defaults).
Result<Event> decode_event_body(ByteView body);
// The fields of kind `code` from a body that holds them; never fails.
AgentEvent decode_event_fields(std::uint64_t code, MessageBody& body);

// Diagnostic forms for log lines.
std::string describe(const Event& event);
std::string describe(const AgentEvent& event);

}  // namespace vemor::messages
