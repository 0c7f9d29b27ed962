#include "tests/support/test_client.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

namespace vemor::testing {

namespace {

// A write waits while the Server takes nothing more. A Server that stops
// reading for good would hold the test until ctest gives up on it, without a
// word: after this long the stream is reset, which ends the write with an
// error the test reports.
constexpr auto kWriteCeiling = std::chrono::minutes(2);
constexpr std::uint64_t kCeilingResetCode = 0x7e57;

asio::awaitable<Result<void>> write_within_ceiling(quic::SendStream& send, ByteView bytes) {
  auto executor = co_await asio::this_coro::executor;
  // The watchdog may fire on another thread of the runtime.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer watchdog(executor, kWriteCeiling);
  watchdog.async_wait([fired, reset = send.resetter()](std::error_code ec) {
    if (ec) return;
    *fired = true;
    reset(kCeilingResetCode);
  });
  auto written = co_await send.write_all(bytes);
  watchdog.cancel();
  if (!written && *fired) {
    co_return fail(fmt::format("the Server took no more of a {}-byte write for {} s", bytes.size(),
                               std::chrono::duration_cast<std::chrono::seconds>(kWriteCeiling).count()));
  }
  co_return written;
}

}  // namespace

TestStream::TestStream(quic::BiStream stream)
    : send_(std::move(stream.send)), reader_(std::move(stream.recv)) {}

asio::awaitable<Result<void>> TestStream::send(std::uint64_t type, ByteView body) {
  auto frame = frame::encode(type, body);
  if (!frame) co_return fail(std::move(frame.error()));
  co_return co_await write_within_ceiling(send_, *frame);
}

asio::awaitable<Result<void>> TestStream::send_raw(ByteView bytes) { return write_within_ceiling(send_, bytes); }

asio::awaitable<Result<std::optional<frame::Frame>>> TestStream::recv() { return stream::read_frame(reader_); }

asio::awaitable<Result<std::optional<Bytes>>> TestStream::recv_raw() { return stream::read_raw(reader_); }

asio::awaitable<Result<void>> TestStream::finish() { return send_.finish(); }

asio::awaitable<Result<std::unique_ptr<TestClient>>> TestClient::connect(asio::any_io_executor executor,
                                                                         asio::ip::udp::endpoint server,
                                                                         std::string server_fingerprint) {
  // Built outside the co_await: GCC 12 may destroy an aggregate temporary
  // of a co_await expression twice.
  Options defaults;
  auto connected = co_await connect(std::move(executor), server, std::move(server_fingerprint), std::move(defaults));
  co_return connected;
}

asio::awaitable<Result<std::unique_ptr<TestClient>>> TestClient::connect(asio::any_io_executor executor,
                                                                         asio::ip::udp::endpoint server,
                                                                         std::string server_fingerprint,
                                                                         Options options) {
  identity::ServerIdentity id;
  if (options.identity) {
    id = *options.identity;
  } else {
    auto made = identity::generate("client");
    if (!made) co_return fail(std::move(made.error()));
    id = std::move(*made);
  }
  auto tls = quic::TlsContext::create(quic::TlsContext::Role::client);
  if (!tls) co_return fail(std::move(tls.error()));
  if (options.present_certificate) {
    auto set = (*tls)->set_certificate(id.cert, id.key);
    if (!set) co_return fail(std::move(set.error()));
  }
  (*tls)->set_alpn({options.alpn});
  (*tls)->set_verifier([pin = std::move(server_fingerprint)](ByteView cert) -> Result<void> {
    if (identity::fingerprint_hex(cert) == pin) return {};
    return fail("the Server's certificate is not the pinned one");
  });
  auto endpoint = quic::Endpoint::open(executor, options.local, std::nullopt);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto connection = co_await endpoint->connect(server, *tls, options.transport);
  if (!connection) {
    endpoint->close(0, "");
    co_return fail(std::move(connection.error()));
  }
  co_return std::make_unique<TestClient>(*endpoint, *connection, std::move(id));
}

TestClient::~TestClient() {
  connection_.close(0, "");
  endpoint_.close(0, "");
}

asio::awaitable<Result<TestStream>> TestClient::open_stream(stream::StreamKind kind) {
  return open_stream(stream::wire_value(kind));
}

asio::awaitable<Result<TestStream>> TestClient::open_stream(std::uint64_t kind) {
  auto opened = co_await connection_.open_stream();
  if (!opened) co_return fail(std::move(opened.error()));
  Bytes head;
  auto encoded = frame::write_varint(kind, head);
  if (!encoded) co_return fail(std::move(encoded.error()));
  auto written = co_await opened->send.write_all(head);
  if (!written) co_return fail(std::move(written.error()));
  co_return TestStream(std::move(*opened));
}

}  // namespace vemor::testing
