// The language of texts the Server writes by itself for the Clients and the
// Agent (task prompts, the watchdog's note, schedule texts): the Clients'
// own, as they reported it in Hello, else the Server's output language.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// The language the connected Client with this fingerprint reported; the
// Server's output language when it is not connected or reported none.
asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint);

// The first language a connected Client reported, in the order they came;
// the Server's output language when none did.
asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared);

}  // namespace vemor::session
