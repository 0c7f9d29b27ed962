// A Conversation runs at most one turn at a time: one Prompt the Agent works
// on. Starting a turn takes the first waiting Prompt, records its
// PromptAccepted and hands the Prompt to the agent host from a task of its
// own; ending it (session::end_turn) starts the next waiting one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// Nothing happens while a turn runs or no Prompt waits.
asio::awaitable<Result<void>> start_next_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation);

// What the hand-over of one turn works from, fixed when the turn starts.
struct HandOver {
  std::filesystem::path working_dir;
  ConversationId conversation{};
  conversation::QueuedPrompt prompt;
  std::uint32_t context = 0;
  // Its number in SessionShared::hand_overs.
  std::uint64_t number = 0;
};

// Runs on its own: the snapshot of the working tree before the Agent may
// change it, then the Prompt to the agent host. Failures are logged.
asio::awaitable<void> snapshot_and_hand_over(std::shared_ptr<SessionShared> shared, HandOver hand_over);

}  // namespace vemor::session
