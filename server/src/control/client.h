// The command line's side of the control interface: one command to the
// Server that runs with the same state directory, over a connection of its
// own to 127.0.0.1 with the port and token of control.json.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "server/src/control/protocol.h"

namespace vemor::control {

// Reads control.json afresh, sends the token line and the command line,
// and reads the first answer line. An `error` answer is a successful return.
// No time limit: the connect waits for the system, the read for the Server.
asio::awaitable<Result<Response>> request(std::filesystem::path state_dir, Command command);

}  // namespace vemor::control
