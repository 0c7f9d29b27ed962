// The language the Server speaks to Clients in texts it writes by itself
// (schedule topics and results, prompts made from tasks, refusals): a Client's
// own, as it reported it in Hello, else the Server's output language.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// The language of the device's live session, when it reported one.
asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint);
// The first live session's (in connection order) that reported one.
asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared);

}  // namespace vemor::session
