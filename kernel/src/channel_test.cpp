#include "kernel/src/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <fmt/ranges.h>

#include "platform/crypto.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::channel {
namespace {

using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using stream::StreamKind;
using testing::TestClient;
using testing::TestStream;

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Message types of the stand-in session below.
constexpr std::uint64_t kEcho = 1;
constexpr std::uint64_t kSendBulk = 200;  // body[0] frames of 64 KiB come back, type kBulk
constexpr std::uint64_t kBulk = 201;

// What the stand-in session saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> handshake_errors;
  std::vector<std::string> fingerprints;
  std::vector<bool> relayed;
  std::vector<std::optional<StreamKind>> kinds;
  std::vector<std::string> stream_errors;

  template <class T>
  void add(std::vector<T>& list, T value) {
    std::lock_guard lock(mu);
    list.push_back(std::move(value));
  }
  template <class T>
  std::vector<T> get(const std::vector<T>& list) {
    std::lock_guard lock(mu);
    return list;
  }
};

// A stand-in for the session: reads each stream's kind, sets its send side by
// kind and answers its frames (an echo, or a bulk of 64 KiB frames).
awaitable<void> serve_stream(std::shared_ptr<Seen> seen, std::shared_ptr<pacer::Pacer> pacer, quic::BiStream s) {
  stream::FrameReader reader(std::move(s.recv));
  stream::PacedSend send(std::move(s.send));
  auto kind = co_await stream::read_kind(reader);
  if (!kind) {
    seen->add(seen->stream_errors, kind.error().joined());
    co_return;
  }
  seen->add(seen->kinds, *kind);
  if (!*kind) co_return;  // an unknown kind is refused: the stream is dropped
  configure_send(pacer, send, **kind);
  for (;;) {
    auto got = co_await stream::read_frame(reader);
    if (!got) {
      seen->add(seen->stream_errors, got.error().joined());
      co_return;
    }
    if (!*got) break;
    const frame::Frame& f = **got;
    // A bulk request is answered one frame at a time, as a session's writer
    // would take them from its queue.
    const bool bulk = f.type == kSendBulk && !f.body.empty();
    const int count = bulk ? f.body[0] : 1;
    for (int i = 0; i < count; ++i) {
      auto answer = bulk ? frame::encode(kBulk, Bytes(65536, 0x42)) : frame::encode(f.type, f.body);
      auto written = co_await stream::write_frame(send, *answer);
      if (!written) {
        seen->add(seen->stream_errors, written.error().joined());
        co_return;
      }
    }
  }
  auto finished = co_await stream::finish(send);
  (void)finished;
}

awaitable<void> serve_connection(std::shared_ptr<Seen> seen, quic::Connection conn) {
  auto established = co_await conn.handshake();
  if (!established) {
    seen->add(seen->handshake_errors, established.error().joined());
    co_return;
  }
  seen->add(seen->fingerprints, peer_fingerprint(conn).value_or(""));
  seen->add(seen->relayed, relay::is_relay_address(conn.remote_address()));
  auto pacer = pacer::Pacer::create(conn);
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_stream(seen, pacer, std::move(*s)), asio::detached);
  }
}

awaitable<void> serve(std::shared_ptr<Seen> seen, quic::Endpoint endpoint) {
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(seen, *conn), asio::detached);
  }
}

awaitable<Result<std::unique_ptr<TestClient>>> connect_client(asio::any_io_executor ex, udp::endpoint server,
                                                              std::string fingerprint, TestClient::Options options) {
  co_return co_await TestClient::connect(ex, server, fingerprint, std::move(options));
}

awaitable<Result<frame::Frame>> round_trip(TestStream& s, std::uint64_t type, Bytes body) {
  auto sent = co_await s.send(type, body);
  if (!sent) co_return fail(sent.error());
  auto got = co_await s.recv();
  if (!got) co_return fail(got.error());
  if (!*got) co_return fail("the stream ended");
  co_return std::move(**got);
}

awaitable<Result<TestStream>> open_kind(TestClient& client, std::uint64_t kind) {
  co_return co_await client.open_stream(kind);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_id_ = *identity::generate("server");
    paired_ = new_paired_state({});
  }
  void TearDown() override {
    clients_.clear();
    for (auto& e : endpoints_) e.close(0, "");
    // A close that never completes fails the test instead of holding up the run.
    for (auto& e : endpoints_) {
      auto idle = asio::co_spawn(rt_.executor(), e.wait_idle(), asio::use_future);
      EXPECT_EQ(idle.wait_for(60s), std::future_status::ready) << "a closed endpoint did not become idle";
    }
  }

  quic::Endpoint start_server(const quic::TransportSettings& transport = relay::transport_config()) {
    auto opened = open_endpoint(rt_.executor(), kLoopback, server_id_, paired_, transport);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().joined());
    endpoints_.push_back(opened->endpoint);
    asio::co_spawn(rt_.executor(), serve(seen_, opened->endpoint), asio::detached);
    return opened->endpoint;
  }

  Result<TestClient*> connect(const udp::endpoint& to, TestClient::Options options = {}) {
    auto client = run_for(connect_client(rt_.executor(), to, identity::fingerprint_hex(server_id_), options), 60s);
    if (!client) return fail("the connection attempt hung");
    if (!*client) return fail(client->error());
    clients_.push_back(std::move(**client));
    return clients_.back().get();
  }

  template <class T>
  static awaitable<std::optional<T>> optional_of(awaitable<T> body) {
    co_return co_await std::move(body);
  }
  template <class T>
  std::optional<T> run_for(awaitable<T> body, std::chrono::milliseconds limit) {
    auto future = asio::co_spawn(rt_.executor(), optional_of(std::move(body)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Waits until `done` holds (the stand-in session works on its own tasks).
  bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  rt::Runtime rt_{4};
  identity::ServerIdentity server_id_;
  std::shared_ptr<PairedState> paired_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::vector<quic::Endpoint> endpoints_;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

TEST_F(ChannelTest, PinningDecidesWhichClientsConnect) {
  auto server = start_server();
  auto phone = *identity::generate("client");
  auto stranger = *identity::generate("client");
  add_paired_device(*paired_, identity::fingerprint_hex(phone));

  TestClient::Options as_phone;
  as_phone.identity = phone;
  auto paired = connect(server.local_addr(), as_phone);
  ASSERT_TRUE(paired.has_value()) << paired.error().joined();
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->fingerprints).size() == 1; }));
  EXPECT_EQ(seen_->get(seen_->fingerprints)[0], identity::fingerprint_hex(phone));

  struct Refused {
    const char* name;
    TestClient::Options options;
  };
  TestClient::Options as_stranger, without_certificate, other_protocol;
  as_stranger.identity = stranger;
  without_certificate.present_certificate = false;
  other_protocol.identity = phone;
  other_protocol.alpn = "vm/2";
  const Refused refused[] = {
      {"a stranger while pairing is closed", as_stranger},
      {"no certificate", without_certificate},
      {"ALPN vm/2", other_protocol},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto attempt = connect(server.local_addr(), r.options);
    EXPECT_FALSE(attempt.has_value());
  }
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->handshake_errors).size() == 3; }));
  // The Server ends each refused handshake in a task of its own, after the
  // Client has heard of it: on a busy machine the next attempt's end may be
  // noted first.
  auto errors = seen_->get(seen_->handshake_errors);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "certifikát Klienta není mezi spárovanými"), 1)
      << fmt::format("{}", fmt::join(errors, " | "));

  // While pairing is open any certificate is admitted...
  set_pairing_open(*paired_, true);
  auto newcomer = connect(server.local_addr(), as_stranger);
  EXPECT_TRUE(newcomer.has_value()) << newcomer.error().joined();
  // ...but never the lack of one: the session knows a device only by it.
  EXPECT_FALSE(connect(server.local_addr(), without_certificate).has_value());
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->handshake_errors).size() == 4; }));
  // Once pairing is closed, a certificate never paired is refused again, on
  // every new handshake.
  set_pairing_open(*paired_, false);
  auto late = connect(server.local_addr(), as_stranger);
  EXPECT_FALSE(late.has_value());
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->handshake_errors).size() == 5; }));
  EXPECT_EQ(seen_->get(seen_->handshake_errors)[4], "certifikát Klienta není mezi spárovanými");
  // Only the phone and the newcomer reached the session.
  EXPECT_TRUE(eventually([&] { return seen_->get(seen_->fingerprints).size() == 2; }));
}

TEST_F(ChannelTest, PairedDevicesAreAListWithoutDuplicates) {
  const std::string a(64, 'a'), b(64, 'b');
  auto state = new_paired_state({a});
  add_paired_device(*state, a);
  add_paired_device(*state, b);
  EXPECT_EQ(state->snapshot().devices, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(remove_paired_device(*state, a));
  EXPECT_FALSE(remove_paired_device(*state, a));
  set_pairing_open(*state, true);
  EXPECT_EQ(describe(state->snapshot()), fmt::format("Paired {{ devices: [\"{}\"], pairing_open: true }}", b));
  EXPECT_EQ(PinnedClients(state).describe(),
            fmt::format("PinnedClients {{ pairings: Paired {{ devices: [\"{}\"], pairing_open: true }} }}", b));

  // The computed fingerprint is lowercase: an entry in capitals never matches.
  auto client = *identity::generate("client");
  std::string upper = identity::fingerprint_hex(client);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto shouting = new_paired_state({upper});
  EXPECT_FALSE(PinnedClients(shouting).check(client.cert).has_value());
  add_paired_device(*shouting, identity::fingerprint_hex(client));
  EXPECT_TRUE(PinnedClients(shouting).check(client.cert).has_value());
}

TEST_F(ChannelTest, StreamKindsAreReadFromTheirFirstBytes) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  auto client = connect(server.local_addr());
  ASSERT_TRUE(client.has_value()) << client.error().joined();
  for (std::uint64_t kind : {1, 2, 3, 4, 0, 5}) {
    auto s = run_for(open_kind(**client, kind), 60s);
    ASSERT_TRUE(s.has_value() && s->has_value());
    if (kind >= 1 && kind <= 4) {
      auto echoed = run_for(round_trip(**s, kEcho, to_bytes("kind")), 60s);
      ASSERT_TRUE(echoed.has_value() && echoed->has_value()) << kind;
      EXPECT_EQ(to_string((*echoed)->body), "kind");
    }
  }
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->kinds).size() == 6; }));
  auto kinds = seen_->get(seen_->kinds);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::optional<StreamKind>>{std::nullopt, std::nullopt, StreamKind::Control,
                                                           StreamKind::Conversation, StreamKind::Documents,
                                                           StreamKind::Preview}));
}

TEST_F(ChannelTest, FramesUpToOneMebibyteTravelBothWaysAndLargerOnesEndTheirStream) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  auto client = connect(server.local_addr());
  ASSERT_TRUE(client.has_value()) << client.error().joined();
  auto control = run_for(open_kind(**client, 1), 60s);
  ASSERT_TRUE(control.has_value() && control->has_value());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{frame::kMaxBody}}) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    auto echoed = run_for(round_trip(**control, kEcho, body), 60s);
    ASSERT_TRUE(echoed.has_value() && echoed->has_value()) << size;
    EXPECT_EQ((*echoed)->body, body) << size;
  }

  // A frame that announces one byte too many ends that stream alone.
  Bytes announcement;
  ASSERT_TRUE(frame::write_varint(frame::kMaxBody + 1, announcement).has_value());
  ASSERT_TRUE(rt_.block_on((*control)->send_raw(announcement)).has_value());
  ASSERT_TRUE(eventually([&] { return !seen_->get(seen_->stream_errors).empty(); }));
  EXPECT_EQ(seen_->get(seen_->stream_errors)[0], "rámec hlásí tělo 1048577 B, mez je 1048576 B");
  auto other = run_for(open_kind(**client, 2), 60s);
  ASSERT_TRUE(other.has_value() && other->has_value());
  auto echoed = run_for(round_trip(**other, kEcho, to_bytes("still here")), 60s);
  ASSERT_TRUE(echoed.has_value() && echoed->has_value());
  EXPECT_EQ(to_string((*echoed)->body), "still here");
}

struct Overtaking {
  std::size_t bulk_frames_before = 0;
  std::size_t bulk_frames_total = 0;
};

awaitable<void> count_frames(std::shared_ptr<TestStream> s, std::shared_ptr<std::atomic<std::size_t>> count,
                             std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    auto got = co_await s->recv();
    if (!got || !*got) break;
    count->fetch_add(1);
  }
  ended->store(true);
}

awaitable<Result<Overtaking>> overtake(TestClient* client, std::size_t bulk) {
  auto docs_opened = co_await client->open_stream(StreamKind::Documents);
  if (!docs_opened) co_return fail(docs_opened.error());
  auto docs = std::make_shared<TestStream>(std::move(*docs_opened));
  auto conv_opened = co_await client->open_stream(StreamKind::Conversation);
  if (!conv_opened) co_return fail(conv_opened.error());
  Bytes request(1, static_cast<std::uint8_t>(bulk));
  auto asked = co_await docs->send(kSendBulk, request);
  if (!asked) co_return fail(asked.error());
  auto finished = co_await docs->finish();
  if (!finished) co_return fail(finished.error());
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, count_frames(docs, count, ended), asio::detached);
  while (count->load() == 0) co_await rt::sleep(1ms);  // the Documents data is flowing
  auto echoed = co_await round_trip(*conv_opened, kEcho, to_bytes("event"));
  if (!echoed) co_return fail(echoed.error());
  Overtaking result;
  result.bulk_frames_before = count->load();
  while (!ended->load()) co_await rt::sleep(5ms);
  result.bulk_frames_total = count->load();
  co_return result;
}

TEST_F(ChannelTest, ConversationFrameOvertakesQueuedDocumentsData) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  auto client = connect(server.local_addr());
  ASSERT_TRUE(client.has_value()) << client.error().joined();
  auto run = run_for(overtake(*client, 100), 60s);
  ASSERT_TRUE(run.has_value() && run->has_value()) << (run && !*run ? (*run).error().joined() : "hung");
  EXPECT_EQ((*run)->bulk_frames_total, 100u);
  EXPECT_LT((*run)->bulk_frames_before, 50u) << (*run)->bulk_frames_before;
}

TEST_F(ChannelTest, RelayedConnectionsAreToldApart) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  // What a Relay bridge delivers from: a local socket whose address is in the set.
  auto bridge = std::make_unique<udp::socket>(rt_.executor(), kLoopback);
  const udp::endpoint bridge_address = bridge->local_endpoint();
  relay::add_relay_address(bridge_address);
  EXPECT_TRUE(relay::is_relay_address(bridge_address));
  {
    testing::UdpForwarder through_bridge(rt_.executor(), server.local_addr(), *bridge);
    auto relayed = connect(through_bridge.front_address());
    ASSERT_TRUE(relayed.has_value()) << relayed.error().joined();
    auto direct = connect(server.local_addr());
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(eventually([&] { return seen_->get(seen_->relayed).size() == 2; }));
    auto relayed_flags = seen_->get(seen_->relayed);
    EXPECT_EQ(std::count(relayed_flags.begin(), relayed_flags.end(), true), 1);
    clients_.clear();
  }
  relay::remove_relay_address(bridge_address);
  bridge.reset();
  EXPECT_FALSE(relay::is_relay_address(bridge_address));

  // The same address after the bridge has ended: a direct connection.
  asio::ip::udp::socket reused(rt_.executor(), bridge_address);
  testing::UdpForwarder same_address(rt_.executor(), server.local_addr(), reused);
  auto again = connect(same_address.front_address());
  ASSERT_TRUE(again.has_value()) << again.error().joined();
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->relayed).size() == 3; }));
  EXPECT_FALSE(seen_->get(seen_->relayed)[2]);
  clients_.clear();
}

TEST_F(ChannelTest, EndpointTakesASystemPortAndRefusesATakenOne) {
  auto opened = open_endpoint(rt_.executor(), kLoopback, server_id_, paired_);
  ASSERT_TRUE(opened.has_value());
  endpoints_.push_back(opened->endpoint);
  auto address = local_addr(opened->endpoint);
  ASSERT_TRUE(address.has_value());
  EXPECT_NE(address->port(), 0);
  EXPECT_EQ(opened->socket->describe(), fmt::format("SocketWithOwnSend {{ inner: UdpSocket 127.0.0.1:{} }}",
                                                    address->port()));

  auto second = open_endpoint(rt_.executor(), *address, server_id_, paired_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain()[0], fmt::format("naslouchání na 127.0.0.1:{}", address->port()));
  EXPECT_EQ(second.error().os_error(), EADDRINUSE);

  // A datagram sent through the endpoint's socket leaves from its port.
  asio::ip::udp::socket listener(rt_.executor(), kLoopback);
  ASSERT_TRUE(opened->socket->send_to(listener.local_endpoint(), to_bytes("punch")).has_value());
  Bytes buf(16);
  udp::endpoint from;
  std::size_t n = listener.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(to_string(ByteView(buf).first(n)), "punch");
  EXPECT_EQ(from.port(), address->port());

  // A server identity whose key TLS cannot use is refused while building.
  auto broken = server_id_;
  broken.key = to_bytes("not a key");
  auto refused = server_tls_config(broken, paired_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain()[0], "certifikát Serveru");
}

// A key and a certificate that do not belong together (one of the two
// files damaged, or the two taken from different backups) sign handshakes
// that no Client accepts: the Server would run and show its pairing code,
// and no phone could ever reach it. It is refused while building instead.
TEST(ServerTls, AKeyThatIsNotTheCertificatesIsRefusedWhileBuilding) {
  const auto ours = *identity::generate("server");
  const auto other = *identity::generate("server");
  auto flipped = ours;
  flipped.key.back() ^= 0x01;  // one bit of the private key
  struct Case {
    const char* name;
    Bytes key, cert;
  } cases[] = {
      {"another identity's key", other.key, ours.cert},
      {"another identity's certificate", ours.key, other.cert},
      {"a private key with one bit flipped", flipped.key, ours.cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = server_tls_config({c.key, c.cert, false}, new_paired_state({}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain()[0], "certifikát Serveru");
  }
  EXPECT_TRUE(server_tls_config(ours, new_paired_state({})).has_value());
}

awaitable<Result<std::vector<TestStream>>> hog(TestClient* client, int streams) {
  std::vector<TestStream> opened;
  Bytes request(1, 40);  // 40 frames of 64 KiB on every stream, never read
  for (int i = 0; i < streams; ++i) {
    auto s = co_await client->open_stream(StreamKind::Control);
    if (!s) co_return fail(s.error());
    auto asked = co_await s->send(kSendBulk, request);
    if (!asked) co_return fail(asked.error());
    opened.push_back(std::move(*s));
  }
  co_return opened;
}

awaitable<Result<void>> echo_round(TestClient* client, StreamKind kind, int frames) {
  auto s = co_await client->open_stream(kind);
  if (!s) co_return fail(s.error());
  for (int i = 0; i < frames; ++i) {
    Bytes body = crypto::random_bytes(static_cast<std::size_t>(i) * 797 % 16384);
    auto echoed = co_await round_trip(*s, kEcho, body);
    if (!echoed) co_return fail(echoed.error());
    if (echoed->body != body) co_return fail("an echo came back different");
  }
  auto finished = co_await s->finish();
  if (!finished) co_return fail(finished.error());
  auto end = co_await s->recv();
  if (!end) co_return fail(end.error());
  if (*end) co_return fail("a frame after the last one");
  co_return Result<void>{};
}

TEST_F(ChannelTest, APeerThatNeverReadsHoldsOnlyItsOwnStreams) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  auto greedy = connect(server.local_addr());
  ASSERT_TRUE(greedy.has_value()) << greedy.error().joined();
  auto streams = run_for(hog(*greedy, 100), 60s);
  ASSERT_TRUE(streams.has_value() && streams->has_value()) << (streams && !*streams ? (*streams).error().joined() : "");

  // The server has taken up every one of them.
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->kinds).size() == 100; }));

  auto polite = connect(server.local_addr());
  ASSERT_TRUE(polite.has_value()) << polite.error().joined();
  auto answered = run_for(echo_round(*polite, StreamKind::Control, 20), 60s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->has_value()) << answered->error().joined();

  // The greedy peer leaves: its hundred writers end with the connection.
  (*greedy)->close(0, "");
  ASSERT_TRUE(eventually([&] { return seen_->get(seen_->stream_errors).size() == 100; }));
  for (const auto& e : seen_->get(seen_->stream_errors)) {
    EXPECT_TRUE(e == "zápis rámce: the peer closed the connection (code 0)" ||
                e == "čtení proudu: the peer closed the connection (code 0)")
        << e;
  }
  ASSERT_TRUE(eventually([&] { return server.connection_count() == 1; }));
}

// Nine streams each carry the first 1,000,000 bytes of a frame of the
// largest size; only then does the Client go on with anything else. The
// Server must take every frame's bytes and keep answering meanwhile: a frame
// cannot complete until its last byte arrives, so no bytes it is waiting for
// may be refused for want of room that its own unfinished frames hold.
awaitable<Result<void>> large_frames_begun_everywhere(TestClient* client) {
  constexpr int kStreams = 9;
  constexpr std::size_t kFirstPart = 1'000'000;
  Bytes body(frame::kMaxBody);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  auto whole = frame::encode(kEcho, body);
  if (!whole) co_return fail(whole.error());
  const ByteView encoded(*whole);
  std::vector<TestStream> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = co_await client->open_stream(StreamKind::Documents);
    if (!s) co_return fail(s.error());
    auto begun = co_await s->send_raw(encoded.first(kFirstPart));
    if (!begun) co_return fail(begun.error());
    streams.push_back(std::move(*s));
  }
  auto control = co_await client->open_stream(StreamKind::Control);
  if (!control) co_return fail(control.error());
  auto echoed = co_await round_trip(*control, kEcho, to_bytes("meanwhile"));
  if (!echoed) co_return fail(echoed.error().context("a small frame while the large ones are under way"));
  for (auto& s : streams) {
    auto rest = co_await s.send_raw(encoded.subspan(kFirstPart));
    if (!rest) co_return fail(rest.error());
  }
  for (auto& s : streams) {
    auto got = co_await s.recv();
    if (!got) co_return fail(got.error());
    if (!*got) co_return fail("a stream ended without its echo");
    if ((*got)->body != body) co_return fail("an echo came back different");
  }
  co_return Result<void>{};
}

TEST_F(ChannelTest, LargeFramesBegunOnManyStreamsDoNotStallTheConnection) {
  set_pairing_open(*paired_, true);
  auto server = start_server();
  auto client = connect(server.local_addr());
  ASSERT_TRUE(client.has_value()) << client.error().joined();
  auto run = run_for(large_frames_begun_everywhere(*client), 120s);
  ASSERT_TRUE(run.has_value()) << "the connection stalled";
  EXPECT_TRUE(run->has_value()) << run->error().joined();
}

// Fifty handshakes at once on one busy runtime can take longer than the
// transport's usual ten seconds: both sides get a minute.
quic::TransportSettings patient(quic::TransportSettings t) {
  t.handshake_timeout = std::chrono::seconds(60);
  return t;
}

awaitable<Result<void>> busy_client(asio::any_io_executor ex, udp::endpoint server, std::string fingerprint) {
  TestClient::Options options;
  options.transport = patient(options.transport);
  auto connected = co_await TestClient::connect(ex, server, fingerprint, std::move(options));
  if (!connected) co_return fail(connected.error());
  std::unique_ptr<TestClient> client = std::move(*connected);
  std::vector<std::future<Result<void>>> rounds;
  for (StreamKind kind : {StreamKind::Control, StreamKind::Conversation, StreamKind::Documents, StreamKind::Preview}) {
    rounds.push_back(asio::co_spawn(ex, echo_round(client.get(), kind, 10), asio::use_future));
  }
  Result<void> outcome;
  for (auto& round : rounds) {
    while (round.wait_for(0s) != std::future_status::ready) co_await rt::sleep(5ms);
    auto done = round.get();
    if (!done && outcome) outcome = fail(done.error());
  }
  co_return outcome;
}

TEST_F(ChannelTest, FiftyClientsAtOnce) {
  set_pairing_open(*paired_, true);
  auto server = start_server(patient(relay::transport_config()));
  std::vector<std::future<Result<void>>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(asio::co_spawn(
        rt_.executor(), busy_client(rt_.executor(), server.local_addr(), identity::fingerprint_hex(server_id_)),
        asio::use_future));
  }
  for (auto& c : clients) {
    ASSERT_EQ(c.wait_for(120s), std::future_status::ready);
    auto outcome = c.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().joined();
  }
  EXPECT_EQ(seen_->get(seen_->fingerprints).size(), 50u);
  EXPECT_TRUE(seen_->get(seen_->stream_errors).empty());
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));
}

}  // namespace
}  // namespace vemor::channel
