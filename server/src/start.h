// `start`: brings the Server up in a fixed order, runs the loop until Ctrl-C,
// SIGTERM or a stop request, and shuts down in order.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "server/src/cli/catalogue.h"
#include "server/src/cli/settings.h"

namespace vemor::main {

struct StartArguments {
  Settings settings;
  std::string address = "0.0.0.0";
  const catalogue::MessageTable* table = nullptr;
  bool no_upnp = false;
  // The language of the guide's welcome Conversation.
  std::string guide_language = "en";
};

asio::awaitable<Result<void>> run_server(StartArguments arguments);

// How long the orderly part of the shutdown may take.
inline constexpr std::chrono::seconds kShutdownLimit{5};

}  // namespace vemor::main
