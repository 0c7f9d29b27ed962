#include "server/src/control/server.h"

#include <fcntl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/control/lines.h"
#include "server/src/cli/settings.h"

namespace vemor::control {

namespace {

constexpr auto kToken = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Local connections served at once; each holds a task and a line buffer.
constexpr std::size_t kMaxConnections = 32;

log::Logger& logger() { return log::get("server::control"); }

// Failures of one accept that say nothing about the listener: the next
// accept may well succeed once the pressure is gone.
bool transient_accept_error(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ec.category() == std::system_category();
    default:
      return false;
  }
}

bool token_matches(std::string_view line, std::string_view token) {
  auto presented = text::trim(line);
  return presented.size() == token.size() && crypto::constant_time_equal(as_bytes(presented), as_bytes(token));
}


// Serves one connection and gives its place back.
asio::awaitable<void> counted_connection(asio::ip::tcp::socket socket, std::string token,
                                         std::shared_ptr<Handler> handler, const catalogue::MessageTable* table,
                                         std::shared_ptr<std::atomic<std::size_t>> open) {
  co_await connection_task(std::move(socket), std::move(token), std::move(handler), table);
  --*open;
}

}  // namespace

Result<void> open(asio::any_io_executor executor, const std::filesystem::path& state_dir,
                  std::shared_ptr<Handler> handler, const catalogue::MessageTable* table) {
  asio::ip::tcp::acceptor listener(executor);
  std::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  constexpr std::string_view kListening = "listening on the control interface";
  if (listener.open(endpoint.protocol(), ec); ec) return fail(io_error(ec).context(std::string(kListening)));
  ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
  if (listener.bind(endpoint, ec); ec) return fail(io_error(ec).context(std::string(kListening)));
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(io_error(ec).context(std::string(kListening)));
  auto local = listener.local_endpoint(ec);
  if (ec) return fail(io_error(ec));

  std::string token = text::hex(crypto::random_array<32>());
  auto path = main::control_file_path(state_dir);
  TRY(main::write_file_with_context(path, write_access({local.port(), token})));
  logger().info("control: listening on 127.0.0.1:{}", local.port());

  rt::spawn(executor, serve(std::move(listener), std::move(token), std::move(path), std::move(handler), table),
            "control accept loop");
  return {};
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string token, std::filesystem::path control_file,
                            std::shared_ptr<Handler> handler, const catalogue::MessageTable* table) {
  auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  while (true) {
    auto [ec, socket] = co_await listener.async_accept(kToken);
    if (!ec) {
      if (open->load() >= kMaxConnections) {
        // Closed at once: nobody on this computer can tie up the Server
        // with connections that never send a line.
        logger().debug("control: {} connections are open, one more was closed", kMaxConnections);
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++*open;
      // A connection races its reads against a timer, and the race's loser is
      // cancelled from the winner's completion: on a runtime of several
      // threads the two must not run side by side, so each keeps to a strand.
      rt::spawn(asio::make_strand(executor), counted_connection(std::move(socket), token, handler, table, open), "control connection");
      continue;
    }
    if (!transient_accept_error(ec)) break;
    co_await rt::sleep(kAcceptRetryPause);
  }
  // The interface is closed for good: a command line must not find a port
  // nobody serves.
  (void)fs::remove_file(control_file);
}

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::string token,
                                      std::shared_ptr<Handler> handler, const catalogue::MessageTable* table,
                                      ConnectionLimits limits) {
  auto served = co_await handle_connection(std::move(socket), std::move(token), std::move(handler), table, limits);
  if (!served) logger().debug("control: {}", served.error().joined());
}

asio::awaitable<Result<void>> handle_connection(asio::ip::tcp::socket socket, std::string token,
                                                std::shared_ptr<Handler> handler,
                                                const catalogue::MessageTable* table, ConnectionLimits limits) {
  LineReader lines(socket, {.max_line = limits.max_line, .idle = limits.idle});

  // The places for connections are few: a peer without the token must not
  // keep one by sending a byte now and then without ever ending the line.
  lines.set_deadline(limits.idle);
  auto first = co_await lines.next();
  lines.set_deadline(std::nullopt);
  if (!first) co_return fail(std::move(first.error()));
  if (!*first) co_return Result<void>{};
  if (!token_matches(**first, token)) {
    logger().warn("control: an attempt with an invalid token was refused");
    co_return Result<void>{};
  }

  while (true) {
    auto line = co_await lines.next();
    if (!line) co_return fail(std::move(line.error()));
    if (!*line) co_return Result<void>{};
    if (text::trim(**line).empty()) continue;

    Response answer;
    auto command = read_command(**line);
    if (command) {
      answer = co_await execute(handler, std::move(*command), table);
    } else {
      answer = response::Error{catalogue::translate(table, "unintelligible command: {0}", {command.error().joined()})};
    }

    std::string out;
    out.reserve(128);
    out += write_response(answer);
    out += '\n';
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(out), kToken);
    if (ec) co_return fail(io_error(ec));
  }
}

asio::awaitable<Response> execute(std::shared_ptr<Handler> handler, Command command,
                                  const catalogue::MessageTable* table) {
  using catalogue::translate;
  using catalogue::translate_plain;
  // Every co_await stands in a statement of its own: g++ 12 destroys
  // temporaries twice around a co_await inside an initializer.
  if (std::holds_alternative<command::Status>(command)) {
    auto status = co_await handler->status();
    co_return status;
  }
  if (auto* pair = std::get_if<command::Pair>(&command)) {
    auto pairing = co_await handler->pair(pair->validity_s);
    if (!pairing) co_return response::Error{pairing.error().joined()};
    co_return std::move(*pairing);
  }
  if (std::holds_alternative<command::PairingCancel>(command)) {
    co_await handler->pairing_cancel();
    co_return response::Done{translate_plain(table, "pairing code invalidated")};
  }
  if (std::holds_alternative<command::Clients>(command)) {
    auto clients = co_await handler->clients();
    co_return response::Clients{std::move(clients)};
  }
  if (auto* revoke = std::get_if<command::Revoke>(&command)) {
    auto revoked = co_await handler->revoke(revoke->hash);
    if (!revoked) co_return response::Error{revoked.error().joined()};
    if (!*revoked) co_return response::Error{translate_plain(table, "no such Client among the authorized ones")};
    co_return response::Done{translate(table, "Client {0} revoked", {text::first_chars(revoke->hash, 16)})};
  }
  co_await handler->stop();
  co_return response::Done{translate_plain(table, "The Server is shutting down")};
}

}  // namespace vemor::control
