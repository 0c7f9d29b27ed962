// Live activities: a phone follows one Conversation's turn on its lock
// screen. Every event of that Conversation changes the state each following
// device is shown, and the new state goes to the Service, which pushes it on.
// Phase changes go out at once; tool starts at most every 5 seconds per
// device. The activity ends with the turn (when no Prompt waits behind it),
// an interruption or an Agent error, and its entry is then forgotten.
#pragma once

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// Hands one state to the Service (`service::update_activity` in the Server).
using ActivitySender =
    std::function<void(const std::string& token, std::uint32_t platform, const service::ActivityState&, bool end)>;

// What one event needs besides the entries.
struct ActivityMoment {
  // The Conversation's topic, else its name; empty when it is gone.
  std::string title;
  // Whether Prompts wait in its queue.
  bool prompts_waiting = false;
  std::uint64_t now_unix = 0;
  std::chrono::steady_clock::time_point now;
};

// Refreshes the entries that follow the Conversation and applies the event's
// change, sending where due and dropping the entries whose activity ended.
void apply_activity(LiveActivities& entries, const ConversationId& conversation, const messages::AgentEvent& event,
                    const ActivityMoment& moment, const ActivitySender& send);

asio::awaitable<void> publish_activity(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                       messages::Event event);

// The LiveActivity request of a device: an empty token ends its entry,
// any other token makes (or replaces) it.
asio::awaitable<void> register_live_activity(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                             messages::LiveActivity request);

}  // namespace vemor::session
