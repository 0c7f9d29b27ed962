// The endpoint: one UDP socket, the table from connection IDs to
// connections, new connections from clients' first packets, version
// negotiation and stateless resets for packets that belong to nobody.
#include <unistd.h>

#include <algorithm>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "platform/crypto.h"
#include "platform/quic/core.h"

namespace vemor::quic::detail {

namespace {

// Handshakes in progress at once, in all and from one address.
constexpr std::size_t kMaxHandshakes = 256;
constexpr std::size_t kMaxHandshakesPerAddress = 32;
// Receive batches handled in one turn before other work gets the thread.
constexpr int kReadRounds = 8;
// How long a client may take to come back with its Retry token.
constexpr ngtcp2_duration kRetryTokenLife = 10ull * NGTCP2_SECONDS;

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, asio::ip::udp::socket socket,
                           std::optional<Endpoint::ServerConfig> server)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      socket_(std::move(socket)),
      write_waiter_(strand_),
      local_(socket_.local_endpoint()),
      server_(std::move(server)),
      reset_secret_(crypto::random_array<32>()),
      retry_secret_(crypto::random_array<32>()) {
  // Waiting for room in the socket's send buffer happens on a second
  // descriptor, so that it never races the receive loop's wait.
  if (int fd = ::dup(socket_.native_handle()); fd >= 0) {
    std::error_code ec;
    write_waiter_.assign(fd, ec);
    if (ec) ::close(fd);
  }
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
  asio::post(strand_, [self = shared_from_this()] { self->wait_readable(); });
}

int EndpointCore::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                       std::size_t segment) {
  return udp_send(socket_.native_handle(), to, data, len, segment);
}

void EndpointCore::when_writable(std::weak_ptr<ConnectionCore> conn) {
  {
    std::lock_guard lock(mu_);
    writable_waiters_.push_back(std::move(conn));
    if (write_waiting_) return;
    write_waiting_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    auto wake = [self](std::error_code) {
      std::vector<std::weak_ptr<ConnectionCore>> waiters;
      {
        std::lock_guard lock(self->mu_);
        waiters.swap(self->writable_waiters_);
        self->write_waiting_ = false;
      }
      for (auto& weak : waiters) {
        if (auto conn = weak.lock()) conn->on_writable();
      }
    };
    if (!self->write_waiter_.is_open()) {
      // Without a second descriptor, try again a moment later.
      auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(1));
      timer->async_wait([timer, wake](std::error_code ec) { wake(ec); });
      return;
    }
    self->write_waiter_.async_wait(asio::posix::stream_descriptor::wait_write,
                                   asio::bind_executor(self->strand_, wake));
  });
}

// ---- the connection-ID table ----

void EndpointCore::add_cid(const CidKey& cid, const std::shared_ptr<ConnectionCore>& conn) {
  std::lock_guard lock(mu_);
  cids_[cid] = conn;
}

void EndpointCore::remove_cid(const CidKey& cid) {
  std::lock_guard lock(mu_);
  cids_.erase(cid);
}

void EndpointCore::connection_ended(ConnectionCore* conn) {
  {
    std::lock_guard lock(mu_);
    for (const auto& cid : conn->cids()) {
      if (auto it = cids_.find(cid); it != cids_.end() && it->second.get() == conn) cids_.erase(it);
    }
    conns_.erase(conn);
    drained_.erase(conn);
  }
  asio::post(strand_, [self = shared_from_this()] { self->check_idle(); });
}

void EndpointCore::connection_drained(ConnectionCore* conn) {
  {
    std::lock_guard lock(mu_);
    if (!conns_.contains(conn)) return;
    drained_.insert(conn);
  }
  asio::post(strand_, [self = shared_from_this()] { self->check_idle(); });
}

void EndpointCore::generate_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

std::size_t EndpointCore::connection_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// ---- receiving ----

void EndpointCore::wait_readable() {
  if (!reading_) return;
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                       if (ec || !self->reading_) return;
                       self->on_readable();
                     }));
}

void EndpointCore::on_readable() {
  const int fd = socket_.native_handle();
  for (int round = 0; round < kReadRounds; ++round) {
    ngtcp2_tstamp received = 0;
    int n = receiver_.receive(fd, [this, &received](const asio::ip::udp::endpoint& remote, const std::uint8_t* data,
                                                    std::size_t len) {
      if (received == 0) received = now_ts();
      dispatch(remote, data, len, received);
    });
    // Each connection answers once per batch, after all it got in it.
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& conn : touched) conn->end_batch();
    touched.clear();
    if (touched_.empty()) touched_ = std::move(touched);
    // Errors of a UDP socket (an ICMP report of an earlier send) concern no
    // one datagram: read on.
    if (n == 0) break;
  }
  wait_readable();
}

void EndpointCore::deliver_to(const std::shared_ptr<ConnectionCore>& conn, const asio::ip::udp::endpoint& remote,
                              const std::uint8_t* data, std::size_t len, ngtcp2_tstamp received) {
  if (std::find(touched_.begin(), touched_.end(), conn) == touched_.end()) touched_.push_back(conn);
  conn->deliver(remote, data, len, received);
}

void EndpointCore::dispatch(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
                            ngtcp2_tstamp received) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first one earns an answer, so
    // that the answer cannot amplify a forged source's traffic.
    if (server_ && len >= kMinUdpPayload) send_version_negotiation(remote, vc);
    return;
  }
  if (rv != 0 || vc.dcidlen == 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  const CidKey key(vc.dcid, vc.dcidlen);
  std::shared_ptr<ConnectionCore> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = cids_.find(key); it != cids_.end()) {
      conn = it->second;
    }
  }
  if (conn) {
    deliver_to(conn, remote, data, len, received);
    return;
  }
  if (vc.version == 0) {
    // A short-header packet for a connection we do not know (forgotten, or
    // from before a restart): a stateless reset tells the peer at once.
    if (server_) send_stateless_reset(remote, vc, len);
    return;
  }
  if (server_) accept_new(remote, data, len, received);
}

void EndpointCore::accept_new(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
                              ngtcp2_tstamp received) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
  }
  ngtcp2_pkt_hd header{};
  // Only a client's first Initial packet (at least 1,200 bytes) starts a
  // connection, and only one the connection reads: a connection whose first
  // datagram it refused would never arm its timer, and never end.
  if (len > kMaxDatagram || ngtcp2_accept(&header, data, len) != 0) return;
  // A client back with our Retry token has shown that it receives at its
  // address; the token names the connection ID it first chose.
  std::optional<ngtcp2_cid> original_dcid;
  if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len, retry_secret_.data(),
                                         retry_secret_.size(), header.version, remote.data(),
                                         static_cast<ngtcp2_socklen>(remote.size()), &header.dcid, kRetryTokenLife,
                                         now_ts()) != 0) {
      send_invalid_token(remote, header);
      return;
    }
    original_dcid = original;
  }
  bool retry = false;
  {
    std::lock_guard lock(mu_);
    auto& from_there = handshaking_[remote.address()];
    if (!original_dcid && handshaking_total_ >= server_->transport.validate_addresses_above) {
      // Busy: a handshake's place goes only to a client that can show it
      // receives at its address. A flood from forged addresses never comes back.
      retry = true;
    } else if (handshaking_total_ >= kMaxHandshakes || from_there >= kMaxHandshakesPerAddress) {
      if (from_there == 0) handshaking_.erase(remote.address());
      return;  // the client tries again; a flood only loses its own packets
    } else {
      ++from_there;
      ++handshaking_total_;
    }
    if (retry && from_there == 0) handshaking_.erase(remote.address());
  }
  if (retry) {
    send_retry(remote, header);
    return;
  }
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), ConnectionCore::Role::server, server_->tls,
                                               server_->transport, remote);
  conn->count_handshake(remote.address());
  if (!conn->init_server(header, original_dcid)) {
    handshake_over(remote.address());
    return;
  }
  Registry::of(executor_).add(conn);
  {
    std::lock_guard lock(mu_);
    conns_[conn.get()] = conn;
    for (const auto& cid : conn->cids()) cids_[cid] = conn;
  }
  deliver_to(conn, remote, data, len, received);
  if (accept_waiter_.active()) {
    accept_waiter_.complete(Connection(conn));
  } else {
    accept_queue_.push_back(std::move(conn));
  }
}

void EndpointCore::send_retry(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& header) {
  ngtcp2_cid scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), header.version, remote.data(),
      static_cast<ngtcp2_socklen>(remote.size()), &scid, &header.dcid, now_ts());
  if (token_len < 0) return;
  // Far smaller than the Initial that provoked it: no amplification.
  std::array<std::uint8_t, 256> buf;
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), header.version, &header.scid, &scid,
                                             &header.dcid, token.data(), static_cast<std::size_t>(token_len));
  if (n > 0) send(remote, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::send_invalid_token(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& header) {
  // A token of another endpoint (or process), or one that has run out: the
  // client learns at once instead of repeating itself until it gives up.
  std::array<std::uint8_t, 256> buf;
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), header.version, &header.scid,
                                                        &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send(remote, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::handshake_over(const asio::ip::address& from) {
  std::lock_guard lock(mu_);
  auto it = handshaking_.find(from);
  if (it == handshaking_.end()) return;
  --handshaking_total_;
  if (--it->second == 0) handshaking_.erase(it);
}

void EndpointCore::send_version_negotiation(const asio::ip::udp::endpoint& remote, const ngtcp2_version_cid& vc) {
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // Other versions may use connection IDs of up to 255 bytes, which the
  // answer echoes: room for the header, both IDs at their longest and our list.
  std::array<std::uint8_t, 7 + 2 * 255 + sizeof(versions)> buf;
  std::uint8_t unused = crypto::random_array<1>()[0];
  // The answer swaps the client's connection IDs.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, std::size(versions));
  if (n > 0) send(remote, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::send_stateless_reset(const asio::ip::udp::endpoint& remote, const ngtcp2_version_cid& vc,
                                        std::size_t len) {
  // A reset is smaller than the packet that provoked it, so that two
  // endpoints can never keep resetting each other.
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (vc.dcidlen != kCidLength || len <= kMinReset) return;
  std::size_t size = std::min<std::size_t>(len - 1, 43);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  generate_reset_token(token.data(), cid);
  std::array<std::uint8_t, 64> random;
  crypto::random_fill(random);
  std::array<std::uint8_t, 64> buf;
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), random.data(),
                                                    size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) send(remote, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// ---- connecting out, closing ----

Result<std::shared_ptr<ConnectionCore>> EndpointCore::new_client(const asio::ip::udp::endpoint& remote,
                                                                 std::shared_ptr<const TlsContext> tls,
                                                                 const TransportSettings& transport) {
  if (!tls || tls->role() != TlsContext::Role::client) return fail("a client TLS configuration is needed");
  {
    std::lock_guard lock(mu_);
    if (closing_) return fail(Error("the endpoint is closed", ErrorKind::closed));
  }
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), ConnectionCore::Role::client, std::move(tls),
                                               transport, remote);
  TRY(conn->init_client());
  Registry::of(executor_).add(conn);
  std::lock_guard lock(mu_);
  if (closing_) return fail(Error("the endpoint is closed", ErrorKind::closed));
  conns_[conn.get()] = conn;
  for (const auto& cid : conn->cids()) cids_[cid] = conn;
  return conn;
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [ptr, conn] : conns_) conns.push_back(conn);
  }
  for (auto& conn : conns) {
    asio::post(conn->strand(), [conn, code, reason = std::string(reason)] { conn->close(code, reason); });
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->accept_waiter_.complete(fail(Error("the endpoint is closed", ErrorKind::closed)));
    self->accept_queue_.clear();
    self->check_idle();
  });
}

void EndpointCore::check_idle() {
  bool idle, empty, closing;
  {
    std::lock_guard lock(mu_);
    empty = conns_.empty();
    // A connection its peer has closed is over for whoever waits for the
    // endpoint to be idle: its draining period only absorbs stray packets,
    // three probe timeouts that a loaded machine can stretch to seconds.
    idle = conns_.size() == drained_.size();
    closing = closing_;
  }
  if (!idle) return;
  for (auto& waiter : idle_waiters_) waiter->complete(true);
  idle_waiters_.clear();
  if (empty && closing && reading_) {
    // Nothing is left to receive for: the receive loop lets the endpoint go.
    reading_ = false;
    std::error_code ec;
    socket_.cancel(ec);
    write_waiter_.cancel(ec);
  }
}

}  // namespace vemor::quic::detail
