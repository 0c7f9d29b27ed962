// A Client's Documents stream: it asks whether its copy of the mirror is
// current, lists folders, downloads Documents and writes them back; the
// Server answers each request in arrival order and tells the Client, unasked,
// whenever the published mirror changes.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/documents.h"
#include "kernel/src/stream.h"
#include "server/src/documents/publication.h"
#include "server/src/documents/writes.h"

namespace vemor::documents {

// Serves the stream until either side ends it, with the session's main
// mirror handle.
asio::awaitable<Result<void>> serve_documents_stream(stream::PacedSend send, stream::FrameReader reader,
                                                     MirrorHandle main);

// One message on the handle's mirror: the frames to send in order. A
// download writes its DocChunk and DocEnd frames itself, through `send`. An
// error ends the stream.
asio::awaitable<Result<std::vector<Bytes>>> handle_documents_stream(MirrorHandle handle, StreamState* state,
                                                                    stream::PacedSend* send,
                                                                    messages::DocumentsMessage message);

}  // namespace vemor::documents
