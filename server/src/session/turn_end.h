// The end of a turn the agent host reported: TurnFinished with the Agent's
// usage and what the turn changed in the working tree, then the next waiting
// Prompt starts, then the task steps (plan, review, task queue, watchdog).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// `usage` as the host reported it; its finish time is set here. An error of
// recording, of ending the turn or of handing the next tasks over is returned.
// `start` is the host's start that reported it (0: the running one): when
// that start was replaced while the snapshot was taken, the Server has
// ended the turn, and nothing is recorded.
asio::awaitable<Result<void>> finish_agent_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                std::string summary, std::optional<messages::TurnUsage> usage,
                                                std::uint64_t start = 0);

}  // namespace vemor::session
