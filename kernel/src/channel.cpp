#include "kernel/src/channel.h"

#include <algorithm>
#include <mutex>

#include "platform/crypto.h"
#include "platform/datagrams.h"
#include "platform/text.h"

namespace vemor::channel {

// ---- Paired ----

Paired PairedState::snapshot() const {
  std::shared_lock lock(lock_);
  return paired_;
}

std::shared_ptr<PairedState> new_paired_state(std::vector<std::string> fingerprints) {
  return std::make_shared<PairedState>(Paired{std::move(fingerprints), false});
}

void set_pairing_open(PairedState& state, bool open) {
  std::unique_lock lock(state.lock_);
  state.paired_.pairing_open = open;
}

void add_paired_device(PairedState& state, std::string fingerprint) {
  std::unique_lock lock(state.lock_);
  auto& devices = state.paired_.devices;
  if (std::find(devices.begin(), devices.end(), fingerprint) == devices.end()) devices.push_back(std::move(fingerprint));
}

bool remove_paired_device(PairedState& state, std::string_view fingerprint) {
  std::unique_lock lock(state.lock_);
  return std::erase(state.paired_.devices, fingerprint) > 0;
}

std::string describe(const Paired& paired) {
  std::string devices;
  for (const auto& d : paired.devices) devices += fmt::format("{}\"{}\"", devices.empty() ? "" : ", ", d);
  return fmt::format("Paired {{ devices: [{}], pairing_open: {} }}", devices, paired.pairing_open);
}

// ---- PinnedClients ----

Result<void> PinnedClients::check(ByteView cert_der) const {
  // Only the fingerprint counts: no issuer, dates, names or extensions. The
  // handshake's signature proves the Client holds the certificate's key.
  const std::string fingerprint = identity::fingerprint_hex(cert_der);
  std::shared_lock lock(pairings_->lock_);
  const Paired& paired = pairings_->paired_;
  if (paired.pairing_open) return {};
  if (std::find(paired.devices.begin(), paired.devices.end(), fingerprint) != paired.devices.end()) return {};
  return fail("certifikát Klienta není mezi spárovanými");
}

std::string PinnedClients::describe() const {
  return fmt::format("PinnedClients {{ pairings: {} }}", channel::describe(pairings_->snapshot()));
}

Result<std::shared_ptr<quic::TlsContext>> server_tls_config(const identity::ServerIdentity& identity,
                                                            std::shared_ptr<PairedState> paired) {
  auto tls = TRY(quic::TlsContext::create(quic::TlsContext::Role::server).context("verze TLS"));
  TRY(tls->set_certificate(identity.cert, identity.key).context("certifikát Serveru"));
  tls->set_verifier([pinned = PinnedClients(std::move(paired))](ByteView cert) { return pinned.check(cert); });
  tls->set_alpn({std::string(kAlpn)});
  TRY(tls->check_quic().context("QUIC nad TLS"));
  return tls;
}

// ---- the endpoint ----

Result<void> SocketWithOwnSend::send_to(const asio::ip::udp::endpoint& to, ByteView datagram) const {
  return inner_.send_datagram(to, datagram);
}

std::string SocketWithOwnSend::describe() const {
  return fmt::format("SocketWithOwnSend {{ inner: UdpSocket {} }}", datagrams::endpoint_text(inner_.local_addr()));
}

Result<OpenedEndpoint> open_endpoint(asio::any_io_executor executor, const asio::ip::udp::endpoint& listen,
                                     const identity::ServerIdentity& identity, std::shared_ptr<PairedState> paired,
                                     const quic::TransportSettings& transport) {
  auto tls = TRY(server_tls_config(identity, std::move(paired)));
  auto endpoint = TRY(quic::Endpoint::open(std::move(executor), listen, quic::Endpoint::ServerConfig{tls, transport})
                          .context(fmt::format("naslouchání na {}", datagrams::endpoint_text(listen))));
  return OpenedEndpoint{endpoint, std::make_shared<SocketWithOwnSend>(endpoint)};
}

Result<asio::ip::udp::endpoint> local_addr(const quic::Endpoint& endpoint) { return endpoint.local_addr(); }

std::optional<std::string> peer_fingerprint(const quic::Connection& connection) {
  auto cert = connection.peer_certificate();
  if (!cert || cert->empty()) return std::nullopt;
  return identity::fingerprint_hex(*cert);
}

// ---- streams ----

void configure_send(const std::shared_ptr<pacer::Pacer>& pacer, stream::PacedSend& send, stream::StreamKind kind) {
  const bool off = pacer::background_pacing_off();  // the first call reads the switch
  send.sink->set_priority(stream::send_priority(kind));
  if (kind == stream::StreamKind::Documents && !off) send.pacer = pacer;
}

}  // namespace vemor::channel
