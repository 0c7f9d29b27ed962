#include "server/src/service/candidates.h"

#include <atomic>

#include "kernel/src/relay.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "server/src/service/local_address.h"

namespace vemor::service {

namespace {

log::Logger& candidates_logger() {
  static auto& l = log::get("server::service");
  return l;
}

std::atomic<int> g_attempts{0};

void add_once(std::vector<Candidate>& list, Candidate candidate) {
  for (const auto& c : list) {
    if (c.address == candidate.address) return;
  }
  list.push_back(candidate);
}

// Loopback under every name a destination can give it: 0.0.0.0 and :: reach
// this computer itself, and so do both IPv4 ones written as IPv6 (a socket
// that takes IPv4 through IPv6 sends to them as to the IPv4 address). A
// multicast group is no phone's address: sent to, it reaches every member
// on the network and, looped back, this computer's own.
bool never_punched(const SocketAddress& address) {
  auto ip = address.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip.is_unspecified() || ip.is_loopback() || ip.is_multicast();
}

asio::awaitable<void> punch_attempt(quic::Endpoint endpoint, std::shared_ptr<const quic::TlsContext> tls,
                                    SocketAddress to) {
  auto connected = co_await endpoint.connect(to, tls, relay::transport_config());
  if (connected) connected->close(0, "");
  g_attempts.fetch_sub(1);
}

}  // namespace

std::vector<Candidate> local_candidates(std::uint16_t port) {
  std::vector<Candidate> out;
  if (auto local = local_address()) {
    asio::error_code ec;
    auto ip = asio::ip::make_address_v4(*local, ec);
    if (!ec) out.push_back({CandidateKind::Local, SocketAddress(ip, port)});
  }
  out.push_back({CandidateKind::Local, SocketAddress(asio::ip::address_v4::loopback(), port)});
  return out;
}

std::vector<Candidate> candidates(std::uint16_t data_port, const std::optional<SocketAddress>& mapped,
                                  const SocketAddress& reflexive, const std::optional<SocketAddress>& bound) {
  auto list = local_candidates(data_port);
  if (mapped) add_once(list, {CandidateKind::Reflexive, *mapped});
  // Of the Service's view of the signalling connection only the IP counts: a
  // zone there names an interface of the Service's side.
  auto seen = reflexive.address();
  if (seen.is_v6()) seen = asio::ip::address_v6(seen.to_v6().to_bytes());
  add_once(list, {CandidateKind::Reflexive, bound ? *bound : SocketAddress(seen, data_port)});
  if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
  return list;
}

void punch_through(asio::any_io_executor executor, const quic::Endpoint& data_endpoint, std::shared_ptr<const quic::TlsContext> tls,
                   const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) {
    if (never_punched(c.address)) continue;
    if (g_attempts.fetch_add(1) >= kMaxPunchAttempts) {
      g_attempts.fetch_sub(1);
      candidates_logger().debug("service: {} punch-through attempts are running, {} is skipped", kMaxPunchAttempts,
                     socket_address_text(c.address));
      continue;
    }
    rt::spawn(executor, punch_attempt(data_endpoint, tls, c.address), "punch-through");
  }
}

int punch_attempts_in_flight() { return g_attempts.load(); }

}  // namespace vemor::service
