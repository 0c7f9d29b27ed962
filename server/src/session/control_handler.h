// The running Server's answers to the local control interface, over the
// session's shared state.
#pragma once

#include <memory>

#include "platform/rt/queue.h"
#include "server/src/control/server.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// A stop request from the command line, for the run loop of `start`.
struct StopRequest {};

std::shared_ptr<control::Handler> make_control_handler(std::shared_ptr<SessionShared> shared,
                                                       rt::Queue<StopRequest>::Sender stop_requests);

// Makes a pairing offer, stores it (pairing.json only when it has no expiry)
// and opens pairing on the endpoint; the answer for the command line.
asio::awaitable<Result<control::response::Pairing>> open_pairing(std::shared_ptr<SessionShared> shared,
                                                                 std::uint64_t validity_s);

}  // namespace vemor::session
