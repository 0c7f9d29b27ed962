// Push notifications for the phones that are not looking at the app: a
// finished turn and an approval request are announced to every device that
// reported a push token, except the devices whose app is in the foreground
// and Android devices that follow the Conversation in a live activity.
#pragma once

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// Sends what the stored event announces (most events announce nothing).
asio::awaitable<void> announce(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                               messages::Event event);

}  // namespace vemor::session
