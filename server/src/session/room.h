// Room in a stream's outgoing queue for what the Server has to send. A
// producer with much to send (a long history, lists as large as the
// Client's frame limit, a burst of them) waits until the Client has read
// enough of what waits, instead of filling the queue past its bound, which
// would cost the Client its stream or connection. A Client that reads
// nothing at all for the patience is given up by the caller.
//
//   auto room = co_await wait_for_room(outgoing, kOutgoingLimit / 2, kUnreadPatience);
//   if (room == Room::stalled) ...  // reset the stream, close the connection
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/stream.h"
#include "server/src/session/outgoing.h"

namespace vemor::session {

// How long a Client may read nothing while the Server waits to send it more.
inline constexpr std::chrono::milliseconds kUnreadPatience{60'000};
// Application error code of a stream reset, or a connection closed, because
// the Client does not read.
inline constexpr std::uint64_t kNotReadCode = 2;

enum class Room { ready, closed, stalled };

// Waits until no more than `below` bytes wait in the queue: `ready`. `closed`
// once the queue is closed; `stalled` when the Client took nothing of it for
// `patience`.
asio::awaitable<Room> wait_for_room(OutgoingSender outgoing, std::size_t below, std::chrono::milliseconds patience);

// The WARN for a stalled stream of the device.
void warn_stalled(const std::string& fingerprint, stream::StreamKind kind, std::chrono::milliseconds patience);

}  // namespace vemor::session
