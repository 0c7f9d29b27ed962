#include "server/src/session/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <asio/this_coro.hpp>

#include "kernel/src/relay.h"
#include "platform/datagrams.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "server/src/session/streams.h"

namespace vemor::session {

namespace {

// Application error code of a connection closed to make room for newer ones.
constexpr std::uint64_t kTooManyCode = 4;

std::atomic<std::uint64_t> next_connection_id{1};

bool listed(const channel::Paired& paired, const std::string& fingerprint) {
  return std::find(paired.devices.begin(), paired.devices.end(), fingerprint) != paired.devices.end();
}

// A device is admitted while it is paired or pairing is open.
bool admitted(const channel::PairedState& paired, const std::string& fingerprint) {
  auto snapshot = paired.snapshot();
  return snapshot.pairing_open || listed(snapshot, fingerprint);
}

using ConnectionList = std::vector<std::pair<std::string, quic::Connection>>;

// Closes the oldest connections matching `which` beyond `cap`; true when one was.
template <class Which>
bool close_oldest_beyond(ConnectionList& list, std::size_t cap, Which which) {
  auto count = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), which));
  bool closed = false;
  for (auto it = list.begin(); count > cap && it != list.end();) {
    if (!which(*it)) {
      ++it;
      continue;
    }
    it->second.close(kTooManyCode, "too many connections");
    it = list.erase(it);
    --count;
    closed = true;
  }
  return closed;
}

// A device may hold a few connections at once (an old one may linger while
// the phone has already come back), and devices that are not paired, admitted
// only while pairing is open, a few together.
void keep_within_limits(ConnectionList& list, const std::string& fingerprint, const SessionShared& shared) {
  const auto& limits = shared.limits;
  if (close_oldest_beyond(list, limits.device_connections,
                          [&](const auto& entry) { return entry.first == fingerprint; })) {
    logger().warn("session: the device {} holds more than {} connections, closing its oldest",
                  short_fingerprint(fingerprint), limits.device_connections);
  }
  auto paired = shared.paired->snapshot();
  if (listed(paired, fingerprint)) return;
  if (close_oldest_beyond(list, limits.unpaired_connections,
                          [&](const auto& entry) { return !listed(paired, entry.first); })) {
    logger().warn("session: more than {} connections of devices that are not paired, closing the oldest",
                  limits.unpaired_connections);
  }
}

// Said by whichever finds a device's live session still listed and takes
// it away: the end of its connection, of its Control stream's writer, or
// its revocation.
void note_disconnected(std::size_t removed, std::size_t left) {
  if (removed > 0) logger().info("session: the Client disconnected, {} device(s) left", left);
}

}  // namespace

bool is_own_address(const asio::ip::address& address) {
  // The kernel takes loopback sources only from the loopback device.
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()) {
    return true;
  }
  // Binding a socket to an address succeeds only for one of this computer's
  // own. Asked afresh for each connection (three system calls, no runtime of
  // its own): an address the computer has given up may be another host's by
  // now, and a remembered yes would let that host count as local.
  const asio::ip::udp::endpoint probe(address, 0);
  const int fd = ::socket(probe.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, probe.data(), static_cast<socklen_t>(probe.size())) == 0;
  ::close(fd);
  return bound;
}

ConnectionContext::ConnectionContext(std::string fingerprint_, quic::Connection connection_)
    : id(next_connection_id.fetch_add(1)),
      fingerprint(std::move(fingerprint_)),
      connection(std::move(connection_)),
      pacer(pacer::Pacer::create(connection)) {}

ConnectionContext::~ConnectionContext() { connection.close(0, ""); }

asio::awaitable<bool> is_paired(std::shared_ptr<SessionShared> shared, std::string fingerprint) {
  auto store = co_await shared->store.lock();
  co_return store->clients().contains(fingerprint);
}

void revoke_connections(ConnectionList& connections, std::string_view fingerprint) {
  std::erase_if(connections, [&](const auto& entry) {
    if (entry.first != fingerprint) return false;
    entry.second.close(1, "revoked");
    return true;
  });
}

asio::awaitable<void> forget_revoked(std::shared_ptr<SessionShared> shared, std::string fingerprint) {
  {
    auto connections = co_await shared->live_connections.lock();
    revoke_connections(*connections, fingerprint);
  }
  {
    auto sessions = co_await shared->live_sessions.lock();
    auto removed = std::erase_if(*sessions, [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
    note_disconnected(removed, sessions->size());
  }
  auto activities = co_await shared->live_activities.lock();
  activities->erase(fingerprint);
}

asio::awaitable<void> remove_live_session(std::shared_ptr<SessionShared> shared, std::uint64_t outgoing_id) {
  auto sessions = co_await shared->live_sessions.lock();
  auto removed = std::erase_if(*sessions, [&](const LiveSession& s) { return s.outgoing.id() == outgoing_id; });
  note_disconnected(removed, sessions->size());
}

asio::awaitable<void> serve_connection(std::shared_ptr<SessionShared> shared, quic::Connection incoming) {
  if (auto handshake = co_await incoming.handshake(); !handshake) {
    log::get("vemor_server").debug("server: the connection was not established: {}",
                   handshake.error().context("ustavení příchozího Kanálu").joined());
    co_return;
  }
  auto fingerprint = channel::peer_fingerprint(incoming);
  if (!fingerprint) {
    logger().warn("session: a connection without the peer's certificate, closing");
    incoming.close(0, "");
    co_return;
  }
  auto remote = incoming.remote_address();
  logger().info("session: a connection from {} (fingerprint {})", datagrams::endpoint_text(remote),
                short_fingerprint(*fingerprint));

  {
    auto local = co_await shared->local_devices.lock();
    if (!relay::is_relay_address(remote) && is_own_address(remote.address())) {
      local->insert(*fingerprint);
    } else {
      local->erase(*fingerprint);
    }
  }
  {
    auto connections = co_await shared->live_connections.lock();
    connections->emplace_back(*fingerprint, incoming);
    // A revocation that ran between the handshake and this point found
    // nothing to close; it has already taken the device out of the pinned set.
    if (!admitted(*shared->paired, *fingerprint)) revoke_connections(*connections, *fingerprint);
    keep_within_limits(*connections, *fingerprint, *shared);
  }
  auto context = std::make_shared<ConnectionContext>(*fingerprint, incoming);

  // Each stream reads its kind in its own task: no stream's bytes hold up
  // the acceptance of the next.
  Error ended;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto accepted = co_await incoming.accept_stream();
    if (!accepted) {
      ended = std::move(accepted.error()).context("přijetí proudu");
      break;
    }
    rt::spawn(executor, stream_task(shared, context, std::move(*accepted)), "stream");
  }
  logger().debug("session: the Channel closed: {}", ended.joined());

  {
    auto connections = co_await shared->live_connections.lock();
    std::erase_if(*connections, [&](const auto& entry) { return entry.second == incoming; });
  }
  {
    auto sessions = co_await shared->live_sessions.lock();
    context->ended = true;
    // Only what this connection registered: a newer connection of the same
    // phone may have said Hello since.
    auto removed = std::erase_if(*sessions, [&](const LiveSession& s) { return s.connection_id == context->id; });
    note_disconnected(removed, sessions->size());
  }
}

}  // namespace vemor::session
