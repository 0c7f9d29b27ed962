// The Preview tunnel: a Client's Preview stream names a local TCP port; when
// the settings allow it and something listens there on the loopback
// interface, the stream carries the raw bytes of that connection both ways.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/stream.h"
#include "platform/log.h"
#include "server/src/cli/settings.h"

namespace vemor::tunnel {

log::Logger& logger();

// Serves one Preview stream until both directions are over. `language` is
// the Client's, for the refusal of a port outside the allowed ranges; the
// end of `connection`, the stream's own, also ends an open tunnel.
asio::awaitable<Result<void>> serve_preview_stream(stream::PacedSend send, stream::FrameReader reader,
                                                   std::shared_ptr<const main::Settings> settings,
                                                   std::string language, quic::Connection connection);

}  // namespace vemor::tunnel
