#include "server/src/service/connection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/relay_bridge.h"
#include "platform/quic/server_name.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/rt/look_up.h"
#include "platform/rt/notify.h"
#include "platform/rt/queue.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/service/candidates.h"
#include "server/src/service/push.h"

namespace vemor::service {

namespace {

using namespace std::chrono_literals;
using Outgoing = rt::Queue<ServiceMessage>;

log::Logger& connection_logger() {
  static auto& l = log::get("server::service");
  return l;
}

// A hostile Service cannot make the Server hold more than twice this many
// decoded messages: this many between the reader and the loop that handles
// them, and as many taken in by that loop at once (see next_batch). Then the
// reader waits and QUIC's flow control holds the Service back.
constexpr std::size_t kIncomingCapacity = 128;
// Nor can a Service that sends and never reads make the Server hold its
// answers: once this many wait for the stream, the offers wait too.
constexpr std::size_t kOutgoingCapacity = 64;
constexpr std::size_t kReadPiece = 4096;
constexpr std::size_t kMaxBridges = 4;

std::chrono::milliseconds test_override(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(value, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

std::string hex_of(ByteView bytes) { return text::hex(bytes); }

// "None", or the message's diagnostic form as "Some(...)".
std::string optional_text(const std::optional<ServiceMessage>& message) {
  return message ? fmt::format("Some({})", describe(*message)) : "None";
}

// Between the run, which waits for room in the full outgoing queue, and the
// writer and reader. The run must not wait for a Service that no longer
// reads once that Service has also said its last word (an error, or the end
// of its stream): the run would never get to that word, never end and never
// reconnect.
struct Backlog {
  // Room in the queue, or the last word: the run looks again.
  rt::Notify moved;
  std::atomic<bool> last_word{false};
};

asio::awaitable<void> stream_writer(quic::SendStream send, Outgoing::Receiver outgoing, std::shared_ptr<Backlog> backlog) {
  while (auto message = co_await outgoing.recv()) {
    backlog->moved.notify();
    auto frame = encode_message(*message);
    if (!frame) {
      connection_logger().warn("service: zprávu nelze zakódovat: {}", frame.error().joined());
      continue;
    }
    auto written = co_await send.write_all(*frame);
    if (!written) break;
  }
  // Refuses further messages: the signalling slot then reports the writer gone.
  outgoing.close();
  backlog->moved.notify();
  auto finished = co_await send.finish();
  (void)finished;
}

asio::awaitable<void> stream_reader(quic::RecvStream recv, Outgoing::Sender incoming, std::shared_ptr<Backlog> backlog) {
  Bytes buffer;
  buffer.reserve(kReadPiece);
  std::array<std::uint8_t, kReadPiece> piece;
  bool more = true;
  while (more) {
    auto n = co_await recv.read_some(piece);
    if (!n || *n == 0) break;
    buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    std::size_t consumed = 0;
    while (true) {
      auto parsed = frame::parse_with_limit(ByteView(buffer).subspan(consumed), kMaxServiceBody);
      if (!parsed) {
        // A body over the limit can never be taken out: the stream cannot go on.
        more = false;
        break;
      }
      if (!*parsed) break;
      consumed += (*parsed)->size;
      auto message = decode_message((*parsed)->frame.type, (*parsed)->frame.body);
      if (!message) continue;
      if (std::holds_alternative<ServiceError>(*message)) {
        backlog->last_word = true;
        backlog->moved.notify();
      }
      bool queued = co_await incoming.send(std::move(*message));
      if (!queued) {
        more = false;
        break;
      }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  recv.stop(0);
  incoming.close();
  backlog->last_word = true;
  backlog->moved.notify();
}

// Push notifications and activity updates from the session, onto this
// connection's outgoing queue.
asio::awaitable<void> push_forwarder(rt::Queue<PushRequest>::Receiver requests, Outgoing::Sender outgoing) {
  while (auto request = co_await requests.recv()) {
    auto message = std::visit([](auto& m) { return ServiceMessage(std::move(m)); }, *request);
    bool queued = co_await outgoing.send(std::move(message));
    if (!queued) break;
  }
  requests.close();
}

asio::awaitable<void> refresh_ticker(Outgoing::Sender outgoing, std::shared_ptr<rt::Notify> stop) {
  while (true) {
    bool stopped = co_await stop->wait_for(refresh_interval());
    if (stopped) break;
    // A Refresh that finds the stream backed up is skipped: the next comes in time.
    if (outgoing.try_send(ServiceMessage(Refresh{})) == rt::TrySend::closed) break;
  }
}

asio::awaitable<void> connection_loop(std::shared_ptr<const ServiceConfig> config, NodeIdentity identity) {
  while (true) {
    auto ended = co_await run_connection(config, identity);
    if (!ended) connection_logger().warn("service: {}", ended.error().joined());
    co_await rt::sleep(reconnect_pause());
  }
}

asio::awaitable<Result<SocketAddress>> service_address(std::string address) {
  if (auto literal = parse_socket_address(address)) co_return *literal;
  auto colon = address.rfind(':');
  // A name without its port names no place to connect to (the look-up would
  // give port 0).
  if (colon == std::string::npos || colon + 1 == address.size()) {
    co_return fail(Error("invalid socket address").context(fmt::format("adresu Služby {} se nepodařilo přeložit", address)));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A name server that holds the question holds this connection attempt
  // only, never the Server's end (rt::look_up).
  auto looked_up = co_await rt::look_up(host, port);
  if (!looked_up) co_return fail(std::move(looked_up.error()).context(fmt::format("adresu Služby {} se nepodařilo přeložit", address)));
  std::vector<SocketAddress> found = std::move(*looked_up);
  std::stable_sort(found.begin(), found.end(),
                   [](const SocketAddress& a, const SocketAddress& b) { return !a.address().is_v6() && b.address().is_v6(); });
  if (found.empty()) co_return failf("adresa Služby {} nemá žádný záznam", address);
  co_return found.front();
}

Result<std::shared_ptr<quic::TlsContext>> service_tls(const ServiceConfig& config) {
  auto tls = TRY(quic::TlsContext::create(quic::TlsContext::Role::client).context("verze TLS"));
  TRY(tls->set_certificate(config.identity.cert, config.identity.key).context("certifikát uzlu"));
  tls->set_alpn({std::string(kServiceAlpn)});
  tls->set_verifier([expected = config.service_fingerprint](ByteView der) { return check_pinned_service(expected, der); });
  TRY(tls->check_quic().context("QUIC nad TLS"));
  return tls;
}

// A client role of the data endpoint for punch-through: it accepts no server
// (an attempt is there only for the datagrams it sends out).
Result<std::shared_ptr<const quic::TlsContext>> punch_tls(const ServiceConfig& config) {
  auto tls = TRY(quic::TlsContext::create(quic::TlsContext::Role::client));
  TRY(tls->set_certificate(config.identity.cert, config.identity.key));
  tls->set_alpn({std::string(channel::kAlpn)});
  tls->set_verifier([](ByteView) -> Result<void> { return fail("punch-through only"); });
  quic::set_server_name(*tls, "prurazu");
  return std::shared_ptr<const quic::TlsContext>(std::move(tls));
}

bool reachable_in(const channel::Paired& paired, const NodeIdentity& client) {
  if (paired.pairing_open) return true;
  auto fingerprint = hex_of(client);
  return std::find(paired.devices.begin(), paired.devices.end(), fingerprint) != paired.devices.end();
}

bool may_reach(const ServiceConfig& config, const NodeIdentity& client) {
  if (!config.paired) return false;
  return reachable_in(config.paired->snapshot(), client);
}

// Whether offers already taken in behind this one will replace its bridge as
// soon as they are handled: four of them that get a bridge each. Such a
// bridge would be closed before the phone's first datagram could reach it;
// a Service that sends offers faster than the Server handles them would
// otherwise have it open and close two sockets for each. Only offers for the
// same Relay count: a bridge to another Relay may fail to be set up, and
// then it replaces nothing.
bool bridge_replaced_at_once(const ServiceConfig& config, const ConnectOffer& current,
                             const std::deque<ServiceMessage>& waiting) {
  if (!config.paired || waiting.size() < kMaxBridges) return false;
  auto paired = config.paired->snapshot();
  std::size_t bridged = 0;
  for (const auto& message : waiting) {
    auto* offer = std::get_if<ConnectOffer>(&message);
    if (offer && offer->relay == current.relay && reachable_in(paired, offer->client) && ++bridged >= kMaxBridges) {
      return true;
    }
  }
  return false;
}

// Waits for the next message and takes in, behind it, whatever else the
// reader has decoded by now (up to kIncomingCapacity): false once the stream
// is over and all of it was handled.
asio::awaitable<bool> next_batch(const Outgoing::Receiver& incoming, std::deque<ServiceMessage>& batch) {
  if (!batch.empty()) co_return true;
  auto first = co_await incoming.recv();
  if (!first) co_return false;
  batch.push_back(std::move(*first));
  while (batch.size() < kIncomingCapacity) {
    auto more = incoming.try_recv();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  co_return true;
}

// What one signed-in connection keeps, and what ends with it.
struct Run {
  SocketAddress reflexive;
  std::optional<SocketAddress> relay;
  std::optional<SocketAddress> bound;
  SocketAddress quic_target;
  std::deque<relay::BridgeHandle> bridges;
};

// The loopback address of the data endpoint's family when it listens on every
// address; the address it listens on otherwise.
SocketAddress quic_target_of(const ServiceConfig& config) {
  auto local = config.data_endpoint ? config.data_endpoint.local_addr() : SocketAddress();
  auto ip = local.address();
  if (ip.is_unspecified()) {
    ip = ip.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                    : asio::ip::address(asio::ip::address_v4::loopback());
  }
  return SocketAddress(ip, config.data_port);
}

// Queues a message for the writer, waiting while the queue is full; once the
// Service has said its last word, a message that finds the queue full is
// dropped instead (the run ends at that word and closes the connection, so
// the message would be lost all the same). False once the writer is gone.
asio::awaitable<bool> queue_for_service(Outgoing::Sender outgoing, std::shared_ptr<Backlog> backlog,
                                        ServiceMessage message) {
  while (true) {
    auto sent = outgoing.try_send(std::move(message));  // moves only when sent
    if (sent == rt::TrySend::sent) co_return true;
    if (sent == rt::TrySend::closed) co_return false;
    if (backlog->last_word) co_return true;
    co_await backlog->moved.wait();
  }
}

// Logs the offer and answers it with the Server's candidates (waiting while
// the stream is backed up); true when the phone may be punched toward and bridged.
asio::awaitable<Result<bool>> answer_offer(const ServiceConfig& config, const Run& run, const Outgoing::Sender& outgoing,
                                           std::shared_ptr<Backlog> backlog, const ConnectOffer& offer) {
  connection_logger().info("service: a connection offer from {}, assignment {}", hex_of(offer.client), hex_of(offer.allocation));
  std::optional<SocketAddress> mapped;
  if (config.public_address) mapped = config.public_address();
  ServiceMessage answer(ConnectAnswer{candidates(config.data_port, mapped, run.reflexive, run.bound)});
  bool queued = co_await queue_for_service(outgoing, std::move(backlog), std::move(answer));
  if (!queued) co_return fail("signalizace už neběží");
  if (!may_reach(config, offer.client)) {
    connection_logger().info("service: {} is not a paired phone and pairing is closed: no punch-through, no bridge",
                  hex_of(offer.client));
    co_return false;
  }
  co_return true;
}

}  // namespace

std::chrono::milliseconds reconnect_pause() { return test_override("VEMOR_TEST_SERVICE_RETRY_MS", 10s); }
std::chrono::milliseconds refresh_interval() { return test_override("VEMOR_TEST_SERVICE_REFRESH_MS", 45s); }

quic::TransportSettings transport_config() {
  quic::TransportSettings t;
  t.idle_timeout = 90s;
  t.keep_alive = 15s;
  // No limit of its own: the idle timeout bounds the handshake.
  t.handshake_timeout = 90s;
  // The signalling stream is the only one read: each further stream the
  // Service opened would hold a window's worth of bytes nobody takes.
  t.max_streams_bidi = 1;
  return t;
}

Bytes hmac_sha256(ByteView key, ByteView nonce, ByteView identity, std::uint8_t role) {
  Bytes message(nonce.begin(), nonce.end());
  message.insert(message.end(), identity.begin(), identity.end());
  message.push_back(role);
  auto mac = crypto::hmac_sha256(key, message);
  return Bytes(mac.begin(), mac.end());
}

Result<void> check_pinned_service(std::string_view expected, ByteView cert_der) {
  auto digest = crypto::sha256(cert_der);
  if (hex_of(ByteView(digest.data(), digest.size())) != expected) {
    return fail("otisk certifikátu Služby nesouhlasí s připnutým");
  }
  return {};
}

Result<void> start(asio::any_io_executor executor, ServiceConfig config) {
  auto decoded = text::unhex(config.server_fingerprint);
  if (!decoded) return fail("the Server fingerprint is not hex");
  if (decoded->size() != 32) {
    return fail(Error(fmt::format("identita má {} B, očekává se 32", decoded->size()))
                    .context("the Server fingerprint is not 32 bytes"));
  }
  if (config.service_fingerprint.empty()) {
    return fail("chybí otisk Služby — bez něj by se Server připojil k čemukoliv, co se za Službu vydává");
  }
  NodeIdentity identity;
  std::copy(decoded->begin(), decoded->end(), identity.begin());
  rt::spawn(executor, connection_loop(std::make_shared<const ServiceConfig>(std::move(config)), identity),
            "service connection");
  return {};
}

asio::awaitable<Result<void>> run_connection(std::shared_ptr<const ServiceConfig> config, NodeIdentity identity) {
  auto executor = co_await asio::this_coro::executor;
  auto resolved = co_await service_address(config->address);
  auto remote = CO_TRY(std::move(resolved));
  auto local_list = local_candidates(config->data_port);

  auto own = text::unhex(identity::fingerprint_hex(config->identity));
  if (!own) co_return fail("otisk uzlu není hex");
  if (own->size() != 32) co_return failf("identita má {} B, očekává se 32", own->size());
  NodeIdentity register_identity;
  std::copy(own->begin(), own->end(), register_identity.begin());

  auto tls = CO_TRY(service_tls(*config));
  quic::set_server_name(*tls, "service");
  auto any = remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::address(asio::ip::address_v4::any());
  auto endpoint = CO_TRY(quic::Endpoint::open(executor, SocketAddress(any, 0), std::nullopt).context("místní endpoint"));
  auto connecting = co_await endpoint.connect(remote, tls, transport_config());
  if (!connecting) {
    endpoint.close(0, "");
    co_return fail(std::move(connecting.error()).context("ustavení spojení ke Službě"));
  }
  auto connection = *connecting;

  // Everything the run starts ends with it: the writer once its queue is
  // closed, the reader once the stream is, the refresher on its stop.
  auto [out_tx, out_rx] = Outgoing::bounded(kOutgoingCapacity);
  auto [in_tx, in_rx] = Outgoing::bounded(kIncomingCapacity);
  auto stop_refresher = std::make_shared<rt::Notify>();
  auto backlog = std::make_shared<Backlog>();
  auto [push_tx, push_rx] = rt::Queue<PushRequest>::bounded(kOutgoingCapacity);
  Run run;

  // The Service opens the signalling stream and speaks first.
  auto accepted = co_await connection.accept_stream();
  if (!accepted) {
    out_tx.close();
    push_tx.close();
    connection.close(0, "");
    endpoint.close(0, "");
    co_return fail(std::move(accepted.error()).context("řídicí proud"));
  }
  rt::spawn(executor, stream_writer(std::move(accepted->send), std::move(out_rx), backlog), "service writer");
  rt::spawn(executor, stream_reader(std::move(accepted->recv), std::move(in_tx), backlog), "service reader");

  auto finish = [&](Error error) {
    run.bridges.clear();
    stop_refresher->notify();
    push_tx.close();
    out_tx.close();
    in_rx.close();
    connection.close(0, "");
    endpoint.close(0, "");
    return std::unexpected<Error>(std::move(error));
  };

  auto first = co_await in_rx.recv();
  Challenge* challenge = first ? std::get_if<Challenge>(&*first) : nullptr;
  if (!challenge) co_return finish(Error(fmt::format("čekala se výzva, přišlo {}", optional_text(first))));

  auto mac = hmac_sha256(as_bytes(config->secret), challenge->nonce, register_identity,
                         static_cast<std::uint8_t>(Role::Server));
  Register sign_in{1, 0, register_identity, Role::Server, local_list, std::move(mac)};
  if (out_tx.try_send(ServiceMessage(std::move(sign_in))) != rt::TrySend::sent) {
    co_return finish(Error("signalizace už neběží"));
  }

  std::optional<Registered> registered;
  while (!registered) {
    auto answer = co_await in_rx.recv();
    if (!answer) co_return finish(Error("Služba spojení uzavřela bez odpovědi"));
    if (auto* refused = std::get_if<ServiceError>(&*answer)) {
      co_return finish(
          Error(fmt::format("Služba odmítla přihlášení ({}): {}", refused->code, text::printable(refused->description))));
    }
    if (auto* ok = std::get_if<Registered>(&*answer)) registered = *ok;
  }

  rt::spawn(executor, refresh_ticker(out_tx, stop_refresher), "service refresh");
  run.reflexive = registered->reflexive;
  run.relay = registered->relay;
  // The way for notifications opens before the sign-in is logged: whatever
  // follows that line finds push working.
  rt::spawn(executor, push_forwarder(std::move(push_rx), out_tx), "service push");
  set_signalling(push_tx);
  connection_logger().info("service: signed in, it sees me as {} (that is for the signalling)",
                socket_address_text(run.reflexive));

  if (!run.relay) {
    connection_logger().debug("service: no relay port reported, the public address stays a guess");
  } else if (config->data_socket) {
    auto sent = config->data_socket->send_to(*run.relay, relay::public_address_request(identity));
    if (!sent) connection_logger().debug("service: the request for the public address did not go out: {}", sent.error().joined());
  }
  run.quic_target = quic_target_of(*config);
  auto punch = punch_tls(*config);
  std::shared_ptr<const quic::TlsContext> punch_context = punch ? *punch : nullptr;

  std::deque<ServiceMessage> batch;
  while (true) {
    bool more = co_await next_batch(in_rx, batch);
    if (!more) co_return finish(Error("the Service closed the connection"));
    std::optional<ServiceMessage> next(std::move(batch.front()));
    batch.pop_front();
    if (auto* offer = std::get_if<ConnectOffer>(&*next)) {
      auto answered = co_await answer_offer(*config, run, out_tx, backlog, *offer);
      if (!answered) co_return finish(std::move(answered.error()));
      if (!*answered) continue;
      if (punch_context) punch_through(executor, config->data_endpoint, punch_context, offer->candidates);
      if (bridge_replaced_at_once(*config, *offer, batch)) continue;
      auto bridge = relay::start_bridge(executor, offer->relay, offer->allocation, run.quic_target);
      if (!bridge) {
        // An offer that gets no bridge replaces none: a phone may be using the oldest.
        connection_logger().warn("service: bridging to the Relay failed: {}", bridge.error().joined());
        continue;
      }
      run.bridges.push_back(std::move(*bridge));
      // Only a bridge that is set up pushes out the oldest, and the loop
      // waits until its sockets are closed: offers as fast as a Service can
      // send them never hold more than five bridges' sockets, and that only
      // for this moment.
      if (run.bridges.size() > kMaxBridges) {
        auto oldest = std::move(run.bridges.front());
        run.bridges.pop_front();
        co_await oldest.close();
      }
    } else if (auto* bound = std::get_if<Bound>(&*next)) {
      connection_logger().info("service: the public address of the data port is {}", socket_address_text(bound->address));
      run.bound = bound->address;
    } else if (auto* quota = std::get_if<QuotaStatus>(&*next)) {
      if (quota->exhausted) {
        connection_logger().warn("service: the daily quota is used up, the Relay does not work");
      } else {
        connection_logger().debug("service: {} MB left", quota->remaining_b / 1'048'576);
      }
    } else if (auto* error = std::get_if<ServiceError>(&*next)) {
      // The Service's own words end up on the console: they cannot drive the terminal.
      co_return finish(
          Error(fmt::format("the Service reports an error ({}): {}", error->code, text::printable(error->description))));
    } else {
      connection_logger().debug("service: {} does not belong here", describe(*next));
    }
  }
}

}  // namespace vemor::service
