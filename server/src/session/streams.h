// A stream's own task: its kind read within a time limit, the paired check
// for the kinds that need it, then the kind's handler. Control and
// Conversation streams are written by one writer task each, fed through the
// stream's bounded outgoing queue (outgoing.h); a Control stream that passed
// Hello also forwards the Server messages meant for every Client.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/stream.h"
#include "server/src/session/connection.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Holds the connection (through `connection`) until the stream's work is done.
asio::awaitable<void> stream_task(std::shared_ptr<SessionShared> shared,
                                  std::shared_ptr<ConnectionContext> connection, quic::BiStream stream);

asio::awaitable<Result<void>> handle_stream(std::shared_ptr<SessionShared> shared,
                                            std::shared_ptr<ConnectionContext> connection, stream::StreamKind kind,
                                            stream::PacedSend send, stream::FrameReader reader);

// Copies every Server message into the Control stream's queue until the
// broadcast ends, the queue closes, or `stop` is set (the Control stream's
// handler has returned). The subscription is taken when a Hello comes in;
// messages lost while this subscriber was behind, before the forwarding
// began or later, are passed over. A device `fingerprint` that leaves its
// queue unread for the patience of room.h has `connection` closed.
asio::awaitable<void> forward_broadcast_task(rt::Broadcast<Bytes>::Receiver subscription, OutgoingSender queue,
                                             std::shared_ptr<std::atomic<bool>> stop, std::string fingerprint,
                                             quic::Connection connection);

}  // namespace vemor::session
