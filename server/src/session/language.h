// The language in which the Server speaks to a Client: the one the Client
// named in its Hello, else the Server's output language.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// The language of the device with this fingerprint.
asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint);

// The first non-empty language among the connected Clients, in their order.
asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared);

}  // namespace vemor::session
