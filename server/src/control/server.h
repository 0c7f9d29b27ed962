// The running Server's side of the control interface: a TCP listener on
// 127.0.0.1 announced in control.json, one task per connection, a token line
// first, then any number of command lines, each answered by one line.
//
// What a command reads or changes belongs to the session; the control server
// reaches it through a Handler, which the session layer implements over its
// shared state:
//
//   status()          gather the snapshot: the live sessions (copied under
//                     their lock), working_dir as the canonical path text,
//                     the Server fingerprint (64 hex), uptime in whole
//                     seconds, the Agent state and reason (taken while no
//                     other lock is held), the Service address (nullopt when
//                     the settings hold none), then under the Store lock the
//                     Conversation count, the mirror's root hash (its read
//                     lock inside the Store lock) and the free space of the
//                     state directory (session::free_disk_space).
//   pair(validity)    control::make_pairing with granted_validity(validity),
//                     session::unix_now() and main::random_bytes_32(); on
//                     failure return the error and change nothing; else
//                     session::write_pairing_offer (its failure ignored), put
//                     the offer into the slot, channel::set_pairing_open(true)
//                     and return the answer.
//   pairing_cancel()  session::end_pairing_offer (none open is fine).
//   clients()         the Store's list, copied under its lock.
//   revoke(hash)      Store::revoke_client under the Store lock; its error as
//                     is; false when none matched; when one was removed:
//                     channel::unpair_device, session::revoke_connections
//                     under the live-connections lock, the live sessions of
//                     that fingerprint dropped; true.
//   stop()            hand one StopRequest to the run loop, waiting while its
//                     channel (capacity 1) is full; nothing when it is closed.
//
// The answers' texts (translated into the Server's language) are the control
// server's own; the handler returns facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error.h"
#include "server/src/cli/catalogue.h"
#include "server/src/control/protocol.h"

namespace vemor::control {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<response::Status> status() = 0;
  virtual asio::awaitable<Result<response::Pairing>> pair(std::uint64_t validity_s) = 0;
  virtual asio::awaitable<void> pairing_cancel() = 0;
  virtual asio::awaitable<std::vector<AuthorizedClient>> clients() = 0;
  // Whether an authorised Client had exactly this fingerprint.
  virtual asio::awaitable<Result<bool>> revoke(std::string hash) = 0;
  virtual asio::awaitable<void> stop() = 0;
};

// What a connection may hold the interface with: a line longer than
// max_line, no byte for `idle`, or no whole token line within `idle` of its
// start, closes it without an answer.
struct ConnectionLimits {
  std::size_t max_line = 64 * 1024;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(10);
};

// Binds 127.0.0.1 on a port the system chooses, makes a new token, writes
// control.json (0600) in the state directory, logs the port and spawns the
// accept loop on the executor. Texts of the answers come from `table`, the
// Server's output language. A failure here ends `start`; afterwards no
// failure of the interface reaches the rest of the Server.
Result<void> open(asio::any_io_executor executor, const std::filesystem::path& state_dir,
                  std::shared_ptr<Handler> handler, const catalogue::MessageTable* table);

// The accept loop: one task per connection, at most 32 at once (further ones
// are closed as soon as they are accepted). A transient failure (a connection aborted before it was taken, no file
// descriptors or memory left) is retried after a short pause; any other ends
// the loop and removes control.json.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string token, std::filesystem::path control_file,
                            std::shared_ptr<Handler> handler, const catalogue::MessageTable* table);

// Serves one connection and logs its failure at DEBUG.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::string token,
                                      std::shared_ptr<Handler> handler, const catalogue::MessageTable* table,
                                      ConnectionLimits limits = {});

// The token line (trimmed, compared in constant time; a wrong one is logged
// and the connection closed without an answer), then the command lines until
// the peer ends the stream; blank lines get no answer.
asio::awaitable<Result<void>> handle_connection(asio::ip::tcp::socket socket, std::string token,
                                                std::shared_ptr<Handler> handler,
                                                const catalogue::MessageTable* table, ConnectionLimits limits = {});

// Carries out one command; for `stop` the request reaches the run loop
// before this returns, so before the answer is written.
asio::awaitable<Response> execute(std::shared_ptr<Handler> handler, Command command,
                                  const catalogue::MessageTable* table);

}  // namespace vemor::control
