// The Clients' answers to the Agent's approval requests, from the
// Conversation screen or from a push notification: recorded in the
// Conversation, then handed to the agent host.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// Records ApprovalResolved and tells the host; either failure is returned.
asio::awaitable<Result<void>> decide_approval(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                              std::uint32_t approval_id, bool allow, bool remember);

// decide_approval for an approval the Conversation still waits for; a
// decision on any other (decided already, also by an answer still on its way
// into the log, or its Conversation is gone) is only logged.
asio::awaitable<Result<void>> decide_pending_approval(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, std::uint32_t approval_id,
                                                      bool allow, bool remember, bool from_notification = false);

}  // namespace vemor::session
