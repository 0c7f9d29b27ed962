// QUIC over ngtcp2 and GnuTLS: an Endpoint on one UDP socket, its
// Connections and their bidirectional streams.
//
// ngtcp2 is only the protocol engine; the socket I/O, the connection-ID table,
// the timers, the stream scheduling and the flow-control bookkeeping are here.
// Each connection's ngtcp2 state and TLS session live on the connection's
// strand and are touched nowhere else; every public operation posts to that
// strand and completes on the caller's executor. Operations are awaitables
// that complete with a Result (no exceptions).
//
// Nothing a peer sends ends the endpoint: a malformed datagram is dropped, a
// protocol violation ends that one connection, a reset ends that one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::quic {

namespace detail {
class EndpointCore;
class ConnectionCore;
struct StreamState;
struct TlsImpl;
}  // namespace detail

enum class Congestion { reno, cubic, bbr, bbr2 };

// Transport settings of one side of a connection. The values a peer sees
// (idle timeout, UDP payload size, stream limits and windows) are advertised
// in the transport parameters; the rest stays local.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds keep_alive{15'000};  // zero: no keep-alive
  // Payloads below QUIC's floor of 1,200 bytes are raised to it.
  std::size_t max_udp_payload = 1200;
  bool path_mtu_discovery = false;
  // ngtcp2 0.12 starts every controller with a window of ten packets; it has
  // no setting for the initial window.
  Congestion congestion = Congestion::cubic;
  std::uint64_t max_streams_bidi = 100;  // concurrent streams the peer may open
  std::uint64_t max_streams_uni = 100;
  std::uint64_t stream_receive_window = 1'250'000;  // per stream, returned as it is read
  std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  // Our own cap on bytes written but not yet acknowledged, per connection;
  // writers wait for acknowledgements beyond it.
  std::uint64_t send_window = 10'000'000;
  std::chrono::milliseconds initial_rtt{333};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Server: with this many handshakes in progress, a client's first packet
  // without a token is answered with a Retry, so that only a client that
  // receives at its address takes a handshake's place (0: always).
  std::size_t validate_addresses_above = 16;
};

// Judges the peer's end-entity certificate (DER). An error refuses the
// handshake, and its text becomes the handshake's failure on this side.
// Called on the connection's strand while the handshake runs: it must not wait.
using PeerVerifier = std::function<Result<void>(ByteView cert_der)>;

// The TLS side of one role: TLS 1.3 only, no session tickets (resumption would
// skip the peer's certificate), a certificate of our own, ALPN, and the peer
// check. Built once and shared by every connection of that role.
class TlsContext {
 public:
  enum class Role { server, client };

  // Restricts the protocol to TLS 1.3.
  static Result<std::shared_ptr<TlsContext>> create(Role role);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The certificate we present (X.509 DER) with its PKCS#8 private key (DER).
  Result<void> set_certificate(ByteView cert_der, ByteView pkcs8_key_der);
  // Server: the protocols accepted; client: the protocols offered. One of
  // them must be negotiated, or the handshake fails.
  void set_alpn(std::vector<std::string> protocols);
  // Server: a client certificate is required and judged by the verifier.
  // Client: the server's certificate is judged by it.
  void set_verifier(PeerVerifier verifier);
  // Checks that ngtcp2 can run a QUIC handshake over this configuration.
  Result<void> check_quic() const;

  Role role() const;

 private:
  explicit TlsContext(std::unique_ptr<detail::TlsImpl> impl);
  friend class detail::ConnectionCore;
  std::unique_ptr<detail::TlsImpl> impl_;
};

class SendStream;
class RecvStream;
struct BiStream;

// A connection, as a shared handle (copies name the same connection). It
// stays open until closed by either side, the idle timeout or the endpoint's
// close; dropping the handles does not close it.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  explicit operator bool() const { return static_cast<bool>(core_); }
  // Handles are equal when they name the same connection.
  friend bool operator==(const Connection&, const Connection&) = default;

  // Server side: waits until the handshake is complete (the client's
  // certificate judged). Client connections are returned established.
  asio::awaitable<Result<void>> handshake() const;

  // The next bidirectional stream the peer opened.
  asio::awaitable<Result<BiStream>> accept_stream() const;
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  asio::awaitable<Result<BiStream>> open_stream() const;

  // The DER of the peer's end-entity certificate, once the handshake is done.
  std::optional<Bytes> peer_certificate() const;
  // The negotiated application protocol (empty before the handshake).
  std::string alpn() const;
  asio::ip::udp::endpoint remote_address() const;
  // The smoothed round-trip time (the initial estimate until measured).
  std::chrono::nanoseconds smoothed_rtt() const;

  // Closes with an application error code and reason; pending operations fail.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection has ended; the reason it ended.
  asio::awaitable<Error> closed() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

// The receive half of a stream. Dropping it before the end asks the peer to
// stop sending (code 0).
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();
  explicit operator bool() const { return static_cast<bool>(state_); }

  std::int64_t id() const;
  // Reads what has arrived, at most into.size() bytes; waits while nothing
  // has. 0 when the peer has finished the stream. Flow-control credit goes
  // back to the peer as bytes are read.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  // The same, but waits until `at_least` bytes (at most into.size()) have
  // arrived, or the stream has ended or failed: a reader that knows how
  // much it needs is woken once, not for every packet. `at_least` must not
  // exceed the stream's receive window.
  asio::awaitable<Result<std::size_t>> read_at_least(std::span<std::uint8_t> into, std::size_t at_least);
  // Asks the peer to stop sending (STOP_SENDING with `code`).
  void stop(std::uint64_t code);
  // A wait, from anywhere and beside a pending read, until the peer resets
  // its side of the stream: its code, at once when it has reset already. It
  // takes no bytes. A stream that ends otherwise is never reset: the wait
  // goes on until cancelled (the losing side of an `||`) or until the
  // connection ends, which fails it. Empty for a stream that is gone.
  std::function<asio::awaitable<Result<std::uint64_t>>()> reset_watch() const;
  // From now on the connection-wide credit of the bytes read comes back only
  // through release(): what the application keeps counts against the
  // connection's receive window. Call before the first read. Dropping the
  // stream releases whatever is still held.
  void hold_credit();
  void release(std::size_t n);
  // Whether this side has closed the stream's connection (its own close,
  // the endpoint's, or a protocol failure found here), as against the peer
  // or the idle timeout ending it. What arrived before stays readable all
  // the same: the reader decides what it is still worth.
  bool connection_closed_here() const;

 private:
  friend class detail::ConnectionCore;
  RecvStream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

// The send half of a stream. Dropping it without finish() or reset()
// finishes the stream.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();
  explicit operator bool() const { return static_cast<bool>(state_); }

  std::int64_t id() const;
  // Queues all bytes for sending (kept until acknowledged); waits while the
  // connection's send window is full, and while the stream holds as much as
  // the peer lets it send (a peer that does not read holds up only its stream).
  asio::awaitable<Result<void>> write_all(ByteView data);
  // Ends the send direction after the data written so far.
  asio::awaitable<Result<void>> finish();
  // Abandons the send direction (RESET_STREAM with `code`).
  void reset(std::uint64_t code);
  // When several streams have data, the one with the higher priority is
  // sent first; equal priorities take turns.
  void set_priority(int priority);
  // Abandons the send direction from anywhere, also while a write waits
  // (RESET_STREAM with `code`); the waiting write fails.
  std::function<void(std::uint64_t code)> resetter() const;
  // A wait, from anywhere and beside a pending write, until the peer stops
  // this send side (STOP_SENDING) before it was finished or reset: at once
  // when it has already. The code is 0, as ngtcp2 does not pass the peer's
  // on. The stop is learnt at the next write, or, with nothing to write,
  // once the peer is done with its own side too and the stream closes. A
  // side that ends otherwise is never stopped: the wait goes on until
  // cancelled (the losing side of an `||`) or until the connection ends,
  // which fails it. Empty for a stream that is gone.
  std::function<asio::awaitable<Result<std::uint64_t>>()> stop_watch() const;

 private:
  friend class detail::ConnectionCore;
  SendStream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// One UDP socket with its connections. A server endpoint accepts
// connections; every endpoint can connect out.
class Endpoint {
 public:
  struct ServerConfig {
    std::shared_ptr<const TlsContext> tls;
    TransportSettings transport;
  };

  // Binds the socket. Without a server configuration the endpoint only
  // connects out.
  static Result<Endpoint> open(asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
                               std::optional<ServerConfig> server);

  Endpoint() = default;
  explicit operator bool() const { return static_cast<bool>(core_); }

  asio::ip::udp::endpoint local_addr() const;
  // Sends one datagram from the endpoint's socket (so that it leaves from the
  // endpoint's port), outside of any connection.
  Result<void> send_datagram(const asio::ip::udp::endpoint& to, ByteView datagram) const;

  // The next connection attempt from a client (its handshake may still run;
  // see Connection::handshake). Fails once the endpoint is closed.
  asio::awaitable<Result<Connection>> accept() const;
  // Connects to a server and waits until the handshake is confirmed (the
  // server has accepted our certificate as well).
  asio::awaitable<Result<Connection>> connect(const asio::ip::udp::endpoint& remote,
                                              std::shared_ptr<const TlsContext> tls,
                                              TransportSettings transport) const;

  // Closes every connection with the code and reason and stops accepting.
  // The socket closes once the last connection has ended.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the endpoint has no connection left that its peer has not
  // closed (those this side is closing included).
  asio::awaitable<void> wait_idle() const;
  std::size_t connection_count() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace vemor::quic
