// The standing connection to the rendezvous Service: pinned TLS over QUIC
// from an endpoint of its own, sign-in by an HMAC over the Service's
// challenge, a Refresh every 45 seconds, connection offers answered with the
// Server's candidates, punch-through and a Relay bridge. It reconnects 10
// seconds after every end, for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kernel/src/channel.h"
#include "kernel/src/identity.h"
#include "platform/error.h"
#include "platform/quic/quic.h"
#include "server/src/service/messages.h"

namespace vemor::service {

inline constexpr std::string_view kServiceAlpn = "service/1";

// What `start` hands over; read-only from then on.
struct ServiceConfig {
  std::string address;              // host or IP (IPv6 in brackets), ":", port
  std::string secret;               // the HMAC key; never logged
  std::string service_fingerprint;  // 64 lowercase hex characters, compared as text
  std::string server_fingerprint;   // ours, 64 lowercase hex characters
  identity::ServerIdentity identity;
  std::shared_ptr<channel::SocketWithOwnSend> data_socket;
  quic::Endpoint data_endpoint;
  // Whether a connection's peer may be punched toward and bridged: a paired
  // identity or any while pairing is open.
  std::shared_ptr<channel::PairedState> paired;
  // The router's public address for the data port while a mapping stands;
  // empty without a mapping.
  std::function<std::optional<SocketAddress>()> public_address;
  std::uint16_t data_port = 0;
};

// The waits a test may shorten: the pause before a reconnect and the Refresh
// interval (VEMOR_TEST_SERVICE_RETRY_MS, VEMOR_TEST_SERVICE_REFRESH_MS).
std::chrono::milliseconds reconnect_pause();
std::chrono::milliseconds refresh_interval();

// Checks the configuration and spawns the connection loop; never waits for
// the network.
Result<void> start(asio::any_io_executor executor, ServiceConfig config);

// Idle timeout 90 s (which also bounds the handshake), keep-alive 15 s.
quic::TransportSettings transport_config();

// HMAC-SHA256 keyed with the secret over nonce ‖ identity ‖ role byte.
Bytes hmac_sha256(ByteView key, ByteView nonce, ByteView identity, std::uint8_t role);

// The pin: the SHA-256 of the Service's end-entity certificate in lowercase
// hex must equal `expected` byte for byte.
Result<void> check_pinned_service(std::string_view expected, ByteView cert_der);

// One connection, from name resolution to its end; every end is an error.
asio::awaitable<Result<void>> run_connection(std::shared_ptr<const ServiceConfig> config, NodeIdentity identity);

}  // namespace vemor::service
