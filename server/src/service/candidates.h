// The addresses at which a phone may reach the Server directly, and the
// punch-through that opens the Server's side of a NAT toward the phone's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/quic/quic.h"
#include "server/src/service/messages.h"

namespace vemor::service {

// Local with the computer's address toward outside traffic (when it has
// one), then Local 127.0.0.1, both with `port`.
std::vector<Candidate> local_candidates(std::uint16_t port);

// The list for a ConnectAnswer: the local candidates; the router's public
// address (`mapped`) as Reflexive; `bound`, or else the IP of `reflexive` with
// the data port, as Reflexive. Equal addresses stand once; at most eight.
std::vector<Candidate> candidates(std::uint16_t data_port, const std::optional<SocketAddress>& mapped,
                                  const SocketAddress& reflexive, const std::optional<SocketAddress>& bound);

// Attempts in flight at most, Server-wide: a Service cannot make the Server
// knock on arbitrary addresses without limit.
inline constexpr int kMaxPunchAttempts = 32;

// One QUIC connection attempt from the data endpoint to each candidate that is
// neither a loopback nor a multicast address, with `tls` (a client role that
// accepts no server: the attempt is only there for the datagrams it sends).
// Nothing waits for them; an attempt beyond the limit is skipped with a DEBUG
// line.
void punch_through(asio::any_io_executor executor, const quic::Endpoint& data_endpoint, std::shared_ptr<const quic::TlsContext> tls,
                   const std::vector<Candidate>& candidates);
// Attempts running now.
int punch_attempts_in_flight();

}  // namespace vemor::service
