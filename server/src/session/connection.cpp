#include "server/src/session/connection.h"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "kernel/src/pacer.h"
#include "kernel/src/relay.h"
#include "kernel/src/stream.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "server/src/session/streams.h"

namespace vemor::session {

namespace {

// Whether an address is one of this computer's own: binding a socket to it
// succeeds only then.
bool is_own_address(const asio::ip::address& address) {
  asio::io_context probe_context;
  asio::ip::udp::socket probe(probe_context);
  asio::error_code ec;
  probe.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return false;
  probe.bind(asio::ip::udp::endpoint(address, 0), ec);
  return !ec;
}

// The connection as its tasks share it: closed when the last one lets go, so
// a connection whose stream loop has ended does not outlive its streams.
class ChannelHold {
 public:
  explicit ChannelHold(quic::Connection connection) : connection_(std::move(connection)) {}
  ChannelHold(const ChannelHold&) = delete;
  ChannelHold& operator=(const ChannelHold&) = delete;
  ~ChannelHold() { connection_.close(0, ""); }

 private:
  quic::Connection connection_;
};

// A device is admitted while it is paired or pairing is open.
bool admitted(const channel::PairedState& paired, const std::string& fingerprint) {
  auto snapshot = paired.snapshot();
  return snapshot.pairing_open ||
         std::find(snapshot.devices.begin(), snapshot.devices.end(), fingerprint) != snapshot.devices.end();
}

}  // namespace

asio::awaitable<bool> is_paired(std::shared_ptr<SessionShared> shared, std::string fingerprint) {
  auto store = co_await shared->store.lock();
  co_return store->clients().contains(fingerprint);
}

void revoke_connections(std::vector<std::pair<std::string, quic::Connection>>& connections,
                        std::string_view fingerprint) {
  std::erase_if(connections, [&](const auto& entry) {
    if (entry.first != fingerprint) return false;
    entry.second.close(1, "revoked");
    return true;
  });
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
  logger().info("session: a connection from {} (fingerprint {})", fmt::format("{}:{}", remote.address().to_string(), remote.port()),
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
  }
  auto hold = std::make_shared<const ChannelHold>(incoming);

  Error ended;
  auto pacer = pacer::Pacer::create(incoming);
  while (true) {
    auto accepted = co_await incoming.accept_stream();
    if (!accepted) {
      ended = std::move(accepted.error()).context("přijetí proudu");
      break;
    }
    stream::FrameReader reader(std::move(accepted->recv));
    auto kind = co_await stream::read_kind(reader);
    if (!kind) {
      ended = std::move(kind.error());
      break;
    }
    if (!*kind) {
      logger().debug("session: an unknown stream kind was refused");
      continue;
    }
    stream::PacedSend send(std::move(accepted->send));
    channel::configure_send(pacer, send, **kind);
    rt::spawn(co_await asio::this_coro::executor,
              stream_task(shared, *fingerprint, **kind, std::move(send), std::move(reader), hold), "stream");
  }
  logger().debug("session: the Channel closed: {}", ended.joined());

  {
    auto connections = co_await shared->live_connections.lock();
    std::erase_if(*connections, [&](const auto& entry) { return entry.second == incoming; });
  }
  {
    auto sessions = co_await shared->live_sessions.lock();
    auto removed = std::erase_if(*sessions, [&](const LiveSession& s) { return s.fingerprint == *fingerprint; });
    if (removed > 0) logger().info("session: the Client disconnected, {} device(s) left", sessions->size());
  }
}

}  // namespace vemor::session
