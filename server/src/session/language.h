// The language the Server speaks to a Client: what its app sent in Hello,
// else the Server's own.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// The language of the device's live session, else the Server's.
asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint);
// The language of the first live session that reported one, else the Server's.
asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared);

}  // namespace vemor::session
