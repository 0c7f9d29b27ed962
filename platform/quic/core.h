// The inside of the QUIC layer: the endpoint's socket and connection-ID
// table, a connection's ngtcp2 state on its strand, and the streams' buffers.
// Only the files of platform/quic include this.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/pending.h"
#include "platform/quic/quic.h"

namespace vemor::quic::detail {

// Length of the connection IDs we issue; short-header packets carry no length.
inline constexpr std::size_t kCidLength = 16;
// Packets handed to the kernel in one UDP_SEGMENT send.
inline constexpr std::size_t kMaxBatch = 32;
inline constexpr std::size_t kMinUdpPayload = 1200;
// We ask for at most 1,200-byte payloads and a client's first datagram is
// padded to about that: anything far larger is not a packet of ours.
inline constexpr std::size_t kMaxDatagram = 1500;
// The largest value a QUIC variable-length integer holds.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

ngtcp2_tstamp now_ts();
// A connection ID of ours: kCidLength random bytes.
ngtcp2_cid random_cid();

// A connection ID as the key of the endpoint's table, held in place: every
// datagram is looked up by its ID, and an ID of 16 bytes or more would not
// fit a string's inline room, so a string key cost an allocation per datagram.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey() = default;
  // At most NGTCP2_MAX_CIDLEN bytes are kept; ngtcp2 allows no longer IDs.
  CidKey(const std::uint8_t* bytes, std::size_t n);
  bool operator==(const CidKey& other) const {
    return len == other.len && std::equal(data.begin(), data.begin() + len, other.data.begin());
  }
};

struct CidKeyHash {
  std::size_t operator()(const CidKey& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data.data()), key.len));
  }
};

struct TlsImpl {
  TlsContext::Role role = TlsContext::Role::server;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  PeerVerifier verifier;
  std::string server_name;  // client: sent in the handshake when not empty
  ~TlsImpl();
};

// Builds the TLS session of one connection; `conn_ref` becomes the session's
// pointer, through which ngtcp2's crypto glue and our certificate check find
// the connection.
Result<gnutls_session_t> new_tls_session(const TlsImpl& tls, ngtcp2_crypto_conn_ref* conn_ref);
// GnuTLS's certificate check for both roles (returns non-zero to refuse).
int verify_peer_certificate(gnutls_session_t session);

// ---- UDP ----

// Sends `len` bytes as packets of `segment` bytes (the last may be shorter)
// to `to`; 0, or the errno of the failure (EAGAIN when the socket is full).
int udp_send(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
             std::size_t segment);
// Tunes a bound UDP socket: buffers, receive coalescing, no fragmentation.
void udp_tune(int fd, bool ipv6);

// Receives datagrams with recvmmsg, splitting coalesced ones.
class UdpReceiver {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotSize = 65536;
  UdpReceiver();
  // Receives one batch. Returns the number of datagram buffers received (0
  // when none is waiting), or -errno. For each datagram calls
  // fn(remote, data, len).
  template <class Fn>
  int receive(int fd, Fn&& fn);

 private:
  int receive_raw(int fd);
  struct Slot {
    asio::ip::udp::endpoint remote;
    std::size_t len = 0;
    std::size_t segment = 0;  // coalesced datagrams of this size; 0: one datagram
  };
  // Not zero-filled: the kernel writes what is read, and an endpoint that
  // only ever sees small datagrams never touches most of its pages.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<Slot, kSlots> slots_;
};

template <class Fn>
int UdpReceiver::receive(int fd, Fn&& fn) {
  int n = receive_raw(fd);
  for (int i = 0; i < n; ++i) {
    const Slot& slot = slots_[i];
    const std::uint8_t* data = buffer_.get() + i * kSlotSize;
    std::size_t step = slot.segment ? slot.segment : slot.len;
    if (step == 0) continue;
    for (std::size_t off = 0; off < slot.len; off += step) {
      fn(slot.remote, data + off, std::min(step, slot.len - off));
    }
  }
  return n;
}

// ---- the runtime's shutdown ----

class EndpointCore;
class ConnectionCore;

// A service of the io_context that knows every endpoint and connection.
// Connections and their endpoint hold each other while a connection lives,
// and a suspended caller's frame is held by the connection it waits on; when
// the io_context is destroyed with such waits outstanding, its shutdown drops
// them all so that nothing is left in a cycle.
class Registry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}
  static Registry& of(const asio::any_io_executor& executor);
  void add(const std::shared_ptr<EndpointCore>& endpoint);
  void add(const std::shared_ptr<ConnectionCore>& connection);

 private:
  void shutdown() override;
  template <class T>
  static void prune(std::vector<std::weak_ptr<T>>& list);
  std::mutex mu_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
  std::vector<std::weak_ptr<ConnectionCore>> connections_;
};

// ---- streams ----

// Buffers of one capacity that a connection's streams let go of and take
// again: the send chunks once acknowledged, the receive pieces once read out.
// Freeing each lets the allocator give its pages back to the system (with a
// flush of every processor's address cache) only to fault fresh ones in for
// the next; a steady transfer reuses these instead. The bound stays far below
// the send window and the receive windows, which such a transfer fills anyway.
class SparePieces {
 public:
  static constexpr std::size_t kCapacity = 65536;
  // An empty buffer with kCapacity reserved.
  Bytes take();
  // Kept for a later take when it has that capacity and there is room.
  void give(Bytes&& piece);
  std::size_t size() const { return spare_.size(); }

 private:
  static constexpr std::size_t kKeep = 32;
  std::vector<Bytes> spare_;
};

// Bytes received on a stream and not read yet, in pieces that never move: a
// burst appends pieces, a read copies out of the front ones and lets each go
// once it is read out, so no byte is copied twice on its way to the reader.
class RecvBuffer {
 public:
  // Where full-size pieces come from and go back to (the connection's); one
  // without allocates and frees them. The pool outlives every use: only the
  // connection that owns it appends, takes and clears.
  void use_spares(SparePieces* spares) { spares_ = spares; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(const std::uint8_t* data, std::size_t len);
  // Moves the first bytes (at most into.size()) into `into`; how many.
  std::size_t take(std::span<std::uint8_t> into);
  void clear();

 private:
  void let_go(Bytes&& piece);
  SparePieces* spares_ = nullptr;
  std::deque<Bytes> pieces_;
  std::size_t front_read_ = 0;  // bytes of pieces_.front() already taken
  std::size_t size_ = 0;
};

// The ends of a stream that the peer brings about and a watch waits for.
enum class PeerEnd { reset, stop };

struct StreamState {
  std::int64_t id = -1;
  bool local = false;  // opened by us
  // A peer's stream that ended before the application took it: the peer gets
  // its place back only when it is taken, so unaccepted streams stay bounded.
  bool waiting_accept = false;
  bool credit_owed = false;

  // Receive side: bytes arrived and not read yet.
  RecvBuffer recv_buf;
  bool recv_fin = false;                    // the peer finished and every byte arrived
  std::optional<std::uint64_t> recv_reset;  // the peer reset its side with this code
  bool recv_stopped = false;                // we asked the peer to stop
  bool recv_handle = true;                  // the RecvStream still exists
  // The application gives the connection-wide credit back itself; `held`
  // bytes were read and are not given back yet.
  bool hold_credit = false;
  std::uint64_t held = 0;
  Pending<Result<std::size_t>> read;
  // A wait for the peer's reset (RecvStream::reset_watch), beside any read.
  Pending<Result<std::uint64_t>> reset_wait;
  std::span<std::uint8_t> read_into;
  std::size_t read_at_least = 1;  // the pending read waits for this many bytes
  // Bytes already copied into read_into for the pending read. While there
  // are any, recv_buf is empty: what arrives goes straight after them. A
  // cancelled read puts them back.
  std::size_t read_filled = 0;
  // Of those, the bytes whose credit was given. Bytes in the reader's own
  // buffer take no room of ours, so their credit goes back after each batch
  // rather than when the read completes: the peer hears of freed room only
  // once half a window is free, and a read that waits for much of the window
  // would otherwise wait for bytes that cannot come.
  std::size_t read_credited = 0;
  // Bytes at the front of recv_buf whose credit was given already: what a
  // cancelled read put back.
  std::size_t recv_credited = 0;
  bool filling = false;  // in the connection's list of reads to settle after a batch

  // Send side: written bytes in chunks that ngtcp2 points into until they are
  // acknowledged (or the stream is closed).
  std::deque<Bytes> chunks;
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()[0]
  std::size_t send_chunk = 0;       // the chunk holding the first unsent byte
  std::uint64_t send_chunk_offset = 0;
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false;
  bool send_reset = false;                    // we reset our side
  std::optional<std::uint64_t> send_stopped;  // the peer asked us to stop
  bool window_released = false;               // unacknowledged bytes no longer counted
  bool send_handle = true;                    // the SendStream still exists
  bool blocked = false;                       // stream flow control reached
  bool waiting_credit = false;                // a write waits for the peer's stream credit
  bool scheduled = false;                     // in the connection's list of streams to send
  int priority = 0;
  std::uint64_t served = 0;  // when it last got a packet, for taking turns
  Pending<Result<void>> write;
  ByteView write_rest;
  bool waiting_window = false;
  // A wait for the peer's stop of a send side still open
  // (SendStream::stop_watch), beside any write.
  Pending<Result<std::uint64_t>> stop_wait;

  bool closed = false;  // ngtcp2 has forgotten the stream

  std::size_t recv_available() const { return recv_buf.size(); }
  bool send_open() const { return !fin_requested && !send_reset && !send_stopped && !closed; }
  // How the peer ended a side of the stream, for the watches: its reset of
  // its own side, its stop of ours before we had finished or reset it.
  std::optional<std::uint64_t> peer_end(PeerEnd which) const {
    if (which == PeerEnd::reset) return recv_reset;
    return fin_requested ? std::nullopt : send_stopped;
  }
  Pending<Result<std::uint64_t>>& peer_end_wait(PeerEnd which) {
    return which == PeerEnd::reset ? reset_wait : stop_wait;
  }
  bool has_unsent() const {
    return !blocked && !send_reset && !send_stopped && !closed && (sent < written || (fin_requested && !fin_sent));
  }
};

// ---- connections ----

class EndpointCore;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // The friend of TlsContext that reaches its settings (server_name.h).
  static void set_server_name(TlsContext& tls, std::string name) { tls.impl_->server_name = std::move(name); }

 public:
  enum class Role { server, client };
  enum class Phase { handshake, established, closing, draining, closed };

  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Role role, std::shared_ptr<const TlsContext> tls,
                 const TransportSettings& transport, const asio::ip::udp::endpoint& remote);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Creates the ngtcp2 state for a client's first packet (`original_dcid`
  // when the client came back with our Retry token), or for a connection of
  // ours. Runs before the connection is shared.
  Result<void> init_server(const ngtcp2_pkt_hd& header, const std::optional<ngtcp2_cid>& original_dcid);
  Result<void> init_client();
  Result<void> attach_tls(const ngtcp2_cid& scid);
  // Client: sends the first flight (on the strand).
  void start_client();

  // From the endpoint's receive loop, on the strand (the endpoint's, which
  // its connections share): the datagram is read into ngtcp2 at once, out
  // of the receive buffer, as of `received` (when the socket gave it to us).
  void deliver(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
               ngtcp2_tstamp received);
  // The receive batch that delivered datagrams is over: answer them.
  void end_batch();
  // Set once, before the connection's first datagram (server side).
  void count_handshake(const asio::ip::address& from);
  // From the endpoint: the socket can take packets again.
  void on_writable();

  Strand& strand() { return strand_; }
  const std::vector<CidKey>& cids() const { return cids_; }

  // ---- operations, all on the strand ----
  void close(std::uint64_t code, const std::string& reason);

  template <class Handler>
  void accept_stream(Handler handler);
  template <class Handler>
  void open_stream(Handler handler);
  template <class Handler>
  void handshake(Handler handler);
  template <class Handler>
  void wait_closed(Handler handler);
  template <class Handler>
  void read(std::shared_ptr<StreamState> s, std::span<std::uint8_t> into, std::size_t at_least, Handler handler);
  // RecvStream::reset_watch and SendStream::stop_watch.
  template <class Handler>
  void wait_peer_end(std::shared_ptr<StreamState> s, PeerEnd which, Handler handler);
  template <class Handler>
  void write(std::shared_ptr<StreamState> s, ByteView data, Handler handler);
  template <class Handler>
  void finish(std::shared_ptr<StreamState> s, Handler handler);

  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void set_priority(const std::shared_ptr<StreamState>& s, int priority);
  void release_send(const std::shared_ptr<StreamState>& s);
  void release_recv(const std::shared_ptr<StreamState>& s);
  void release_credit(const std::shared_ptr<StreamState>& s, std::uint64_t n);

  // The io_context is going away: drop every waiting caller and let go.
  void abandon();

  // ---- read from any thread ----
  std::optional<Bytes> peer_certificate() const;
  std::string alpn() const;
  asio::ip::udp::endpoint remote_address() const;
  std::chrono::nanoseconds smoothed_rtt() const { return std::chrono::nanoseconds(rtt_.load()); }
  bool is_closed() const { return ended_.load(); }
  bool is_closed_here() const { return closed_here_.load(); }

  // ---- ngtcp2 and GnuTLS callbacks ----
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                          StreamState* s);
  int on_acked(StreamState* s, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t id, StreamState* s);
  int on_stream_reset(StreamState* s, std::uint64_t code);
  int on_extend_max_stream_data(StreamState* s);
  int on_extend_max_local_bidi();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_verify(ByteView cert_der);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  void handle_read_error(int rv);
  // Follows ngtcp2 to the path it now uses (the peer moved, or a move was
  // undone), so that the peer's address reads as where it is.
  void note_path();
  // The time for ngtcp2: never earlier than what it was last told.
  ngtcp2_tstamp tick(ngtcp2_tstamp ts);
  void write_packets();
  void schedule_write();
  bool flush(const std::uint8_t* data, std::size_t len, std::size_t segment, const asio::ip::udp::endpoint& to);
  StreamState* pick_stream();
  std::size_t unsent_vecs(const StreamState& s, ngtcp2_vec* vec, std::size_t max, std::uint64_t& total) const;
  void mark_sent(StreamState& s, ngtcp2_ssize len, bool fin);
  void schedule_stream(StreamState& s);
  void arm_timer();
  void on_timer();
  void update_rtt();
  // The path's round trip is measured and shorter than a millisecond.
  bool short_path() const;
  void run_deferred();
  // The application has taken a peer's stream from the incoming ones.
  void taken(StreamState& s);
  void end_handshake_count();
  void serve_open_waiters();
  void stream_shut(StreamState& s);
  // The peer stopped the send side (STOP_SENDING): ngtcp2 answered with a
  // reset of its own and keeps the code to itself.
  void stopped_by_peer(StreamState& s);
  void append(StreamState& s, ByteView data);

  void try_read(StreamState& s);
  // Completes the reads that got bytes in the batch just handled.
  void settle_reads();
  // `n` bytes of the stream were read: the peer may send as much again.
  void give_credit(StreamState& s, std::size_t n);
  // Gives connection-wide credit back (with a bounded receive window).
  void return_credit(std::uint64_t n);
  // Received bytes nobody will read: dropped, their credit given back.
  void discard_received(StreamState& s);
  // The room the peer's credit leaves on the stream for bytes not yet written.
  std::uint64_t stream_room(const StreamState& s) const;
  void pump_write(const std::shared_ptr<StreamState>& s);
  void wake_window_waiters();
  void release_window(StreamState& s);
  std::shared_ptr<StreamState> new_stream(std::int64_t id, bool local);
  BiStream make_bistream(const std::shared_ptr<StreamState>& s);

  // Ends the connection: CONNECTION_CLOSE sent (closing) or received (draining).
  void close_with(const ngtcp2_connection_close_error& ccerr, Error reason);
  void enter_draining(Error reason);
  void start_close_timer();
  // Forgets the connection: pending operations fail, the endpoint lets it go.
  void finish(Error reason);
  void fail_pending(const Error& reason);
  Error peer_close_error() const;
  Error handshake_failure(int rv) const;
  Error closed_error() const;
  Error stream_error(const StreamState& s, bool reading) const;

  std::shared_ptr<EndpointCore> endpoint_;
  Role role_;
  std::shared_ptr<const TlsContext> tls_;
  TransportSettings transport_;
  Strand strand_;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool timer_waiting_ = false;
  bool due_posted_ = false;  // a pass for an expiry already due is queued on the strand

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  asio::ip::udp::endpoint local_;
  // The peer's address: changed on the strand only, read elsewhere under info_mu_.
  asio::ip::udp::endpoint remote_;

  Phase phase_ = Phase::handshake;
  bool established_ = false;
  // Counted by the endpoint among the handshakes in progress until it ends.
  std::optional<asio::ip::address> counted_handshake_;
  std::optional<Error> close_reason_;
  std::optional<Error> verify_error_;
  std::optional<Error> alpn_error_;
  std::atomic<bool> ended_{false};
  // This side closed the connection (not the peer, nor the idle timeout).
  std::atomic<bool> closed_here_{false};
  std::atomic<std::int64_t> rtt_{0};
  bool measured_rtt_ = false;  // rtt_ holds a sample, not the initial estimate
  Bytes close_packet_;

  // Datagrams of the current receive batch were read; the batch's end answers them.
  bool in_batch_ = false;
  std::size_t closing_replies_ = 0;
  // Bytes from the peer's address and repeats of the close, in the closing period.
  std::size_t closing_received_ = 0, closing_sent_ = 0;
  ngtcp2_tstamp last_ts_ = 0;

  // Packets the socket refused for now (EAGAIN).
  struct Held {
    asio::ip::udp::endpoint to;
    Bytes data;
    std::size_t segment;
  };
  std::deque<Held> held_;
  bool write_scheduled_ = false;
  std::unique_ptr<std::uint8_t[]> txbuf_;
  std::size_t txbuf_size_ = 0;

  std::vector<CidKey> cids_;  // every connection ID registered with the endpoint

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<StreamState*> sendable_;
  std::uint64_t serve_counter_ = 0;
  std::uint64_t buffered_ = 0;  // bytes written and not acknowledged, all streams
  std::list<std::shared_ptr<StreamState>> window_waiters_;
  SparePieces spares_;  // send chunks and receive pieces, empty and ready for reuse
  bool data_blocked_ = false;  // the peer's connection-wide limit is reached

  std::deque<std::shared_ptr<StreamState>> incoming_;
  Pending<Result<BiStream>> accept_waiter_;
  std::deque<std::unique_ptr<Pending<Result<BiStream>>>> open_waiters_;
  std::vector<std::unique_ptr<Pending<Result<void>>>> handshake_waiters_;
  std::vector<std::unique_ptr<Pending<Error>>> closed_waiters_;

  // Stream operations that ngtcp2 must not see from inside its callbacks.
  struct Deferred {
    std::int64_t id;
    std::uint64_t code;
    bool read;  // shutdown of the read side, else of the write side
  };
  std::vector<Deferred> deferred_;
  // Streams whose peer extended their credit while a write waited for it.
  std::vector<std::int64_t> credited_;
  // Streams whose pending read got bytes in this batch: each completes once
  // the batch is handled, with all it got, or goes on waiting for more.
  std::vector<std::int64_t> filling_;

  mutable std::mutex info_mu_;
  std::optional<Bytes> peer_cert_;
  std::string alpn_;
};

// ---- the endpoint ----

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, asio::ip::udp::socket socket,
               std::optional<Endpoint::ServerConfig> server);
  ~EndpointCore();

  void start();
  // The io_context is going away: forget every connection and waiting caller.
  void abandon();
  asio::any_io_executor executor() const { return executor_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

  int send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  void when_writable(std::weak_ptr<ConnectionCore> conn);

  void add_cid(const CidKey& cid, const std::shared_ptr<ConnectionCore>& conn);
  void remove_cid(const CidKey& cid);
  // The connection has ended: forget its IDs and let it go.
  void connection_ended(ConnectionCore* conn);
  // The peer closed `conn`: it only waits out its draining period now.
  void connection_drained(ConnectionCore* conn);
  // A connection this endpoint accepted has finished its handshake, or ended
  // during it (called once, from the connection's strand).
  void handshake_over(const asio::ip::address& from);
  void generate_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;

  template <class Handler>
  void accept(Handler handler);
  template <class Handler>
  void wait_idle(Handler handler);
  void close(std::uint64_t code, std::string_view reason);
  std::size_t connection_count() const;
  Result<std::shared_ptr<ConnectionCore>> new_client(const asio::ip::udp::endpoint& remote,
                                                     std::shared_ptr<const TlsContext> tls,
                                                     const TransportSettings& transport);

  Strand& strand() { return strand_; }

 private:
  void wait_readable();
  void on_readable();
  void dispatch(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
                ngtcp2_tstamp received);
  void accept_new(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
                  ngtcp2_tstamp received);
  void deliver_to(const std::shared_ptr<ConnectionCore>& conn, const asio::ip::udp::endpoint& remote,
                  const std::uint8_t* data, std::size_t len, ngtcp2_tstamp received);
  void send_version_negotiation(const asio::ip::udp::endpoint& remote, const ngtcp2_version_cid& vc);
  void send_stateless_reset(const asio::ip::udp::endpoint& remote, const ngtcp2_version_cid& vc,
                            std::size_t len);
  void send_retry(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& header);
  void send_invalid_token(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& header);
  void check_idle();  // on the strand

  asio::any_io_executor executor_;
  Strand strand_;
  asio::ip::udp::socket socket_;
  asio::posix::stream_descriptor write_waiter_;
  asio::ip::udp::endpoint local_;
  std::optional<Endpoint::ServerConfig> server_;
  std::array<std::uint8_t, 32> reset_secret_;
  // Keys the Retry tokens of this endpoint: a token is good only here, and
  // only until the process ends.
  std::array<std::uint8_t, 32> retry_secret_;
  UdpReceiver receiver_;
  bool reading_ = true;
  // Connections that got datagrams in the current receive batch.
  std::vector<std::shared_ptr<ConnectionCore>> touched_;

  mutable std::mutex mu_;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionCore>, CidKeyHash> cids_;
  std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> conns_;
  // Those of conns_ whose peer has closed them.
  std::unordered_set<ConnectionCore*> drained_;
  // Accepted connections still in their handshake, by source address: an
  // Initial packet is cheap to forge, a connection is not.
  std::map<asio::ip::address, std::size_t> handshaking_;
  std::size_t handshaking_total_ = 0;
  bool closing_ = false;
  std::vector<std::weak_ptr<ConnectionCore>> writable_waiters_;
  bool write_waiting_ = false;

  // On the strand.
  std::deque<std::shared_ptr<ConnectionCore>> accept_queue_;
  Pending<Result<Connection>> accept_waiter_;
  std::vector<std::unique_ptr<Pending<bool>>> idle_waiters_;
};

// ---- operations that keep the caller's handler ----

template <class Handler>
void ConnectionCore::accept_stream(Handler handler) {
  using R = Result<BiStream>;
  if (accept_waiter_.active()) return complete_now<R>(std::move(handler), strand_, fail("another accept is pending"));
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    taken(*s);
    return complete_now<R>(std::move(handler), strand_, make_bistream(s));
  }
  if (phase_ >= Phase::closing) return complete_now<R>(std::move(handler), strand_, fail(closed_error()));
  accept_waiter_.set(std::move(handler), strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->accept_waiter_.complete(fail(Error("cancelled", ErrorKind::closed)));
  });
}

template <class Handler>
void ConnectionCore::open_stream(Handler handler) {
  if (phase_ >= Phase::closing) {
    return complete_now<Result<BiStream>>(std::move(handler), strand_, fail(closed_error()));
  }
  auto waiter = std::make_unique<Pending<Result<BiStream>>>();
  waiter->set(std::move(handler), strand_);
  open_waiters_.push_back(std::move(waiter));
  serve_open_waiters();
}

template <class Handler>
void ConnectionCore::handshake(Handler handler) {
  if (established_) return complete_now<Result<void>>(std::move(handler), strand_, Result<void>{});
  if (phase_ >= Phase::closing) return complete_now<Result<void>>(std::move(handler), strand_, fail(closed_error()));
  auto waiter = std::make_unique<Pending<Result<void>>>();
  waiter->set(std::move(handler), strand_);
  handshake_waiters_.push_back(std::move(waiter));
}

template <class Handler>
void ConnectionCore::wait_closed(Handler handler) {
  if (phase_ >= Phase::closing) return complete_now<Error>(std::move(handler), strand_, closed_error());
  auto waiter = std::make_unique<Pending<Error>>();
  // A caller that gives up waiting (a time limit) is let go; the others still
  // hear the close.
  waiter->set(std::move(handler), strand_, [weak = weak_from_this(), key = waiter.get()] {
    auto self = weak.lock();
    if (!self) return;
    auto& waiters = self->closed_waiters_;
    auto it = std::find_if(waiters.begin(), waiters.end(), [key](const auto& w) { return w.get() == key; });
    if (it == waiters.end()) return;
    auto given_up = std::move(*it);
    waiters.erase(it);
    given_up->complete(Error("cancelled", ErrorKind::closed));
  });
  closed_waiters_.push_back(std::move(waiter));
}

template <class Handler>
void ConnectionCore::read(std::shared_ptr<StreamState> s, std::span<std::uint8_t> into, std::size_t at_least,
                          Handler handler) {
  using R = Result<std::size_t>;
  if (s->read.active()) return complete_now<R>(std::move(handler), strand_, fail("another read is pending"));
  s->read_into = into;
  s->read_at_least = at_least;
  std::weak_ptr<StreamState> weak = s;
  s->read.set(std::move(handler), strand_, [weak] {
    auto state = weak.lock();
    if (!state || !state->read.active()) return;
    // The caller waits until this completes, so its buffer is still there:
    // what was copied into it goes back, for the next read.
    state->recv_credited += std::exchange(state->read_credited, 0);
    state->recv_buf.append(state->read_into.data(), std::exchange(state->read_filled, 0));
    state->read.complete(fail(Error("cancelled", ErrorKind::closed)));
  });
  try_read(*s);
}

template <class Handler>
void ConnectionCore::wait_peer_end(std::shared_ptr<StreamState> s, PeerEnd which, Handler handler) {
  using R = Result<std::uint64_t>;
  if (auto code = s->peer_end(which)) return complete_now<R>(std::move(handler), strand_, R(*code));
  if (phase_ >= Phase::closing) return complete_now<R>(std::move(handler), strand_, fail(closed_error()));
  auto& wait = s->peer_end_wait(which);
  if (wait.active()) {
    return complete_now<R>(std::move(handler), strand_,
                           fail(which == PeerEnd::reset ? "another wait for a reset is pending"
                                                        : "another wait for a stop is pending"));
  }
  std::weak_ptr<StreamState> weak = s;
  wait.set(std::move(handler), strand_, [weak, which] {
    if (auto state = weak.lock()) state->peer_end_wait(which).complete(fail(Error("cancelled", ErrorKind::closed)));
  });
}

template <class Handler>
void ConnectionCore::write(std::shared_ptr<StreamState> s, ByteView data, Handler handler) {
  using R = Result<void>;
  if (s->write.active()) return complete_now<R>(std::move(handler), strand_, fail("another write is pending"));
  if (!s->send_open() || phase_ >= Phase::closing) {
    return complete_now<R>(std::move(handler), strand_, fail(stream_error(*s, false)));
  }
  s->write.set(std::move(handler), strand_);
  s->write_rest = data;
  pump_write(s);
}

template <class Handler>
void ConnectionCore::finish(std::shared_ptr<StreamState> s, Handler handler) {
  using R = Result<void>;
  if (!s->send_open() || phase_ >= Phase::closing) {
    return complete_now<R>(std::move(handler), strand_, fail(stream_error(*s, false)));
  }
  s->fin_requested = true;
  schedule_stream(*s);
  schedule_write();
  complete_now<R>(std::move(handler), strand_, R{});
}

template <class Handler>
void EndpointCore::accept(Handler handler) {
  using R = Result<Connection>;
  if (!server_) return complete_now<R>(std::move(handler), strand_, fail("the endpoint does not accept connections"));
  if (accept_waiter_.active()) return complete_now<R>(std::move(handler), strand_, fail("another accept is pending"));
  if (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return complete_now<R>(std::move(handler), strand_, Connection(std::move(conn)));
  }
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
  }
  if (closing) return complete_now<R>(std::move(handler), strand_, fail(Error("the endpoint is closed", ErrorKind::closed)));
  accept_waiter_.set(std::move(handler), strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->accept_waiter_.complete(fail(Error("cancelled", ErrorKind::closed)));
  });
}

template <class Handler>
void EndpointCore::wait_idle(Handler handler) {
  auto waiter = std::make_unique<Pending<bool>>();
  waiter->set(std::move(handler), strand_);
  idle_waiters_.push_back(std::move(waiter));
  check_idle();
}

}  // namespace vemor::quic::detail
