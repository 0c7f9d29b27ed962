#include "server/src/preview/tunnel.h"

#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kernel/src/messages/preview.h"
#include "platform/rt/task.h"
#include "server/src/cli/catalogue.h"

namespace vemor::tunnel {

log::Logger& logger() {
  static auto& l = log::get("server::tunnel");
  return l;
}

namespace {

using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 16'384;

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

asio::awaitable<Result<void>> write_message(stream::PacedSend* send, const messages::PreviewMessage& message) {
  auto frame = messages::encode_preview(message);
  auto written = co_await stream::write_frame(*send, frame);
  co_return written;
}

// A refusal ends the stream; the Client has its answer even when finishing
// the stream fails.
asio::awaitable<Result<void>> refuse(stream::PacedSend* send, std::uint32_t code, std::string description) {
  messages::PreviewMessage refusal = messages::PreviewRefused{code, std::move(description)};
  auto written = co_await write_message(send, refusal);
  if (!written) co_return written;
  (void)co_await stream::finish(*send);
  co_return Result<void>();
}

// From the Client to the local server: what the reader already holds behind
// PreviewOpen first, then each piece as it comes. The Client's end shuts the
// connection's sending side, so the local server sees the end of its input.
// A Client side that broke off (the stream reset, the connection gone) can
// take nothing more either: the socket is closed, which also ends the other
// direction's wait on a local server that would keep its side open for ever.
asio::awaitable<void> pump_stream_to_socket(stream::FrameReader reader, Socket socket) {
  bool broke_off = false;
  while (true) {
    auto piece = co_await stream::read_raw(reader);
    if (!piece) broke_off = true;
    if (!piece || !*piece) break;
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(**piece), kTuple);
    (void)n;
    if (ec) break;
  }
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  if (broke_off) socket->close(ignored);
}

// From the local server to the Client, raw and unpaced; the local server's
// end finishes the stream.
asio::awaitable<void> copy_socket_to_stream(Socket socket, stream::PacedSend send) {
  std::vector<std::uint8_t> buffer(kPiece);
  while (true) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0) break;
    auto written = co_await send.sink->write_all(ByteView(buffer.data(), n));
    if (!written) break;
  }
  (void)co_await send.sink->finish();
}

using PeerEndWatch = std::function<asio::awaitable<Result<std::uint64_t>>()>;

// Until the watch sees the phone's end of its stream; without a watch (a
// stream that cannot tell, a stop already seen) it waits until the race it
// is in is lost.
asio::awaitable<void> phone_ends(PeerEndWatch watch) {
  if (watch) {
    auto ended = watch();
    (void)co_await std::move(ended);
    co_return;
  }
  auto [keep, never] = rt::Oneshot<bool>::make();
  auto waiting = never.recv();
  (void)co_await std::move(waiting);
}

// A phone that finished its side and then went away, or that went away or
// reset its stream while the pump was writing to a local server that does
// not read, leaves no direction waiting on the stream: each waits on the
// socket, which a local server can keep open and silent for ever. The
// connection's end, and the phone's reset of the stream, close the socket,
// so that both directions end. The phone's stop of our side ends the
// direction towards it, as a failed write would, though nothing is written:
// the socket's receiving side is shut, and the pump goes on until the
// phone's side ends, which for a phone done with the stream it has already.
// Waits on the socket's strand until then, or until the tunnel is over.
asio::awaitable<void> close_when_the_phone_breaks_off(quic::Connection connection, PeerEndWatch reset_watch,
                                                      PeerEndWatch stop_watch, Socket socket,
                                                      rt::Oneshot<bool>::Receiver tunnel_over) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ignored;
  while (true) {
    auto closed = connection.closed();
    auto over = tunnel_over.recv();
    auto reset = phone_ends(reset_watch);
    auto stop = phone_ends(std::exchange(stop_watch, PeerEndWatch()));
    auto first = co_await (std::move(closed) || std::move(over) || std::move(reset) || std::move(stop));
    if (first.index() == 1) co_return;
    if (first.index() != 3) break;
    socket->shutdown(tcp::socket::shutdown_receive, ignored);
  }
  socket->close(ignored);
}

}  // namespace

asio::awaitable<Result<void>> serve_preview_stream(stream::PacedSend send, stream::FrameReader reader,
                                                   std::shared_ptr<const main::Settings> settings,
                                                   std::string language, quic::Connection connection) {
  const auto* table = catalogue::catalogue_for_language(language);
  auto first = co_await stream::read_frame(reader);
  if (!first) co_return fail(std::move(first.error()));
  if (!*first) co_return Result<void>();
  auto message = messages::decode_preview((*first)->type, (*first)->body);
  if (!message) co_return fail(std::move(message.error()));
  auto* open = std::get_if<messages::PreviewOpen>(&*message);
  if (!open) co_return fail("the Preview stream did not begin with a PreviewOpen message");
  const std::uint16_t port = open->port;

  if (!settings->port_allowed(port)) {
    logger().warn("preview: port {} outside the allowed range was refused", port);
    auto text = catalogue::translate(table, "Port {0} is not in the range the Server allows for Preview. It lets through {1}.",
                                     {std::to_string(port), settings->allowed_ports_text()});
    auto refused = co_await refuse(&send, 30, std::move(text));
    co_return refused;
  }

  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto socket = std::make_shared<tcp::socket>(strand);
  std::vector<std::string> failures;
  bool connected = false;
  const asio::ip::address addresses[] = {asio::ip::make_address_v6("::1"), asio::ip::make_address_v4("127.0.0.1")};
  for (const auto& address : addresses) {
    tcp::endpoint target(address, port);
    auto [ec] = co_await socket->async_connect(target, kTuple);
    if (!ec) {
      connected = true;
      break;
    }
    auto where = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                                 : fmt::format("{}:{}", address.to_string(), port);
    failures.push_back(fmt::format("{}: {}", where, io_error(ec).joined()));
    std::error_code ignored;
    socket->close(ignored);
  }
  if (!connected) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    logger().info("preview: port {} unavailable ({})", port, joined);
    auto refused = co_await refuse(&send, 31, joined);
    co_return refused;
  }

  messages::PreviewMessage opened = messages::PreviewOpened{};
  auto written = co_await write_message(&send, opened);
  if (!written) co_return written;
  logger().info("preview: a tunnel to port {} is open", port);

  // Both directions run on the socket's strand, so its operations are never
  // started from two threads at once.
  auto [over, tunnel_over] = rt::Oneshot<bool>::make();
  auto reset_watch = reader.source->reset_watch();
  auto stop_watch = send.sink->stop_watch();
  auto watch = rt::spawn(strand,
                         close_when_the_phone_breaks_off(std::move(connection), std::move(reset_watch),
                                                         std::move(stop_watch), socket, std::move(tunnel_over)),
                         "preview watch");
  auto pump = rt::spawn(strand, pump_stream_to_socket(std::move(reader), socket), "preview pump");
  auto copy = rt::spawn(strand, copy_socket_to_stream(socket, std::move(send)), "preview copy");
  (void)co_await copy.join();
  (void)co_await pump.join();
  // Takes the watch off the connection and the stream; the connection may
  // live on for long.
  over.send(true);
  (void)co_await watch.join();
  co_return Result<void>();
}

}  // namespace vemor::tunnel
