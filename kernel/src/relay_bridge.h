// A Relay bridge: two UDP sockets that carry a phone's QUIC datagrams between
// the Service's Relay and the Server's own endpoint. Every datagram exchanged
// with a Relay starts with the 8-byte allocation the Service assigned to one
// offer; a bridge registers with the allocation and a byte 0, and the
// public-address request is 8 zero bytes and the Server's identity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::relay {

using Allocation = std::array<std::uint8_t, 8>;
inline constexpr std::size_t kAllocationSize = 8;
// The payload a bridge carries: above the endpoint's datagram sizes.
inline constexpr std::size_t kMaxRelayPayload = 2048;
Bytes registration_datagram(const Allocation& allocation);
Bytes public_address_request(const std::array<std::uint8_t, 32>& identity);

struct Bridge;

// A running bridge. Dropping it stops both pumps, closes both sockets and
// takes the QUIC-facing address out of the relay address set.
class BridgeHandle {
 public:
  BridgeHandle() = default;
  explicit BridgeHandle(std::shared_ptr<Bridge> bridge);
  BridgeHandle(BridgeHandle&&) noexcept = default;
  BridgeHandle& operator=(BridgeHandle&& other) noexcept;
  ~BridgeHandle();

  // The bridge's QUIC-facing socket, as the endpoint sees the relayed peer.
  asio::ip::udp::endpoint address() const;

  // Drops the bridge as the destructor does, and returns once both sockets
  // are closed: one who replaces bridges at the rate a peer asks for them
  // holds no more sockets open than bridges.
  asio::awaitable<void> close();

 private:
  void stop();
  std::shared_ptr<Bridge> bridge_;
};

// Sets a bridge up: a QUIC-facing socket on the loopback address of
// `quic_target`'s family, connected to `quic_target` (the endpoint) so that
// nothing else on this computer can feed it; a Relay-facing socket connected
// to the Relay; the registration datagram; the two pumps. Datagrams from the
// Relay shorter than the allocation or longer than the buffer are dropped.
Result<BridgeHandle> start_bridge(asio::any_io_executor executor, const asio::ip::udp::endpoint& relay,
                                  const Allocation& allocation, const asio::ip::udp::endpoint& quic_target);

}  // namespace vemor::relay
