// One task per Client connection: the handshake, the device's fingerprint,
// the record of the connection, and the streams the device opens, each
// handed at once to a task of its own that reads its kind.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "kernel/src/pacer.h"
#include "platform/quic/quic.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// One connection as its connection task and stream tasks share it. The
// connection closes once the last of them lets go, so a connection whose
// stream loop has ended does not outlive its streams.
struct ConnectionContext {
  ConnectionContext(std::string fingerprint, quic::Connection connection);
  ~ConnectionContext();
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  // Unique in the process: a LiveSession names the connection it came from.
  const std::uint64_t id;
  const std::string fingerprint;
  const quic::Connection connection;
  const std::shared_ptr<pacer::Pacer> pacer;
  // Set under the live_sessions lock once the connection's stream loop has
  // ended: a Hello that finishes later registers nothing.
  bool ended = false;
  // The device's last connection was noted for this connection.
  std::atomic<bool> touched{false};
};

// Whether a peer at this address is on this computer: a loopback address, or
// one a socket can be bound to.
bool is_own_address(const asio::ip::address& address);

asio::awaitable<void> serve_connection(std::shared_ptr<SessionShared> shared, quic::Connection incoming);

// Whether the fingerprint is one of the authorised Clients (byte for byte).
asio::awaitable<bool> is_paired(std::shared_ptr<SessionShared> shared, std::string fingerprint);

// Closes every listed connection of the device with code 1 and "revoked" and
// takes it out of the list; the caller holds the list's lock.
void revoke_connections(std::vector<std::pair<std::string, quic::Connection>>& connections,
                        std::string_view fingerprint);

// What the Server holds for a device it no longer admits: its connections
// are closed, and its live sessions and the lock-screen activity it follows
// go, so that nothing of the project reaches it any more.
asio::awaitable<void> forget_revoked(std::shared_ptr<SessionShared> shared, std::string fingerprint);

// Removes the live session that sends through the queue `outgoing_id`, if it
// is still listed (its Control stream's writer has ended).
asio::awaitable<void> remove_live_session(std::shared_ptr<SessionShared> shared, std::uint64_t outgoing_id);

}  // namespace vemor::session
