// The Clients' answers to the Agent's approval requests, from the
// Conversation screen or from a push notification: recorded in the
// Conversation, then handed to the agent host.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// The id the phones are shown for the host's request `host_id` in the
// Conversation (see ApprovalRoutes); the request is recorded with it.
// `start`: the number of the host's start that sent it (0: the one running
// now); the pump may get to a request after the host was started again.
asio::awaitable<std::uint32_t> shown_approval_id(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                 std::uint32_t host_id, std::uint64_t start = 0);

// The Agent's event as it is recorded and shown: a request carries the id
// of shown_approval_id. Every other event is left as it is.
asio::awaitable<messages::AgentEvent> shown_event(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                  messages::AgentEvent event, std::uint64_t start = 0);

// Records ApprovalResolved and tells the host that asked, when it still
// runs; either failure is returned.
asio::awaitable<Result<void>> decide_approval(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                              std::uint32_t approval_id, bool allow, bool remember);

// decide_approval for an approval the Conversation still waits for; a
// decision on any other (decided already, also by an answer still on its way
// into the log, or its Conversation is gone) is only logged.
asio::awaitable<Result<void>> decide_pending_approval(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, std::uint32_t approval_id,
                                                      bool allow, bool remember, bool from_notification = false);

}  // namespace vemor::session
