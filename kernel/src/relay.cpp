#include "kernel/src/relay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace vemor::relay {

namespace {

struct AddressSet {
  std::mutex mu;
  std::set<asio::ip::udp::endpoint> addresses;
};

AddressSet& address_set() {
  static AddressSet set;
  return set;
}

}  // namespace

quic::TransportSettings transport_config() {
  using namespace std::chrono_literals;
  quic::TransportSettings t;
  t.idle_timeout = 60s;
  t.keep_alive = 15s;
  // Asked for 1,192 bytes; the transport raises it to QUIC's floor of 1,200.
  t.max_udp_payload = 1192;
  t.path_mtu_discovery = false;
  // Bytes a Client has sent and the Server has not yet taken, all streams
  // together: without a bound, streams nobody reads would pin memory at will.
  // A frame's bytes are taken only once it is whole, so the bound must leave
  // room for many frames of the largest size under way at once, or a Client
  // sending several of them side by side (uploads on their own streams) waits
  // for room that only their ends would give back, and its whole connection
  // stalls: at 8 MiB eight did.
  t.connection_receive_window = 32 * 1024 * 1024;
  const char* choice = std::getenv("VEMOR_CONGESTION");
  t.congestion = choice && std::strcmp(choice, "cubic") == 0 ? quic::Congestion::cubic : quic::Congestion::bbr;
  // For tests: handshakes that never finish are given up later, so that a
  // flood of them holds for as long as the test needs (at most 5 minutes).
  if (const char* limit = std::getenv("VEMOR_TEST_HANDSHAKE_TIMEOUT_MS")) {
    char* end = nullptr;
    unsigned long long ms = std::strtoull(limit, &end, 10);
    if (end != limit && *end == '\0' && ms > 0) t.handshake_timeout = std::chrono::milliseconds(std::min(ms, 300'000ULL));
  }
  return t;
}

bool is_relay_address(const asio::ip::udp::endpoint& address) {
  auto& set = address_set();
  std::lock_guard lock(set.mu);
  return set.addresses.contains(address);
}

void add_relay_address(const asio::ip::udp::endpoint& address) {
  auto& set = address_set();
  std::lock_guard lock(set.mu);
  set.addresses.insert(address);
}

void remove_relay_address(const asio::ip::udp::endpoint& address) {
  auto& set = address_set();
  std::lock_guard lock(set.mu);
  set.addresses.erase(address);
}

}  // namespace vemor::relay
