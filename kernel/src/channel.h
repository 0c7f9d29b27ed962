// The Server's side of the Client connection: the TLS configuration of its
// QUIC endpoint, the paired devices whose certificates it admits, the
// endpoint itself, and the send side of each stream by its kind.
//
// Neither side uses a certificate authority: the Client pins the Server's
// certificate fingerprint, and the Server admits a Client certificate whose
// SHA-256 fingerprint belongs to a paired device, or any certificate while
// pairing is open.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "kernel/src/identity.h"
#include "kernel/src/pacer.h"
#include "kernel/src/relay.h"
#include "kernel/src/stream.h"
#include "platform/quic/quic.h"

namespace vemor::channel {

inline constexpr std::string_view kAlpn = "vm/1";

struct Paired {
  std::vector<std::string> devices;  // fingerprints, 64 lowercase hex characters
  bool pairing_open = false;         // while true any Client certificate is admitted
};

// `Paired` behind its read-write lock, shared by the endpoint's certificate
// check and the session.
class PairedState {
 public:
  explicit PairedState(Paired paired) : paired_(std::move(paired)) {}
  Paired snapshot() const;

 private:
  friend void set_pairing_open(PairedState&, bool);
  friend void add_paired_device(PairedState&, std::string);
  friend bool remove_paired_device(PairedState&, std::string_view);
  friend class PinnedClients;
  mutable std::shared_mutex lock_;
  Paired paired_;
};

std::shared_ptr<PairedState> new_paired_state(std::vector<std::string> fingerprints);
void set_pairing_open(PairedState& state, bool open);
// Appends unless an equal entry is there.
void add_paired_device(PairedState& state, std::string fingerprint);
// Removes every equal entry; true when the list changed.
bool remove_paired_device(PairedState& state, std::string_view fingerprint);

std::string describe(const Paired& paired);

// The Client-certificate check of the TLS server: runs on every handshake
// under the read lock of `Paired`.
class PinnedClients {
 public:
  explicit PinnedClients(std::shared_ptr<PairedState> pairings) : pairings_(std::move(pairings)) {}
  Result<void> check(ByteView cert_der) const;
  std::string describe() const;

 private:
  std::shared_ptr<PairedState> pairings_;
};

// TLS 1.3 only, the Server identity as its one certificate, a Client
// certificate required and judged by PinnedClients, ALPN "vm/1".
Result<std::shared_ptr<quic::TlsContext>> server_tls_config(const identity::ServerIdentity& identity,
                                                            std::shared_ptr<PairedState> paired);

// The endpoint's UDP socket as a handle of its own: one datagram can be sent
// through it so that it leaves from the endpoint's port.
class SocketWithOwnSend {
 public:
  explicit SocketWithOwnSend(quic::Endpoint inner) : inner_(std::move(inner)) {}
  Result<void> send_to(const asio::ip::udp::endpoint& to, ByteView datagram) const;
  std::string describe() const;

 private:
  quic::Endpoint inner_;
};

struct OpenedEndpoint {
  quic::Endpoint endpoint;
  std::shared_ptr<SocketWithOwnSend> socket;
};

// Opens the QUIC endpoint on the listening address. `transport` is the
// product's settings unless a test shortens its timers.
Result<OpenedEndpoint> open_endpoint(asio::any_io_executor executor, const asio::ip::udp::endpoint& listen,
                                     const identity::ServerIdentity& identity, std::shared_ptr<PairedState> paired,
                                     const quic::TransportSettings& transport = relay::transport_config());
Result<asio::ip::udp::endpoint> local_addr(const quic::Endpoint& endpoint);

// The SHA-256 of the peer's end-entity certificate, 64 lowercase hex
// characters; nothing when the peer presented none.
std::optional<std::string> peer_fingerprint(const quic::Connection& connection);

// Sets the stream's send priority by kind and, for Documents, hands it the
// connection's pacer unless background pacing is off.
void configure_send(const std::shared_ptr<pacer::Pacer>& pacer, stream::PacedSend& send, stream::StreamKind kind);

}  // namespace vemor::channel
