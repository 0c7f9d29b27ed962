// The Control stream's terminals and shell commands: up to eight terminals
// under the Client's ids, one command shell, and command-word completion.
// Everything here belongs to one Control stream and ends with it.
#pragma once

#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"
#include "server/src/terminal/commands.h"
#include "server/src/terminal/terminal.h"

namespace vemor::session {

inline constexpr std::size_t kTerminalLimit = 8;

class StreamTools {
 public:
  StreamTools(asio::any_io_executor executor, std::filesystem::path project, std::string fingerprint,
              OutgoingSender outgoing);
  StreamTools(const StreamTools&) = delete;
  StreamTools& operator=(const StreamTools&) = delete;
  // Ends every terminal and every running command of the stream.
  ~StreamTools();

  // Handles a terminal or command message; false for any other message.
  // Nothing here waits on a terminal or a command.
  bool handle(const messages::ControlMessage& message);
  // Answers a completion request. The names are read on the blocking pool:
  // a folder of millions of entries, or a PATH on a slow mount, holds up
  // this stream's next message, not every phone and the Agent.
  asio::awaitable<void> complete(messages::CommandComplete request);

 private:
  void open_terminal(const messages::TerminalOpen& open);

  asio::any_io_executor executor_;
  std::filesystem::path project_;
  std::string fingerprint_;
  OutgoingSender outgoing_;
  std::map<std::uint32_t, std::unique_ptr<terminal::Terminal>> terminals_;
  // Closed terminals that may still be sending, by id: a new terminal of
  // the id holds its output back until the old one has sent its last.
  std::map<std::uint32_t, std::shared_ptr<std::latch>> closing_;
  commands::CommandShell shell_;
};

}  // namespace vemor::session
