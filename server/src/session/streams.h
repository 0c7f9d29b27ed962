// A stream's own task: the paired check for the kinds that need it, then the
// kind's handler. Control and Conversation streams are written by one writer
// task each, fed through the stream's outgoing queue; a Control stream also
// forwards the Server messages meant for every Client.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/stream.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// `channel` is the stream's share in its connection: the connection closes
// once its own task and every stream task have let go of it.
asio::awaitable<void> stream_task(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                  stream::StreamKind kind, stream::PacedSend send, stream::FrameReader reader,
                                  std::shared_ptr<const void> channel);

asio::awaitable<Result<void>> handle_stream(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                            stream::StreamKind kind, stream::PacedSend send,
                                            stream::FrameReader reader);

// Writes the queued frames one by one until no sender is left or a write
// fails; then finishes the stream and closes the queue.
asio::awaitable<void> writer_task(stream::PacedSend send, OutgoingReceiver queue);

// Copies every Server message into the Control stream's queue until the
// broadcast ends, this subscriber falls behind, the queue closes, or `stop`
// is set (the Control stream's handler has returned).
asio::awaitable<void> forward_broadcast_task(rt::Broadcast<Bytes>::Receiver subscription, OutgoingSender queue,
                                             std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vemor::session
