// The transport settings of the Server's Client connections, and the
// process-wide set of Relay bridge addresses: a connection whose datagrams
// come from a bridge's local socket came through the Relay.
#pragma once

#include <asio/ip/udp.hpp>

#include "platform/quic/quic.h"

namespace vemor::relay {

// Idle timeout 60 s, keep-alive 15 s, UDP payloads of 1,200 bytes, no path
// MTU discovery; BBR unless VEMOR_CONGESTION is exactly "cubic" (read on every
// call). The initial congestion window is the transport's own (see
// TransportSettings).
quic::TransportSettings transport_config();

bool is_relay_address(const asio::ip::udp::endpoint& address);
// A Relay bridge puts its socket's address in the set when it is set up.
void add_relay_address(const asio::ip::udp::endpoint& address);
void remove_relay_address(const asio::ip::udp::endpoint& address);

}  // namespace vemor::relay
