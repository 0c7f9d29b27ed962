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

struct ConnectionContext;

// Broadcasts of Server messages reach the stream only once a Hello on it
// has made the device's live session.
asio::awaitable<Result<void>> handle_control_stream(std::shared_ptr<SessionShared> shared,
                                                    std::shared_ptr<ConnectionContext> connection,
                                                    OutgoingSender outgoing, stream::FrameReader reader);

// Ends the open pairing offer: pairing.json removed, the slot emptied,
// pairing closed on the endpoint, all under the offer's lock. With `used`,
// only the offer of that token ends: a newer offer made meanwhile stays.
asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared, std::optional<Bytes> used);
asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared);

// Puts a new offer in place of any other: pairing.json (only for an offer
// without expiry), the slot and the endpoint's pairing switch, under the
// offer's lock.
asio::awaitable<void> store_pairing_offer(std::shared_ptr<SessionShared> shared, PairingOffer offer);

// The project as a Client on this very computer sees it, with the proof that
// it can read the state directory; nothing when any step fails.
std::optional<messages::LocalProject> local_project(const SessionShared& shared);

// The same from what the last local_project() found, when its proof file is
// still the one it read: one stat, nothing read or written, so it may run on
// the runtime's thread. Nothing when the cache cannot tell (not filled yet,
// the file changed or gone, or local_project() at work on it): then
// local_project() answers.
std::optional<messages::LocalProject> cached_local_project(const SessionShared& shared);

// Whether a Hello's token opens the offer: one is open, unexpired at `now`,
// and the token matches (compared in constant time).
bool offer_accepts(const std::optional<PairingOffer>& offer, const std::optional<Bytes>& token, std::uint64_t now);

}  // namespace vemor::session
