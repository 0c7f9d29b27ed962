// Recording what happens in a Conversation: the one road by which an event
// is stored (numbered, appended to the log and flushed), sent to the
// attached Conversation streams, announced by push notification and live
// activity, and reflected in the Server state every Client is told; and the
// end of a running turn, which starts the next waiting Prompt.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/event.h"
#include "platform/error.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Stores the event in the Conversation with the current time and returns it
// as stored. An event too large for the log has its longest text shortened
// (ending in "…") so that it fits; nothing is lost to the limit silently.
// Fails when the Conversation does not exist ("Konverzace {} neexistuje") or
// the log cannot be written; then nothing was sent.
asio::awaitable<Result<messages::Event>> record_event(std::shared_ptr<SessionShared> shared,
                                                      messages::ConversationId conversation,
                                                      messages::AgentEvent event);

// Stores several events, in their order, and returns each as stored or its
// error; what follows a stored event (after_recorded) is the caller's.
// Events recorded while a group is being written go together in the next
// group: one append and one flush for each Conversation in it. Each event
// is on disk before it is sent to the streams, and a group that cannot be
// written leaves its Conversation as it was (every event of it fails).
asio::awaitable<std::vector<Result<messages::Event>>> record_events(
    std::shared_ptr<SessionShared> shared,
    std::vector<std::pair<messages::ConversationId, messages::AgentEvent>> events);

// What follows an event stored and broadcast: its push notification, the
// live activities and the Server state.
asio::awaitable<void> after_recorded(std::shared_ptr<SessionShared> shared, messages::ConversationId conversation,
                                     messages::Event event);

// Whether an end written as the event numbered `seq` ends the Conversation's
// running turn: not when that turn began after it (another end came first
// and started it; this one belongs to the turn before). A Conversation that
// is gone keeps nothing, so any end is its own.
bool ends_running_turn(const conversation::Conversation* conversation, std::uint64_t seq);

// Clears the Conversation's running turn, starts its next waiting Prompt and
// publishes the Server state. `ended_by` is the event that ends the turn
// (its TurnFinished, Interrupted or AgentError): a turn that began after it
// stays, for another end came first and started it. A Conversation that is
// gone: "Konverzace zmizela", after the state was published; a failed
// start: its error. `ended`, when given, tells whether this end was the
// turn's (false: another end came first).
asio::awaitable<Result<void>> end_turn(std::shared_ptr<SessionShared> shared, messages::ConversationId conversation,
                                       std::uint64_t ended_by, bool* ended = nullptr);

// The code of the AgentError that ends a turn the Agent never finished (its
// host gone or replaced).
inline constexpr std::uint32_t kAgentFailed = 11;

// end_turn for a turn that ends without the Agent's "turn_end" (interrupted,
// an error, the host gone or replaced): the plan it reported makes no tasks,
// and must not pass for the first plan of the Conversation's next turn.
asio::awaitable<Result<void>> end_cut_short_turn(std::shared_ptr<SessionShared> shared,
                                                 messages::ConversationId conversation, std::uint64_t ended_by);

// The ids of the Conversations, in ascending order; only those with a
// turn in progress when `running` is set.
asio::awaitable<std::vector<messages::ConversationId>> conversation_ids(std::shared_ptr<SessionShared> shared,
                                                                        bool running);

// The Conversation that a request naming none goes to (the one last used,
// else the most active), made when there is none yet, which makes its
// folder and flushes it on the blocking pool. The caller holds the store.
asio::awaitable<Result<messages::ConversationId>> current_conversation(store::Store* store);

// The most text one TextDelta may carry so that its event fits the log.
inline constexpr std::size_t kMaxEventText = (1 << 20) - 64;

// Shortens the event's longest texts, at character boundaries and ending in
// "…", until its body fits the log's limit; the bytes left out.
std::size_t fit_event(messages::AgentEvent& event);

}  // namespace vemor::session
