// The Control stream of one connection: the paired gate, Hello with the
// version gate and pairing by token, Welcome, Ping, and the dispatch of the
// Client's other requests. Messages are handled strictly one after another;
// every answer goes to the asking Client only, through the stream's queue.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "kernel/src/stream.h"
#include "server/src/session/shared.h"

namespace vemor::session {

inline constexpr std::uint32_t kProtocolMajor = 1;

asio::awaitable<Result<void>> handle_control_stream(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                                    OutgoingSender outgoing, stream::FrameReader reader);

// Ends the open pairing offer: pairing.json removed, the slot emptied,
// pairing closed on the endpoint.
asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared);

// The project as a Client on this very computer sees it, with the proof that
// it can read the state directory; nothing when any step fails.
std::optional<messages::LocalProject> local_project(const SessionShared& shared);

// Whether a Hello's token opens the offer: one is open, unexpired at `now`,
// and the token matches (compared in constant time).
bool offer_accepts(const std::optional<PairingOffer>& offer, const std::optional<Bytes>& token, std::uint64_t now);

}  // namespace vemor::session
