// Every event of a Conversation takes one path: numbered, stored in the
// Conversation's log and broadcast to the Conversation streams under one
// hold of the store, then announced (push notification, live activity) and
// reflected in the ServerState every Client sees.
#pragma once

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

asio::awaitable<Result<messages::Event>> record_event(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, messages::AgentEvent event);

// What follows an event stored and broadcast: its push notification, the
// live activities and the ServerState.
asio::awaitable<void> after_recorded(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                     messages::Event event);

// Clears the Conversation's running turn and starts the next waiting Prompt.
asio::awaitable<Result<void>> end_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation);

}  // namespace vemor::session
