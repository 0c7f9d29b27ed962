// The Agent event handler: what one message of the agent host does to the
// Server: events in the Conversations, the Agent's availability and offer,
// the sign-in state, the usage limits and plans, and the restart of a host
// found gone. Called by the event pump, one message at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "platform/error.h"
#include "server/src/agent/protocol.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// `start` is the host's start that sent the message (0: the running one).
asio::awaitable<Result<void>> handle_agent_event(std::shared_ptr<SessionShared> shared, agent::FromAgent message,
                                                 std::uint64_t start = 0);

// The event a message that does nothing but record one is recorded as (a
// tool's start or end, an approval request, a port), with its
// Conversation; nothing, and the message untouched, for any other.
std::optional<std::pair<messages::ConversationId, messages::AgentEvent>> plain_event(agent::FromAgent& message);

// The Conversation a message names, as the host wrote it, when it names one.
const std::string* conversation_of(const agent::FromAgent& message);

// True when the Agent the host reported is exactly "gemini".
asio::awaitable<bool> agent_is_gemini(std::shared_ptr<SessionShared> shared);

// A reported usage window as the Clients see it: the used share in
// thousandths, 0 to 1000.
messages::LimitWindow limit_window(const agent::AgentLimit& limit);

// The moment an approval request expires: now plus the seconds (0 counts as
// 1), without overflowing.
std::uint64_t approval_expiry(std::uint64_t now, std::uint64_t expires_in_s);

}  // namespace vemor::session
