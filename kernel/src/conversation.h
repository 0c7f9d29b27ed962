// One Conversation in memory: its events in sequence order, the name and
// topic shown in the list, the Prompts waiting for the Agent, the turn the
// Agent works on and the approval requests without a decision. The Store
// holds one per Conversation id and changes it only through these
// operations, under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/src/messages/control_tasks.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/event.h"

namespace vemor::conversation {

using messages::AgentEvent;
using messages::ConversationId;
using messages::Event;

// A task handed to the Agent (or waiting to be), with the state it had when
// picked: a task the user moves meanwhile is left where the user put it.
struct TaskQueueEntry {
  std::int64_t id = 0;
  messages::TaskState state = messages::TaskState::Todo;
  bool operator==(const TaskQueueEntry&) const = default;
};

// A Prompt waiting for the Agent, or the one it works on.
struct QueuedPrompt {
  std::string text;
  // As handed to the Agent host.
  std::vector<std::string> attachments;
  std::uint32_t request_id = 0;
  bool plan = false;
  // The tasks its text hands over: they go to review when its own turn
  // ends, not when a turn it waits behind does.
  std::vector<TaskQueueEntry> tasks;
  // Written by the Server itself (a scheduled run, tasks handed over), not
  // sent by a phone. Its request id is 0, which a phone's own Prompt may
  // carry too: a phone's cancel of its Prompt 0 must not take it as well.
  bool from_server = false;
  bool operator==(const QueuedPrompt&) const = default;
};
using RunningTurn = QueuedPrompt;

inline constexpr std::size_t kMaxQueued = 7;
// Names longer than this many characters are cut and end in "…".
inline constexpr std::size_t kNameLength = 60;

// Everything of a Conversation but its events.
struct ConversationState {
  ConversationId id;
  std::string name;
  std::string topic;
  std::deque<QueuedPrompt> queue;
  std::optional<RunningTurn> running;
  std::optional<std::uint64_t> running_since;
  std::uint64_t updated = 0;
  std::set<std::uint32_t> approvals;
  // ContextReset events so far; handed to the Agent host with every Prompt.
  std::uint32_t context = 0;
  // The tool of the last ToolStarted that nothing ended since: kept as the
  // events come, so that no event has to look back through the log.
  std::optional<std::string> tool;
};

class Conversation : public ConversationState {
 public:
  Conversation(ConversationId id, std::uint64_t now) : ConversationState{.id = id, .updated = now} {}

  // Applies the event, numbers it (events so far + 1), keeps it and returns it.
  Event push_event(AgentEvent event, std::uint64_t now);
  // Appends the Prompt; with kMaxQueued already waiting the oldest is dropped
  // first and the PromptDropped event recorded for it is returned.
  std::vector<Event> queue_prompt(QueuedPrompt prompt, std::uint64_t now);
  // With no turn running and a Prompt waiting: starts it, recording
  // PromptAccepted. Nothing otherwise.
  std::optional<std::pair<Event, RunningTurn>> start_next_prompt(std::uint64_t now);
  // Removes every waiting Prompt a phone sent with the number (those the
  // Server wrote stay); whether one was removed.
  bool cancel_queued(std::uint32_t request_id);
  void finish_turn();

  std::vector<std::uint32_t> pending_approvals() const;
  // The tool of the last ToolStarted that nothing ended since.
  const std::optional<std::string>& current_tool() const { return tool; }
  messages::ConversationSummary summary() const;

  // Rebuilt from a log: the n-th event must carry sequence number n, else
  // the number of the first missing event.
  static std::expected<Conversation, std::uint64_t> from_events(ConversationId id, std::vector<Event> events,
                                                                std::uint64_t time);

  // The position of the last PromptAccepted among the first n events; 0 when none.
  std::size_t turn_start_before(std::size_t n) const;
  std::span<const Event> events_from(std::size_t position) const;
  // The events below before_seq, from the position on.
  std::span<const Event> events_before(std::size_t position, std::uint64_t before_seq) const;

  // What an operation may change, to undo it when its events cannot be
  // stored: the log and memory then stay in step.
  struct Checkpoint {
    std::size_t events = 0;
    ConversationState state;
  };
  Checkpoint checkpoint() const;
  void roll_back(Checkpoint checkpoint);

  std::vector<Event> events;

 private:
  void apply(const AgentEvent& event);
};

}  // namespace vemor::conversation
