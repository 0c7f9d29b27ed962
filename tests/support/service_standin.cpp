#include "tests/support/service_standin.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "kernel/src/identity.h"
#include "kernel/src/stream.h"
#include "platform/crypto.h"
#include "platform/datagrams.h"
#include "platform/quic/quic.h"
#include "platform/rt/queue.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"

namespace vemor::testing {

namespace {

using namespace std::chrono_literals;
using service::ServiceMessage;
using udp = asio::ip::udp;

// What the Relay keeps of relayed bytes at most, while recording.
constexpr std::size_t kRecordCap = 64 << 20;
// Messages from Servers kept for inspection; a flood's answers are only counted.
constexpr std::size_t kKeptMessages = 10'000;
// Frames waiting for one peer's stream: a flood waits for room.
constexpr std::size_t kPeerBacklog = 64;

service::NodeIdentity identity_of_cert(ByteView der) {
  auto digest = crypto::sha256(der);
  service::NodeIdentity id;
  std::copy(digest.begin(), digest.end(), id.begin());
  return id;
}

Bytes expected_hmac(const std::string& secret, ByteView nonce, ByteView identity, std::uint8_t role) {
  Bytes message(nonce.begin(), nonce.end());
  message.insert(message.end(), identity.begin(), identity.end());
  message.push_back(role);
  auto mac = crypto::hmac_sha256(as_bytes(secret), message);
  return Bytes(mac.begin(), mac.end());
}

Bytes frame_of(const ServiceMessage& message) { return *service::encode_message(message); }

struct Peer {
  quic::Connection connection;
  rt::Queue<Bytes>::Sender out;
  service::NodeIdentity identity{};  // from its certificate
  service::Role role = service::Role::Server;
  bool signed_in = false;
  // Offers passed to this Server, oldest first: whose answer is next.
  std::deque<std::pair<service::Allocation, std::weak_ptr<Peer>>> pending;
};

asio::awaitable<void> write_frames(quic::SendStream send, rt::Queue<Bytes>::Receiver frames) {
  while (auto frame = co_await frames.recv()) {
    if (frame->empty()) {
      auto finished = co_await send.finish();
      (void)finished;
      break;
    }
    auto written = co_await send.write_all(*frame);
    if (!written) break;
  }
}

}  // namespace

struct ServiceStandIn::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)), relay(strand) {}

  std::string secret;
  identity::ServerIdentity id;
  quic::Endpoint endpoint;
  asio::strand<asio::any_io_executor> strand;
  udp::socket relay;
  udp::endpoint relay_at;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Mode mode = Mode::normal;
  std::vector<ServiceMessage> from_servers;
  int sign_ins = 0, refused = 0, connections = 0;
  std::vector<std::shared_ptr<Peer>> peers;
  std::shared_ptr<Peer> last_server;
  std::map<service::Allocation, std::vector<udp::endpoint>> registrants;
  bool recording = false;
  std::uint64_t received = 0;
  bool flooding = false;
  bool deaf_while_flooding = false;
  bool deaf = false;
  std::uint64_t flooded = 0;
  Bytes relayed;
  std::uint64_t relayed_count = 0;
  std::mt19937_64 random{std::random_device{}()};

  void send(const std::shared_ptr<Peer>& peer, const ServiceMessage& message) {
    (void)peer->out.try_send(frame_of(message));
  }
  std::shared_ptr<Peer> server_with(const service::NodeIdentity& identity) {
    for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
      if ((*it)->role == service::Role::Server && (*it)->identity == identity && !(*it)->connection.is_closed()) {
        return *it;
      }
    }
    return nullptr;
  }
};

namespace {

using State = ServiceStandIn::State;
using Mode = ServiceStandIn::Mode;

bool standin_deaf(State& state) {
  std::lock_guard lock(state.mu);
  return state.deaf || (state.flooding && state.deaf_while_flooding);
}

void handle(const std::shared_ptr<State>& state, const std::shared_ptr<Peer>& peer, const ServiceMessage& message,
            const std::array<std::uint8_t, 16>& nonce) {
  std::lock_guard lock(state->mu);
  if (peer->role == service::Role::Server || !peer->signed_in) {
    if (!std::holds_alternative<service::ConnectRequest>(message)) {
      ++state->received;
      if (state->from_servers.size() < kKeptMessages) state->from_servers.push_back(message);
    }
  }
  if (auto* sign_in = std::get_if<service::Register>(&message)) {
    bool role_ok = sign_in->role == service::Role::Server || sign_in->role == service::Role::Client;
    auto mac = expected_hmac(state->secret, nonce, sign_in->identity, static_cast<std::uint8_t>(sign_in->role));
    if (!role_ok || sign_in->hmac != mac || sign_in->identity != peer->identity) {
      ++state->refused;
      state->send(peer, service::ServiceError{401, "podpis nesouhlasí"});
    } else if (state->mode == Mode::refuse) {
      ++state->refused;
      state->send(peer, service::ServiceError{403, "odmítnuto zkouškou"});
    } else if (state->mode == Mode::close_after_register) {
      (void)peer->out.try_send(Bytes{});
    } else {
      ++state->sign_ins;
      peer->signed_in = true;
      peer->role = sign_in->role;
      if (peer->role == service::Role::Server) state->last_server = peer;
      state->send(peer, service::Registered{peer->connection.remote_address(), 3600, state->relay_at});
    }
  } else if (auto* request = std::get_if<service::ConnectRequest>(&message)) {
    auto server = state->server_with(request->target);
    if (!server) {
      state->send(peer, service::ServiceError{404, "Server není přihlášený"});
    } else {
      service::Allocation allocation;
      auto bits = state->random();
      for (int i = 0; i < 8; ++i) allocation[i] = static_cast<std::uint8_t>(bits >> (8 * i));
      server->pending.emplace_back(allocation, peer);
      state->send(server, service::ConnectOffer{peer->identity, request->candidates, allocation, state->relay_at});
    }
  } else if (auto* answer = std::get_if<service::ConnectAnswer>(&message)) {
    if (!peer->pending.empty()) {
      auto [allocation, phone] = peer->pending.front();
      peer->pending.pop_front();
      if (auto p = phone.lock()) {
        state->send(p, service::ConnectResult{answer->candidates, allocation, state->relay_at});
      }
    }
  }
  state->changed.notify_all();
}

asio::awaitable<void> serve_peer(std::shared_ptr<State> state, quic::Connection connection) {
  auto shaken = co_await connection.handshake();
  if (!shaken) co_return;
  auto peer = std::make_shared<Peer>();
  auto [out_tx, out_rx] = rt::Queue<Bytes>::bounded(kPeerBacklog);
  peer->out = out_tx;
  peer->connection = connection;
  peer->identity = identity_of_cert(*connection.peer_certificate());
  Mode mode;
  {
    std::lock_guard lock(state->mu);
    ++state->connections;
    mode = state->mode;
    state->peers.push_back(peer);
    state->changed.notify_all();
  }
  if (mode == Mode::silent) {
    auto ended = co_await connection.closed();
    (void)ended;
    co_return;
  }
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, write_frames(std::move(opened->send), std::move(out_rx)), "stand-in writer");

  std::array<std::uint8_t, 16> nonce;
  {
    std::lock_guard lock(state->mu);
    for (auto& b : nonce) b = static_cast<std::uint8_t>(state->random());
  }
  service::Challenge challenge;
  challenge.nonce = nonce;
  switch (mode) {
    case Mode::no_challenge_first: (void)out_tx.try_send(frame_of(service::QuotaStatus{1, 2, 3, false})); break;
    case Mode::garbage:
      (void)out_tx.try_send(Bytes{0x05, 0x00, 'n', 'o', 'p', 'e', '!'});
      (void)out_tx.try_send(Bytes{});
      break;
    case Mode::huge_body: {
      Bytes head;
      (void)frame::write_varint(std::uint64_t{1} << 40, head);
      head.push_back(0);
      head.resize(head.size() + 4096, 0xa5);
      (void)out_tx.try_send(std::move(head));
      break;
    }
    case Mode::unknown_types: (void)out_tx.try_send(*frame::encode(9, Bytes{0xa0})); break;
    default: break;
  }
  if (mode != Mode::garbage && mode != Mode::huge_body) (void)out_tx.try_send(frame_of(challenge));
  if (mode == Mode::unknown_types) (void)out_tx.try_send(*frame::encode(200, Bytes{0x01}));

  stream::FrameReader reader(std::move(opened->recv));
  while (true) {
    while (standin_deaf(*state)) co_await rt::sleep(std::chrono::milliseconds(50));
    auto next = co_await stream::read_frame(reader);
    if (!next || !*next) break;
    auto message = service::decode_message((**next).type, (**next).body);
    if (!message) continue;
    handle(state, peer, *message, nonce);
  }
  connection.close(0, "");
}

asio::awaitable<void> flood_peer(std::shared_ptr<State> state, rt::Queue<Bytes>::Sender out, Bytes chunk,
                                 std::uint64_t total, std::chrono::steady_clock::time_point until) {
  std::uint64_t sent = 0;
  while (sent < total && std::chrono::steady_clock::now() < until) {
    // A Server that holds the offers back fills the stream and then this
    // queue. The flood still ends on time: a deaf stand-in reads again only
    // once it has, so a wait for room past the end would never end.
    Bytes copy = chunk;
    auto queued = out.try_send(std::move(copy));
    if (queued == rt::TrySend::closed) break;
    if (queued == rt::TrySend::full) {
      co_await rt::sleep(std::chrono::milliseconds(2));
      continue;
    }
    sent += chunk.size();
    std::lock_guard lock(state->mu);
    state->flooded = sent;
  }
  std::lock_guard lock(state->mu);
  state->flooding = false;
  state->changed.notify_all();
}

// Opens a stream and writes `each` bytes on it, never to read from it again.
asio::awaitable<void> hoard_one(std::shared_ptr<State> state, quic::Connection connection, std::size_t each) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  static const Bytes piece(64 * 1024, 0x5c);
  for (std::size_t sent = 0; sent < each; sent += piece.size()) {
    auto n = std::min(piece.size(), each - sent);
    auto written = co_await opened->send.write_all(ByteView(piece).first(n));
    if (!written) break;
    std::lock_guard lock(state->mu);
    state->flooded += n;
  }
}

// Each stream on a task of its own: an opening or a write the Server holds
// back waits until the connection ends, and the hoard is over at `until`.
asio::awaitable<void> hoard_streams_on(std::shared_ptr<State> state, quic::Connection connection, int streams,
                                       std::size_t each, std::chrono::steady_clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) rt::spawn(executor, hoard_one(state, connection, each), "stand-in hoard");
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(state->mu);
      if (state->flooded >= static_cast<std::uint64_t>(streams) * each) break;
    }
    co_await rt::sleep(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(state->mu);
  state->flooding = false;
  state->changed.notify_all();
}

asio::awaitable<void> accept_peers(std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto incoming = co_await state->endpoint.accept();
    if (!incoming) break;
    rt::spawn(executor, serve_peer(state, *incoming), "stand-in peer");
  }
}

// Receive buffers of the Relay and of a shim's pumps.
constexpr std::size_t kRelayBatch = 8;
// Room in the stand-ins' sockets for the bursts an endpoint sends.
constexpr int kRelaySocketBuffer = 4 << 20;

void open_relay_socket(udp::socket& socket, const udp::endpoint& local, std::error_code& ec) {
  socket.open(local.protocol(), ec);
  if (!ec) datagrams::tune(socket, kRelaySocketBuffer);
  if (!ec) socket.bind(local, ec);
}

// Handles one datagram under the lock; true when it is to be passed on, whole
// (the allocation stays in front), to `to`: the allocation's other registrant.
bool relay_datagram(State& state, ByteView datagram, const udp::endpoint& from, udp::endpoint& to) {
  if (datagram.size() < 8) return false;
  service::Allocation allocation;
  std::copy(datagram.begin(), datagram.begin() + 8, allocation.begin());
  bool zero = std::all_of(allocation.begin(), allocation.end(), [](std::uint8_t b) { return b == 0; });
  if (zero && datagram.size() == 40) {
    service::NodeIdentity identity;
    std::copy(datagram.begin() + 8, datagram.end(), identity.begin());
    if (auto server = state.server_with(identity)) state.send(server, service::Bound{from});
    return false;
  }
  auto& known = state.registrants[allocation];
  if (datagram.size() == 9 && datagram[8] == 0) {
    if (std::find(known.begin(), known.end(), from) == known.end() && known.size() < 2) known.push_back(from);
    return false;
  }
  if (std::find(known.begin(), known.end(), from) == known.end()) return false;
  for (const auto& other : known) {
    if (other == from) continue;
    state.relayed_count += datagram.size() - 8;
    if (state.recording && state.relayed.size() < kRecordCap) {
      state.relayed.insert(state.relayed.end(), datagram.begin() + 8, datagram.end());
    }
    to = other;
    return true;
  }
  return false;
}

asio::awaitable<void> relay_loop(std::shared_ptr<State> state) {
  datagrams::Inbox inbox(kRelayBatch);
  std::vector<udp::endpoint> targets;
  std::vector<datagrams::Outgoing> out;
  while (true) {
    auto received = co_await datagrams::receive_some(&state->relay, &inbox);
    if (!received) {
      if (!state->relay.is_open()) break;
      continue;
    }
    // Targets first, then the datagrams that point at them.
    targets.resize(inbox.size());
    out.clear();
    {
      std::lock_guard lock(state->mu);
      for (std::size_t i = 0; i < inbox.size(); ++i) {
        if (!relay_datagram(*state, inbox[i], inbox.source(i), targets[i])) continue;
        out.push_back({{}, inbox[i], &targets[i]});
      }
    }
    // What cannot go out is lost, as on any network; the Relay goes on.
    auto sent = co_await datagrams::send_all(&state->relay, out);
    (void)sent;
  }
}

}  // namespace

ServiceStandIn::ServiceStandIn(rt::Runtime& rt, std::string secret, std::uint64_t receive_window)
    : rt_(rt), state_(std::make_shared<State>(rt.executor())) {
  state_->secret = std::move(secret);
  state_->id = *identity::generate("service");
  auto tls = *quic::TlsContext::create(quic::TlsContext::Role::server);
  (void)tls->set_certificate(state_->id.cert, state_->id.key);
  tls->set_alpn({"service/1"});
  tls->set_verifier([](ByteView) -> Result<void> { return {}; });
  quic::TransportSettings transport;
  transport.stream_receive_window = receive_window;
  quic::Endpoint::ServerConfig config{tls, transport};
  state_->endpoint = *quic::Endpoint::open(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), config);
  std::error_code ec;
  open_relay_socket(state_->relay, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  state_->relay_at = state_->relay.local_endpoint();
  rt::spawn(rt.executor(), accept_peers(state_), "stand-in accept");
  asio::co_spawn(state_->strand, relay_loop(state_), asio::detached);
}

ServiceStandIn::~ServiceStandIn() {
  state_->endpoint.close(0, "");
  auto state = state_;
  asio::post(state->strand, [state] {
    std::error_code ignored;
    state->relay.close(ignored);
  });
  std::lock_guard lock(state_->mu);
  for (auto& peer : state_->peers) peer->out.close();
}

std::string ServiceStandIn::address() const { return service::socket_address_text(state_->endpoint.local_addr()); }
std::string ServiceStandIn::fingerprint() const { return identity::fingerprint_hex(state_->id); }
service::SocketAddress ServiceStandIn::relay_address() const { return state_->relay_at; }

void ServiceStandIn::set_mode(Mode mode) {
  std::lock_guard lock(state_->mu);
  state_->mode = mode;
}

void ServiceStandIn::set_deaf(bool on) {
  std::lock_guard lock(state_->mu);
  state_->deaf = on;
}

void ServiceStandIn::set_recording(bool on) {
  std::lock_guard lock(state_->mu);
  state_->recording = on;
}

std::vector<ServiceMessage> ServiceStandIn::from_servers() const {
  std::lock_guard lock(state_->mu);
  return state_->from_servers;
}

int ServiceStandIn::sign_ins() const {
  std::lock_guard lock(state_->mu);
  return state_->sign_ins;
}

int ServiceStandIn::refused() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

int ServiceStandIn::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

bool ServiceStandIn::wait_for(const std::function<bool(const std::vector<ServiceMessage>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->from_servers); });
}

Result<void> ServiceStandIn::send_to_server(const ServiceMessage& message) {
  return send_raw_to_server(frame_of(message));
}

Result<void> ServiceStandIn::send_raw_to_server(Bytes bytes) {
  // The stream's queue may still be full of a flood that just ended: wait
  // for room, as the flood did.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    rt::TrySend sent;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->last_server) return fail("no Server signed in");
      sent = state_->last_server->out.try_send(std::move(bytes));
    }
    if (sent == rt::TrySend::sent) return {};
    if (sent == rt::TrySend::closed) return fail("its stream is gone");
    if (std::chrono::steady_clock::now() > deadline) return fail("its stream took nothing for a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServiceStandIn::drop_server() {
  std::lock_guard lock(state_->mu);
  if (state_->last_server) state_->last_server->connection.close(0, "dropped");
}

Result<void> ServiceStandIn::start_flood(Bytes chunk, std::uint64_t total, std::chrono::milliseconds limit,
                                        bool read_meanwhile) {
  std::lock_guard lock(state_->mu);
  if (!state_->last_server) return fail("no Server signed in");
  if (state_->flooding) return fail("a flood is under way");
  state_->flooding = true;
  state_->deaf_while_flooding = !read_meanwhile;
  state_->flooded = 0;
  rt::spawn(rt_.executor(),
            flood_peer(state_, state_->last_server->out, std::move(chunk), total,
                       std::chrono::steady_clock::now() + limit),
            "stand-in flood");
  return {};
}

Result<void> ServiceStandIn::start_hoard(int streams, std::size_t each, std::chrono::milliseconds limit) {
  std::lock_guard lock(state_->mu);
  if (!state_->last_server) return fail("no Server signed in");
  if (state_->flooding) return fail("a flood is under way");
  state_->flooding = true;
  state_->deaf_while_flooding = false;
  state_->flooded = 0;
  rt::spawn(rt_.executor(),
            hoard_streams_on(state_, state_->last_server->connection, streams, each,
                             std::chrono::steady_clock::now() + limit),
            "stand-in hoard");
  return {};
}

bool ServiceStandIn::flooding() const {
  std::lock_guard lock(state_->mu);
  return state_->flooding;
}

bool ServiceStandIn::wait_flood_end(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->flooding; });
}

std::uint64_t ServiceStandIn::flooded() const {
  std::lock_guard lock(state_->mu);
  return state_->flooded;
}

std::uint64_t ServiceStandIn::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

Bytes ServiceStandIn::relayed() const {
  std::lock_guard lock(state_->mu);
  return state_->relayed;
}

std::uint64_t ServiceStandIn::relayed_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->relayed_count;
}

// ---- the phone ----

struct PhoneSignalling::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), front(strand), back(strand) {}
  identity::ServerIdentity id;
  quic::Endpoint endpoint;
  quic::Connection connection;
  std::unique_ptr<quic::SendStream> send;
  std::unique_ptr<stream::FrameReader> reader;
  asio::strand<asio::any_io_executor> strand;
  udp::socket front;  // the test Client sends here
  udp::socket back;   // connected to the Relay
  service::Allocation allocation{};
  udp::endpoint client;
  bool client_known = false;
};

namespace {

using PhoneState = PhoneSignalling::State;

asio::awaitable<Result<ServiceMessage>> next_message(std::shared_ptr<PhoneState> state) {
  auto frame = co_await stream::read_frame(*state->reader);
  if (!frame) co_return fail(std::move(frame.error()));
  if (!*frame) co_return fail("the Service ended the stream");
  co_return service::decode_message((**frame).type, (**frame).body);
}

asio::awaitable<Result<void>> send_message(std::shared_ptr<PhoneState> state, ServiceMessage message) {
  auto frame = frame_of(message);
  co_return co_await state->send->write_all(frame);
}

asio::awaitable<Result<void>> sign_in_phone(std::shared_ptr<PhoneState> state, service::SocketAddress service,
                                            std::string pin, std::string secret) {
  auto executor = co_await asio::this_coro::executor;
  auto tls = CO_TRY(quic::TlsContext::create(quic::TlsContext::Role::client));
  CO_TRY(tls->set_certificate(state->id.cert, state->id.key));
  tls->set_alpn({"service/1"});
  tls->set_verifier([pin](ByteView cert) -> Result<void> {
    if (identity::fingerprint_hex(cert) == pin) return {};
    return fail("the Service's certificate is not the pinned one");
  });
  state->endpoint = CO_TRY(quic::Endpoint::open(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                std::nullopt));
  quic::TransportSettings transport;
  auto connected = co_await state->endpoint.connect(service, tls, transport);
  state->connection = CO_TRY(std::move(connected));
  auto stream = co_await state->connection.accept_stream();
  auto opened = CO_TRY(std::move(stream));
  state->send = std::make_unique<quic::SendStream>(std::move(opened.send));
  state->reader = std::make_unique<stream::FrameReader>(std::move(opened.recv));
  auto first = co_await next_message(state);
  auto challenge_message = CO_TRY(std::move(first));
  auto* challenge = std::get_if<service::Challenge>(&challenge_message);
  if (!challenge) co_return fail("no Challenge first");
  auto identity = identity_of_cert(state->id.cert);
  service::Register sign_in{1, 0, identity, service::Role::Client, {},
                            expected_hmac(secret, challenge->nonce, identity, 1)};
  auto sent = co_await send_message(state, sign_in);
  CO_TRY(std::move(sent));
  while (true) {
    auto next = co_await next_message(state);
    auto message = CO_TRY(std::move(next));
    if (std::holds_alternative<service::Registered>(message)) co_return Result<void>();
    if (auto* error = std::get_if<service::ServiceError>(&message)) co_return failf("refused: {}", error->description);
  }
}

asio::awaitable<Result<service::ConnectResult>> request_server(std::shared_ptr<PhoneState> state,
                                                               service::ConnectRequest request) {
  auto sent = co_await send_message(state, request);
  CO_TRY(std::move(sent));
  while (true) {
    auto next = co_await next_message(state);
    auto message = CO_TRY(std::move(next));
    if (auto* result = std::get_if<service::ConnectResult>(&message)) co_return *result;
    if (auto* error = std::get_if<service::ServiceError>(&message)) co_return failf("refused: {}", error->description);
  }
}

// The test Client's datagrams out to the Relay, the allocation in front.
asio::awaitable<void> shim_out(std::shared_ptr<PhoneState> state) {
  datagrams::Inbox inbox(kRelayBatch);
  std::vector<datagrams::Outgoing> out;
  const ByteView allocation(state->allocation);
  while (true) {
    auto received = co_await datagrams::receive_some(&state->front, &inbox);
    if (!received) {
      if (!state->front.is_open()) break;
      continue;
    }
    out.clear();
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      state->client = inbox.source(i);
      state->client_known = true;
      out.push_back({allocation, inbox[i]});
    }
    auto sent = co_await datagrams::send_all(&state->back, out);
    if (!sent && !state->back.is_open()) break;
  }
}

// The Relay's datagrams in to the test Client, the allocation taken off.
asio::awaitable<void> shim_in(std::shared_ptr<PhoneState> state) {
  datagrams::Inbox inbox(kRelayBatch);
  std::vector<datagrams::Outgoing> out;
  while (true) {
    auto received = co_await datagrams::receive_some(&state->back, &inbox);
    if (!received) {
      if (!state->back.is_open()) break;
      continue;
    }
    if (!state->client_known) continue;
    out.clear();
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      if (inbox[i].size() < 8) continue;
      out.push_back({{}, inbox[i].subspan(8), &state->client});
    }
    auto sent = co_await datagrams::send_all(&state->front, out);
    (void)sent;
  }
}

}  // namespace

Result<std::unique_ptr<PhoneSignalling>> PhoneSignalling::connect(rt::Runtime& rt, const std::string& service_address,
                                                                  const std::string& service_fingerprint,
                                                                  const std::string& secret) {
  auto state = std::make_shared<State>(rt.executor());
  state->id = TRY(identity::generate("phone"));
  auto address = TRY(service::parse_socket_address(service_address));
  auto signed_in = rt.block_on(rt::timeout(60s, sign_in_phone(state, address, service_fingerprint, secret)));
  if (!signed_in) return fail(std::move(signed_in.error()));
  TRY(std::move(*signed_in));
  return std::unique_ptr<PhoneSignalling>(new PhoneSignalling(rt, std::move(state)));
}

PhoneSignalling::~PhoneSignalling() {
  state_->connection.close(0, "");
  state_->endpoint.close(0, "");
  auto state = state_;
  asio::post(state->strand, [state] {
    std::error_code ignored;
    state->front.close(ignored);
    state->back.close(ignored);
  });
}

Result<service::ConnectResult> PhoneSignalling::request(const service::NodeIdentity& target,
                                                        std::vector<service::Candidate> candidates,
                                                        std::chrono::milliseconds limit) {
  service::ConnectRequest request{target, std::move(candidates)};
  auto result = rt_.block_on(rt::timeout(limit, request_server(state_, request)));
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

Result<service::SocketAddress> PhoneSignalling::open_shim(const service::ConnectResult& result) {
  state_->allocation = result.allocation;
  std::error_code ec;
  open_relay_socket(state_->front, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  auto any = result.relay.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any());
  if (!ec) open_relay_socket(state_->back, udp::endpoint(any, 0), ec);
  if (!ec) state_->back.connect(result.relay, ec);
  if (ec) return fail(ec.message());
  Bytes registration(result.allocation.begin(), result.allocation.end());
  registration.push_back(0);
  state_->back.send(asio::buffer(registration), 0, ec);
  auto front = state_->front.local_endpoint(ec);
  asio::co_spawn(state_->strand, shim_out(state_), asio::detached);
  asio::co_spawn(state_->strand, shim_in(state_), asio::detached);
  return front;
}

}  // namespace vemor::testing
