// The Conversation stream's messages: the Client attaches to a Conversation,
// sends Prompts, decides approvals and asks for lists and older events; the
// Server answers and streams the Conversation's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/src/messages/common.h"
#include "kernel/src/messages/event.h"
#include "kernel/src/messages/sealed.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::messages {

// One Conversation in a list (also in the Control stream's Welcome).
struct ConversationSummary {
  ConversationId id{};
  std::string name;
  std::uint64_t last_seq = 0;
  std::uint64_t updated_unix = 0;
  std::string topic;
  std::uint64_t running_since_unix = 0;  // 0: no turn running
  bool operator==(const ConversationSummary&) const = default;
};

// Attach the stream to a Conversation (none: the current one) and catch up.
struct Attach {
  std::optional<ConversationId> conversation;
  std::uint64_t after_seq = 0;  // the last event the Client holds
  std::uint32_t tail = 0;       // with after_seq 0: at least this many of the latest (0: all)
  bool operator==(const Attach&) const = default;
};
struct Attached {
  ConversationId conversation{};
  std::uint64_t last_seq = 0;
  bool caught_up = false;
  std::uint64_t first_seq = 0;  // the first stored event that follows
  bool operator==(const Attached&) const = default;
};
struct Older {
  std::uint64_t before_seq = 0;
  std::uint32_t limit = 0;
  bool operator==(const Older&) const = default;
};
// Each event travels as a byte string holding its whole body.
struct OlderPage {
  ConversationId conversation{};
  std::vector<Event> events;
  bool operator==(const OlderPage&) const = default;
};
struct Prompt {
  std::string text;
  std::uint32_t attachment_count = 0;  // PromptChunk attachments that follow
  std::uint32_t request_id = 0;
  bool plan = false;
  std::string model;
  std::string effort;
  std::optional<ConversationId> conversation;
  bool operator==(const Prompt&) const = default;
};
struct PromptChunk {
  std::uint32_t request_id = 0;
  std::uint32_t order = 0;
  Bytes data;
  bool end = false;
  bool operator==(const PromptChunk&) const = default;
};
struct ApprovalDecision {
  std::uint32_t approval_id = 0;
  bool allow = false;
  bool remember = false;
  bool operator==(const ApprovalDecision&) const = default;
};
struct Interrupt {
  bool operator==(const Interrupt&) const = default;
};
struct NewConversation {
  std::string topic;
  bool operator==(const NewConversation&) const = default;
};
struct ListConversations {
  std::uint32_t request_id = 0;
  bool operator==(const ListConversations&) const = default;
};
struct ConversationList {
  std::uint32_t request_id = 0;
  std::vector<ConversationSummary> conversation;  // every summary, despite the name
  bool operator==(const ConversationList&) const = default;
};
struct CancelQueuedPrompt {
  std::uint32_t request_id = 0;
  bool operator==(const CancelQueuedPrompt&) const = default;
};
struct NewContext {
  bool operator==(const NewContext&) const = default;
};

using ConversationVariant =
    std::variant<Attach, Attached, Older, OlderPage, Event, Prompt, PromptChunk, ApprovalDecision, Interrupt,
                 NewConversation, ListConversations, ConversationList, CancelQueuedPrompt, NewContext>;
using ConversationMessage = Sealed<ConversationVariant>;
extern template struct Sealed<ConversationVariant>;

// A whole frame, its type the message's code.
Bytes encode_conversation(const ConversationMessage& message);
// The frame of an Event message (the record of a Conversation log), without
// copying the event into a ConversationMessage.
Bytes encode_event_frame(const Event& event);
// Reads the body first (its failures come before an unknown type).
Result<ConversationMessage> decode_conversation(std::uint64_t type, ByteView body);

std::string describe(const ConversationMessage& message);
std::string describe(const ConversationSummary& summary);

}  // namespace vemor::messages
