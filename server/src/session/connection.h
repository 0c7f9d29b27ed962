// One task per Client connection: the handshake, the device's fingerprint,
// the record of the connection, and the streams the device opens, each read
// for its kind and handed to a task of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/quic/quic.h"
#include "server/src/session/shared.h"

namespace vemor::session {

asio::awaitable<void> serve_connection(std::shared_ptr<SessionShared> shared, quic::Connection incoming);

// Whether the fingerprint is one of the authorised Clients (byte for byte).
asio::awaitable<bool> is_paired(std::shared_ptr<SessionShared> shared, std::string fingerprint);

// Closes every listed connection of the device with code 1 and "revoked" and
// takes it out of the list; the caller holds the list's lock.
void revoke_connections(std::vector<std::pair<std::string, quic::Connection>>& connections,
                        std::string_view fingerprint);

}  // namespace vemor::session
