// A Client for tests, built on the kernel: a certificate of its own, the
// Server's fingerprint pinned, ALPN "vm/1", streams of any kind carrying
// frames. Tests of later layers drive the real Server with it.
//
//   rt::Runtime rt;
//   auto client = rt.block_on(testing::TestClient::connect(rt.executor(), address, fingerprint));
//   auto control = rt.block_on((*client)->open_stream(stream::StreamKind::Control));
//   rt.block_on(control->send(type, body));
//   auto frame = rt.block_on(control->recv());
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/identity.h"
#include "kernel/src/stream.h"
#include "platform/quic/quic.h"

namespace vemor::testing {

// One bidirectional stream of the test Client.
class TestStream {
 public:
  explicit TestStream(quic::BiStream stream);

  // One frame: the message type and the body.
  asio::awaitable<Result<void>> send(std::uint64_t type, ByteView body);
  // Bytes as they are (a kind of one's own choosing, a broken frame).
  asio::awaitable<Result<void>> send_raw(ByteView bytes);
  // The next frame; nothing once the Server has finished the stream.
  asio::awaitable<Result<std::optional<frame::Frame>>> recv();
  // Raw bytes (a Preview tunnel): first what the reader holds, then each piece.
  asio::awaitable<Result<std::optional<Bytes>>> recv_raw();
  asio::awaitable<Result<void>> finish();
  void reset(std::uint64_t code) { send_.reset(code); }
  // Lets go of the receive side, which asks the Server to stop sending
  // (STOP_SENDING): a phone that walked away from the stream. Nothing is
  // received on the stream after this.
  void stop_reading() { reader_.source.reset(); }

  std::int64_t id() const { return send_.id(); }

 private:
  quic::SendStream send_;
  stream::FrameReader reader_;
};

class TestClient {
 public:
  struct Options {
    std::string alpn = "vm/1";
    // The certificate to present; a fresh one when absent.
    std::optional<identity::ServerIdentity> identity;
    bool present_certificate = true;
    quic::TransportSettings transport;
    // Where to send from (a port of its own on 127.0.0.1 by default).
    asio::ip::udp::endpoint local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  };

  // Connects to the Server at `server`, accepting only the certificate whose
  // fingerprint (64 hex characters) is `server_fingerprint`.
  static asio::awaitable<Result<std::unique_ptr<TestClient>>> connect(asio::any_io_executor executor,
                                                                      asio::ip::udp::endpoint server,
                                                                      std::string server_fingerprint,
                                                                      Options options);
  static asio::awaitable<Result<std::unique_ptr<TestClient>>> connect(asio::any_io_executor executor,
                                                                      asio::ip::udp::endpoint server,
                                                                      std::string server_fingerprint);

  // Closes the connection and the client's endpoint.
  ~TestClient();

  // A new stream whose first bytes name `kind`.
  asio::awaitable<Result<TestStream>> open_stream(stream::StreamKind kind);
  // A new stream whose first bytes are the varint `kind` (unknown kinds too).
  asio::awaitable<Result<TestStream>> open_stream(std::uint64_t kind);

  const identity::ServerIdentity& identity() const { return identity_; }
  std::string fingerprint() const { return identity::fingerprint_hex(identity_); }
  const quic::Connection& connection() const { return connection_; }
  asio::ip::udp::endpoint local_addr() const { return endpoint_.local_addr(); }
  void close(std::uint64_t code, std::string_view reason) { connection_.close(code, reason); }

  TestClient(quic::Endpoint endpoint, quic::Connection connection, identity::ServerIdentity identity)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)), identity_(std::move(identity)) {}

 private:
  quic::Endpoint endpoint_;
  quic::Connection connection_;
  identity::ServerIdentity identity_;
};

}  // namespace vemor::testing
