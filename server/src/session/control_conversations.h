// The Control stream's housekeeping requests around Conversations: deleting
// one, the usage summary, an approval decided from a push notification, a
// live activity, the push token and whether the app is in the foreground;
// and the answer to messages only the Server sends.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// ConversationDelete, UsageRequest, ApprovalDecide, LiveActivity, PushToken
// and ClientState.
bool is_conversation_request(const messages::ControlMessage& message);
// An error ends the Control stream. `hears_broadcasts`: the stream forwards
// the Server messages for every Client.
asio::awaitable<Result<void>> handle_conversation_request(std::shared_ptr<SessionShared> shared,
                                                          std::string fingerprint, OutgoingSender outgoing,
                                                          messages::ControlMessage message,
                                                          bool hears_broadcasts = true);

// UsageState with the summary, its list of models (the costliest first) cut
// to what fits one frame; every other list of it is short.
Bytes usage_state_frame(messages::UsageSummary summary);

// A message that only the Server sends: the Client's copy is dropped.
bool is_server_only(const messages::ControlMessage& message);

}  // namespace vemor::session
