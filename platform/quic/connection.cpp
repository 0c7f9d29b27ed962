// A connection's life on its strand: ngtcp2 set-up, the packets that arrive,
// the one writer that coalesces everything to send, the expiry timer, and the
// ways a connection ends.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "platform/crypto.h"
#include "platform/quic/core.h"
#include "platform/text.h"

namespace vemor::quic::detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// A path whose smoothed round trip is shorter than this (loopback, a wired
// LAN) sends at least kShortPathQuantum packets a pass. Each pass ends in a
// wait for an acknowledgement or the pacer's timer, which costs the thread a
// sleep and a wake-up; the congestion window, not this floor, bounds the
// burst.
constexpr std::int64_t kShortRtt = 1'000'000;  // ns
constexpr std::size_t kShortPathQuantum = 256;
constexpr ngtcp2_duration kTimerSlack = 50'000;  // ns
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }
StreamState* stream_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { crypto::random_fill({dest, len}); }

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return core_of(ud)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return core_of(ud)->on_remove_cid(cid); }
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return core_of(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return core_of(ud)->on_handshake_confirmed(); }
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return core_of(ud)->on_stream_open(id); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void* sud) {
  return core_of(ud)->on_recv_stream_data(flags, id, data, len, stream_of(sud));
}
int acked_cb(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud, void* sud) {
  return core_of(ud)->on_acked(stream_of(sud), offset, len);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) {
  return core_of(ud)->on_stream_close(id, stream_of(sud));
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud, void* sud) {
  return core_of(ud)->on_stream_reset(stream_of(sud), code);
}
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  return core_of(ud)->on_extend_max_stream_data(stream_of(sud));
}
int extend_max_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return core_of(ud)->on_extend_max_local_bidi();
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn(); }

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  return cb;
}

ngtcp2_duration ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_cc_algo cc_algo(Congestion c) {
  switch (c) {
    case Congestion::reno: return NGTCP2_CC_ALGO_RENO;
    case Congestion::cubic: return NGTCP2_CC_ALGO_CUBIC;
    case Congestion::bbr: return NGTCP2_CC_ALGO_BBR;
    case Congestion::bbr2: return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

void fill_settings(ngtcp2_settings& st, const TransportSettings& t) {
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ts();
  st.cc_algo = cc_algo(t.congestion);
  st.initial_rtt = ns(t.initial_rtt);
  st.max_tx_udp_payload_size = std::max(t.max_udp_payload, kMinUdpPayload);
  st.no_pmtud = t.path_mtu_discovery ? 0 : 1;
  // Fixed windows: credit goes back exactly as the application reads.
  st.max_window = 0;
  st.max_stream_window = 0;
  st.handshake_timeout = ns(t.handshake_timeout);
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = std::min(t.connection_receive_window, kMaxVarint);
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = ns(t.idle_timeout);
  p.max_udp_payload_size = std::max(t.max_udp_payload, kMinUdpPayload);
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

std::string alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? fmt::format("{} ({})", name, alert) : fmt::format("{}", alert);
}

}  // namespace

CidKey::CidKey(const std::uint8_t* bytes, std::size_t n)
    : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN))) {
  std::copy_n(bytes, len, data.begin());
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  crypto::random_fill({cid.data, kCidLength});
  return cid;
}

int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->user_data) return -1;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  auto* core = static_cast<ConnectionCore*>(ref->user_data);
  if (!certs || count == 0) return core->on_verify({});
  return core->on_verify(ByteView(certs[0].data, certs[0].size));
}

// ---- set-up ----

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Role role, std::shared_ptr<const TlsContext> tls,
                               const TransportSettings& transport, const asio::ip::udp::endpoint& remote)
    : endpoint_(std::move(endpoint)),
      role_(role),
      tls_(std::move(tls)),
      transport_(transport),
      // The endpoint's strand: its receive loop hands a connection its
      // datagrams without a hop to another thread.
      strand_(endpoint_->strand()),
      timer_(strand_),
      local_(endpoint_->local()),
      remote_(remote) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  ngtcp2_path_storage_init(&path_, local_.data(), local_.size(), remote_.data(), remote_.size(), nullptr);
  rtt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(transport_.initial_rtt).count();
}

ConnectionCore::~ConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Result<void> ConnectionCore::init_server(const ngtcp2_pkt_hd& header,
                                         const std::optional<ngtcp2_cid>& original_dcid) {
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  fill_settings(settings, transport_);
  last_ts_ = settings.initial_ts;
  ngtcp2_transport_params params;
  fill_params(params, transport_);
  if (original_dcid) {
    // The client tells from these two that the Retry it followed was ours.
    params.original_dcid = *original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    settings.token = header.token;
  } else {
    params.original_dcid = header.dcid;
  }
  params.stateless_reset_token_present = 1;
  endpoint_->generate_reset_token(params.stateless_reset_token, scid);
  auto callbacks = make_callbacks(false);
  if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path_.path, header.version, &callbacks, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return fail(ngtcp2_strerror(rv));
  }
  TRY(attach_tls(scid));
  // Until the client switches to our ID it keeps sending to its own choice.
  cids_.push_back(CidKey(header.dcid.data, header.dcid.datalen));
  return {};
}

Result<void> ConnectionCore::init_client() {
  ngtcp2_cid scid = random_cid(), dcid = random_cid();
  ngtcp2_settings settings;
  fill_settings(settings, transport_);
  last_ts_ = settings.initial_ts;
  ngtcp2_transport_params params;
  fill_params(params, transport_);
  auto callbacks = make_callbacks(true);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return fail(ngtcp2_strerror(rv));
  }
  return attach_tls(scid);
}

// What both roles do once ngtcp2 has the connection: the TLS session, the
// keep-alive and our first connection ID.
Result<void> ConnectionCore::attach_tls(const ngtcp2_cid& scid) {
  session_ = TRY(new_tls_session(*tls_->impl_, &conn_ref_));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (transport_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(transport_.keep_alive));
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

void ConnectionCore::start_client() { write_packets(); }

// ---- information for any thread ----

std::optional<Bytes> ConnectionCore::peer_certificate() const {
  std::lock_guard lock(info_mu_);
  return peer_cert_;
}

std::string ConnectionCore::alpn() const {
  std::lock_guard lock(info_mu_);
  return alpn_;
}

asio::ip::udp::endpoint ConnectionCore::remote_address() const {
  std::lock_guard lock(info_mu_);
  return remote_;
}

void ConnectionCore::note_path() {
  auto now = endpoint_of(ngtcp2_conn_get_path(conn_)->remote);
  if (now == remote_) return;
  std::lock_guard lock(info_mu_);
  remote_ = now;
}

void ConnectionCore::update_rtt() {
  if (!conn_) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  rtt_ = static_cast<std::int64_t>(stat.smoothed_rtt);
  measured_rtt_ = stat.first_rtt_sample_ts != UINT64_MAX;
}

bool ConnectionCore::short_path() const {
  return measured_rtt_ && rtt_.load(std::memory_order_relaxed) < kShortRtt;
}

// ---- callbacks ----

int ConnectionCore::on_verify(ByteView cert_der) {
  if (cert_der.empty()) {
    verify_error_ = Error("the peer presented no certificate");
    return -1;
  }
  const auto& verifier = tls_->impl_->verifier;
  if (!verifier) return 0;
  if (auto judged = verifier(cert_der); !judged) {
    verify_error_ = std::move(judged.error());
    return -1;
  }
  return 0;
}

int ConnectionCore::on_handshake_completed() {
  gnutls_datum_t proto{};
  std::string chosen;
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    chosen.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  const auto& offered = tls_->impl_->alpn;
  if (!offered.empty() && std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    alpn_error_ = Error("no application protocol in common with the peer");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::optional<Bytes> cert;
  unsigned count = 0;
  if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count); certs && count > 0) {
    cert = Bytes(certs[0].data, certs[0].data + certs[0].size);
  }
  {
    std::lock_guard lock(info_mu_);
    alpn_ = std::move(chosen);
    peer_cert_ = std::move(cert);
  }
  // A server knows its verdict now; a client is admitted only once the server
  // confirms, because the server judges our certificate after we finish.
  if (role_ == Role::server) on_handshake_confirmed();
  return 0;
}

int ConnectionCore::on_handshake_confirmed() {
  if (phase_ != Phase::handshake) return 0;
  phase_ = Phase::established;
  established_ = true;
  end_handshake_count();
  for (auto& waiter : handshake_waiters_) waiter->complete({});
  handshake_waiters_.clear();
  return 0;
}

int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  crypto::random_fill({cid->data, len});
  endpoint_->generate_reset_token(token, *cid);
  CidKey key(cid->data, cid->datalen);
  endpoint_->add_cid(key, shared_from_this());
  cids_.push_back(key);
  return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
  CidKey key(cid->data, cid->datalen);
  endpoint_->remove_cid(key);
  std::erase(cids_, key);
  return 0;
}

// ---- packets in ----

void ConnectionCore::count_handshake(const asio::ip::address& from) { counted_handshake_ = from; }

void ConnectionCore::end_handshake_count() {
  if (!counted_handshake_) return;
  endpoint_->handshake_over(*counted_handshake_);
  counted_handshake_.reset();
}

ngtcp2_tstamp ConnectionCore::tick(ngtcp2_tstamp ts) {
  last_ts_ = std::max(last_ts_, ts);
  return last_ts_;
}

void ConnectionCore::deliver(const asio::ip::udp::endpoint& remote, const std::uint8_t* data, std::size_t len,
                             ngtcp2_tstamp received) {
  if (len > kMaxDatagram) return;
  in_batch_ = true;
  if (phase_ == Phase::closed || phase_ == Phase::draining) return;
  if (phase_ == Phase::closing) {
    // Before the handshake is done the client's address is unproven (it may
    // be forged): what we repeat to it stays within three times what came
    // from it, as ngtcp2 keeps the packets before the close.
    const bool unproven = role_ == Role::server && !ngtcp2_conn_get_handshake_completed(conn_);
    if (unproven && remote == remote_) closing_received_ += len;
    // A peer that missed our CONNECTION_CLOSE hears it again, once per batch.
    if (close_packet_.empty() || closing_replies_ > 0) return;
    if (unproven && closing_sent_ + close_packet_.size() > 3 * closing_received_) return;
    ++closing_replies_;
    closing_sent_ += close_packet_.size();
    endpoint_->send(remote_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    return;
  }
  ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                   {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // The time the datagram came off the socket, not the time we got to it:
  // round-trip samples then leave out our own queueing.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, tick(received));
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  note_path();
}

void ConnectionCore::end_batch() {
  if (!in_batch_) return;
  in_batch_ = false;
  closing_replies_ = 0;
  settle_reads();
  if (phase_ == Phase::handshake || phase_ == Phase::established) {
    run_deferred();
    write_packets();
  }
}

void ConnectionCore::handle_read_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(peer_close_error());
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(Error("the connection was dropped", ErrorKind::closed));
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
      close_with(ccerr, handshake_failure(rv));
      return;
    default:
      if (alpn_error_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
        close_with(ccerr, *alpn_error_);
        return;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_with(ccerr, phase_ == Phase::handshake
                            ? handshake_failure(rv)
                            : Error(fmt::format("QUIC protocol error: {}", ngtcp2_strerror(rv)), ErrorKind::closed));
      return;
  }
}

Error ConnectionCore::handshake_failure(int rv) const {
  if (verify_error_) return *verify_error_;
  if (std::uint8_t alert = conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0; alert != 0) {
    return Error(fmt::format("the TLS handshake failed: {}", alert_name(alert)));
  }
  return Error(fmt::format("the handshake failed: {}", ngtcp2_strerror(rv)));
}

Error ConnectionCore::peer_close_error() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // The peer's own text, shown in logs: nothing of it may drive a terminal.
  std::string reason = text::printable(std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return Error(reason.empty() ? fmt::format("the peer closed the connection (code {})", ccerr.error_code)
                                  : fmt::format("the peer closed the connection (code {}): {}", ccerr.error_code,
                                                reason),
                   ErrorKind::closed);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        return Error(fmt::format("the peer refused the TLS handshake: {}",
                                 alert_name(static_cast<std::uint8_t>(ccerr.error_code & 0xff))),
                     ErrorKind::closed);
      }
      if (ccerr.error_code == NGTCP2_NO_ERROR && reason.empty()) {
        return Error("the peer closed the connection", ErrorKind::closed);
      }
      return Error(fmt::format("the peer closed the connection with transport error 0x{:x}{}{}", ccerr.error_code,
                               reason.empty() ? "" : ": ", reason),
                   ErrorKind::closed);
    default:
      return Error("the peer reset the connection", ErrorKind::closed);
  }
}

// ---- packets out ----

void ConnectionCore::schedule_write() {
  if (write_scheduled_ || phase_ >= Phase::closing) return;
  write_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->write_packets(); });
}

bool ConnectionCore::flush(const std::uint8_t* data, std::size_t len, std::size_t segment,
                           const asio::ip::udp::endpoint& to) {
  int err = endpoint_->send(to, data, len, segment);
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    held_.push_back({to, Bytes(data, data + len), segment});
    endpoint_->when_writable(weak_from_this());
    return false;
  }
  // Any other failure loses the packets, as a network could; QUIC recovers.
  return true;
}

void ConnectionCore::on_writable() {
  asio::post(strand_, [self = shared_from_this()] {
    while (!self->held_.empty()) {
      auto& held = self->held_.front();
      int err = self->endpoint_->send(held.to, held.data.data(), held.data.size(), held.segment);
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        self->endpoint_->when_writable(self->weak_from_this());
        return;
      }
      self->held_.pop_front();
    }
    self->write_packets();
  });
}

void ConnectionCore::write_packets() {
  write_scheduled_ = false;
  if (!conn_ || phase_ >= Phase::closing || !held_.empty()) return;
  const ngtcp2_tstamp ts = tick(now_ts());
  const std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The congestion controller's pacing: at most one send quantum per pass;
  // the timer brings the next pass.
  std::size_t quantum = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_pkt);
  if (phase_ == Phase::handshake) {
    // The handshake's flights are a few packets, bounded by the congestion
    // window and, before the client's address is proven, by three times what
    // it sent: a controller that starts from a low rate (BBR: the initial
    // window over the initial RTT estimate) would otherwise hand them out one
    // packet per pass, each waiting for the peer's next acknowledgement.
    quantum = std::max(quantum, kMaxBatch);
  } else if (short_path()) {
    // Where a round trip takes less than a millisecond, one quantum (about a
    // millisecond's worth at the pacing rate) is a dozen packets, and a pass
    // per dozen packets costs more than the bytes: the window, not the
    // quantum, bounds what goes out. Longer paths keep the controller's
    // spacing, which saves shallow queues on the way from bursts.
    quantum = std::max(quantum, kShortPathQuantum);
  }
  if (txbuf_size_ < max_pkt * kMaxBatch) {
    // Not zero-filled: ngtcp2 writes every byte that is sent.
    txbuf_size_ = max_pkt * kMaxBatch;
    txbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(txbuf_size_);
  }
  std::uint8_t* buf = txbuf_.get();

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t off = 0, count = 0, segment = 0, packets = 0;
  asio::ip::udp::endpoint to;
  bool held = false;

  while (packets < quantum) {
    StreamState* s = pick_stream();
    std::array<ngtcp2_vec, 8> vec;
    std::size_t vcnt = 0;
    std::uint64_t vlen = 0;
    bool fin = false;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      vcnt = unsent_vecs(*s, vec.data(), vec.size(), vlen);
      fin = s->fin_requested && !s->fin_sent && s->sent + vlen == s->written;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + off, max_pkt, &ndatalen, flags, sid,
                                               vec.data(), vcnt, ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          mark_sent(*s, ndatalen, fin && static_cast<std::uint64_t>(ndatalen) == vlen);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
            data_blocked_ = true;
          } else {
            s->blocked = true;
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          stream_shut(*s);
          continue;
        default: {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
          close_with(ccerr, Error(fmt::format("QUIC: {}", ngtcp2_strerror(static_cast<int>(n))), ErrorKind::closed));
          return;
        }
      }
    }
    if (s && ndatalen >= 0) mark_sent(*s, ndatalen, fin && static_cast<std::uint64_t>(ndatalen) == vlen);
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    auto dest = endpoint_of(ps.path.remote);
    if (count > 0 && (dest != to || size > segment)) {
      // This packet cannot join the batch (segments share a size and a destination).
      if (!flush(buf, off, segment, to)) {
        held_.push_back({dest, Bytes(buf + off, buf + off + size), size});
        held = true;
        break;
      }
      std::memmove(buf, buf + off, size);
      off = 0;
      count = 0;
    }
    if (count == 0) {
      to = dest;
      segment = size;
    }
    off += size;
    ++count;
    ++packets;
    if (count == kMaxBatch || size < segment) {
      if (!flush(buf, off, segment, to)) {
        held = true;
        break;
      }
      off = 0;
      count = 0;
    }
  }
  if (count > 0 && !held) flush(buf, off, segment, to);
  // The handshake's flights are a few packets; pacing them at the rate the
  // initial window and the initial RTT estimate give would hold the next
  // flight back for tens of milliseconds after the first 1,200 bytes.
  if (phase_ != Phase::handshake) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_rtt();
  arm_timer();
}

// ---- the timer ----

void ConnectionCore::arm_timer() {
  if (!conn_ || phase_ >= Phase::closing) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;  // a wait already armed fires early and finds nothing
  // A wait armed for a moment at most kTimerSlack later is kept: each re-arm
  // costs a system call, and the deadlines that move by so little are the
  // pacer's, where a pass that late only spaces two bursts a little further.
  if (timer_waiting_ && timer_at_ <= expiry + kTimerSlack) return;
  if (expiry <= now_ts()) {
    // Already due: mostly the pacer's next send moment, passed while this
    // pass ran. Another pass through the strand does what a timer firing at
    // once would, without the two system calls that set and reset the
    // runtime's timer for it; an armed later wait stays armed.
    if (!due_posted_) {
      due_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->due_posted_ = false;
        if (self->phase_ < Phase::closing) self->on_timer();
      });
    }
    return;
  }
  timer_at_ = expiry;
  timer_waiting_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), expiry](std::error_code ec) {
    if (ec || self->timer_at_ != expiry) return;  // re-armed for another time
    self->timer_waiting_ = false;
    self->on_timer();
  }));
}

void ConnectionCore::on_timer() {
  if (phase_ == Phase::closing || phase_ == Phase::draining) {
    finish(close_reason_.value_or(Error("the connection was closed", ErrorKind::closed)));
    return;
  }
  if (!conn_ || phase_ == Phase::closed) return;
  const ngtcp2_tstamp now = tick(now_ts());
  if (now >= ngtcp2_conn_get_expiry(conn_)) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(Error("the peer went silent: the idle timeout passed", ErrorKind::timed_out));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(Error("the handshake timed out", ErrorKind::timed_out));
      return;
    }
    if (rv != 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_with(ccerr, Error(fmt::format("QUIC: {}", ngtcp2_strerror(rv)), ErrorKind::closed));
      return;
    }
    note_path();
  }
  write_packets();
}

void ConnectionCore::start_close_timer() {
  // Three probe timeouts, so that the last packets of the peer meet a
  // connection that still knows them.
  auto wait = std::chrono::nanoseconds(conn_ ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
  timer_at_ = 0;
  timer_waiting_ = true;
  timer_.expires_after(wait);
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->timer_at_ != 0) return;
    self->timer_waiting_ = false;
    self->on_timer();
  }));
}

// ---- the end ----

void ConnectionCore::close(std::uint64_t code, const std::string& reason) {
  if (phase_ >= Phase::closing) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(ccerr, Error(reason.empty() ? fmt::format("the connection was closed (code {})", code)
                                         : fmt::format("the connection was closed (code {}): {}", code, reason),
                          ErrorKind::closed));
}

void ConnectionCore::close_with(const ngtcp2_connection_close_error& ccerr, Error reason) {
  if (phase_ >= Phase::closing) return;
  close_reason_ = reason;
  phase_ = Phase::closing;
  // Before fail_pending: a reader it wakes with the bytes that arrived can
  // already tell who ended the connection.
  closed_here_ = true;
  ended_ = true;
  fail_pending(reason);
  if (!conn_) {
    finish(std::move(reason));
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(std::max(transport_.max_udp_payload, kMinUdpPayload));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, tick(now_ts()));
  if (n <= 0) {
    // Nothing can be said to the peer (no keys yet): forget it at once.
    close_packet_.clear();
    finish(std::move(reason));
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  endpoint_->send(endpoint_of(ps.path.remote), close_packet_.data(), close_packet_.size(), close_packet_.size());
  start_close_timer();
}

void ConnectionCore::enter_draining(Error reason) {
  if (phase_ >= Phase::closing) return;
  close_reason_ = reason;
  phase_ = Phase::draining;
  ended_ = true;
  fail_pending(reason);
  start_close_timer();
  endpoint_->connection_drained(this);
}

void ConnectionCore::finish(Error reason) {
  if (phase_ == Phase::closed) return;
  auto self = shared_from_this();  // the endpoint lets go of us below
  if (!close_reason_) close_reason_ = std::move(reason);
  phase_ = Phase::closed;
  ended_ = true;
  end_handshake_count();
  fail_pending(*close_reason_);
  timer_at_ = 1;  // no armed wait fires any more
  timer_.cancel();
  if (conn_) {
    update_rtt();
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  // ngtcp2 pointed into the send buffers; now nothing does.
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->chunks.clear();
  }
  streams_.clear();
  sendable_.clear();
  window_waiters_.clear();
  held_.clear();
  endpoint_->connection_ended(this);
}

void ConnectionCore::fail_pending(const Error& reason) {
  for (auto& waiter : handshake_waiters_) waiter->complete(fail(reason));
  handshake_waiters_.clear();
  accept_waiter_.complete(fail(reason));
  for (auto& waiter : open_waiters_) waiter->complete(fail(reason));
  open_waiters_.clear();
  incoming_.clear();
  for (auto& [id, s] : streams_) {
    // Bytes that arrived stay readable; a reader waiting for more learns the end.
    try_read(*s);
    if (s->write.active()) s->write.complete(fail(reason));
    s->reset_wait.complete(fail(reason));
    s->stop_wait.complete(fail(reason));
  }
  for (auto& waiter : closed_waiters_) waiter->complete(reason);
  closed_waiters_.clear();
}

Error ConnectionCore::closed_error() const {
  return close_reason_.value_or(Error("the connection was closed", ErrorKind::closed));
}

}  // namespace vemor::quic::detail
