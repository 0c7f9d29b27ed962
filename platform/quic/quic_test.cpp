#include "platform/quic/quic.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "kernel/src/identity.h"
#include "platform/crypto.h"
#include "platform/quic/core.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::quic {
namespace {

using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// ---- certificates and TLS ----

identity::ServerIdentity make_identity(std::string_view name) {
  auto id = identity::generate(name);
  EXPECT_TRUE(id.has_value());
  return *id;
}

Bytes sha(ByteView cert) {
  auto h = crypto::sha256(cert);
  return Bytes(h.begin(), h.end());
}

// Admits exactly the certificates listed.
PeerVerifier pin(std::vector<Bytes> certs) {
  return [certs = std::move(certs)](ByteView cert) -> Result<void> {
    for (const auto& c : certs)
      if (sha(c) == sha(cert)) return {};
    return fail("not pinned");
  };
}

std::shared_ptr<TlsContext> tls_for(TlsContext::Role role, const identity::ServerIdentity* id, PeerVerifier verifier,
                                    std::string alpn = "test/1") {
  auto tls = TlsContext::create(role);
  EXPECT_TRUE(tls.has_value());
  if (id) {
    EXPECT_TRUE((*tls)->set_certificate(id->cert, id->key).has_value());
  }
  (*tls)->set_alpn({std::move(alpn)});
  (*tls)->set_verifier(std::move(verifier));
  EXPECT_TRUE((*tls)->check_quic().has_value());
  return *tls;
}

// Many tests' handshakes at once on a loaded two-core machine can take longer
// than the transport's usual ten seconds: every handshake here gets a minute.
TransportSettings patient(TransportSettings t = {}) {
  t.handshake_timeout = std::chrono::seconds(60);
  return t;
}

// ---- coroutines the tests run ----

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<Result<Bytes>> read_to_end(RecvStream& recv) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

awaitable<Result<void>> write_and_finish(SendStream& send, ByteView data) {
  auto written = co_await send.write_all(data);
  if (!written) co_return written;
  co_return co_await send.finish();
}

awaitable<void> echo_stream(BiStream stream) {
  auto data = co_await read_to_end(stream.recv);
  if (!data) co_return;
  auto done = co_await write_and_finish(stream.send, *data);
  (void)done;
}

awaitable<void> echo_connection(Connection conn) {
  auto established = co_await conn.handshake();
  if (!established) co_return;
  for (;;) {
    auto stream = co_await conn.accept_stream();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*stream)), asio::detached);
  }
}

awaitable<void> echo_server(Endpoint endpoint) {
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_connection(std::move(*conn)), asio::detached);
  }
}

// Sends `data` on a new stream and returns what comes back.
awaitable<Result<Bytes>> echo_over(Connection conn, Bytes data) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  auto done = co_await write_and_finish(opened->send, data);
  if (!done) co_return fail(done.error());
  co_return co_await read_to_end(opened->recv);
}

// Like echo_over, with the data written in pieces whose sizes cycle through
// `pieces`.
awaitable<Result<Bytes>> echo_in_pieces(Connection conn, Bytes data, std::vector<std::size_t> pieces) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    auto written = co_await opened->send.write_all(ByteView(data).subspan(at, n));
    if (!written) co_return fail(written.error());
    at += n;
  }
  auto finished = co_await opened->send.finish();
  if (!finished) co_return fail(finished.error());
  co_return co_await read_to_end(opened->recv);
}

// The first accepted connection with its handshake's outcome.
struct Accepted {
  Connection conn;
  Result<void> handshake;
};
awaitable<Accepted> accept_one(Endpoint endpoint) {
  auto conn = co_await endpoint.accept();
  if (!conn) co_return Accepted{{}, fail(conn.error())};
  auto handshake = co_await conn->handshake();
  co_return Accepted{*conn, std::move(handshake)};
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_id_ = make_identity("server");
    client_id_ = make_identity("client");
  }
  void TearDown() override {
    for (auto& e : endpoints_) e.close(0, "");
    // A close that never completes fails the test instead of holding up the run.
    for (auto& e : endpoints_) {
      auto idle = asio::co_spawn(rt_.executor(), e.wait_idle(), asio::use_future);
      EXPECT_EQ(idle.wait_for(60s), std::future_status::ready) << "a closed endpoint did not become idle";
    }
  }

  Endpoint open_server(PeerVerifier verifier, TransportSettings transport = {}, std::string alpn = "test/1") {
    auto tls = tls_for(TlsContext::Role::server, &server_id_, std::move(verifier), std::move(alpn));
    auto e = Endpoint::open(rt_.executor(), kLoopback, Endpoint::ServerConfig{tls, patient(transport)});
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().joined());
    endpoints_.push_back(*e);
    return *e;
  }
  Endpoint open_echo_server(TransportSettings transport = {}) {
    auto server = open_server(pin({client_id_.cert}), transport);
    asio::co_spawn(rt_.executor(), echo_server(server), asio::detached);
    return server;
  }
  Endpoint open_client() {
    auto e = Endpoint::open(rt_.executor(), kLoopback, std::nullopt);
    EXPECT_TRUE(e.has_value());
    endpoints_.push_back(*e);
    return *e;
  }
  std::shared_ptr<TlsContext> client_tls(std::string alpn = "test/1") {
    return tls_for(TlsContext::Role::client, &client_id_, pin({server_id_.cert}), std::move(alpn));
  }
  Connection connect(const udp::endpoint& to, TransportSettings transport = {}) {
    auto conn = rt_.block_on(open_client().connect(to, client_tls(), patient(transport)));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().joined());
    return conn ? *conn : Connection();
  }

  // Server settings with a connection window small enough for a test to fill.
  static TransportSettings small_window() {
    TransportSettings settings;
    settings.connection_receive_window = 200'000;
    return settings;
  }

  // A pinned client connected to a fresh server: both ends of the connection.
  struct Pair {
    Connection client;
    Result<Connection> server;
  };
  Pair connected_pair(TransportSettings client_transport = {}, TransportSettings server_transport = {}) {
    auto server = open_server(pin({client_id_.cert}), server_transport);
    auto accepting = asio::co_spawn(rt_.executor(), server.accept(), asio::use_future);
    auto client = connect(server.local_addr(), client_transport);
    return Pair{client, accepting.get()};
  }

  // Runs `body` and waits at most `limit` for it.
  template <class T>
  std::optional<T> run_for(awaitable<T> body, std::chrono::milliseconds limit) {
    auto future = asio::co_spawn(rt_.executor(), std::move(body), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  rt::Runtime rt_{4};
  identity::ServerIdentity server_id_, client_id_;
  std::vector<Endpoint> endpoints_;
};

TEST_F(QuicTest, EchoesStreamsOfEverySize) {
  auto server = open_echo_server();
  auto conn = connect(server.local_addr());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1199}, std::size_t{65536},
                           std::size_t{3'000'000}}) {
    auto data = crypto::random_bytes(size);
    auto echoed = rt_.block_on(echo_over(conn, data));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
    EXPECT_TRUE(*echoed == data) << "size " << size;
  }
  EXPECT_EQ(conn.alpn(), "test/1");
  ASSERT_TRUE(conn.peer_certificate().has_value());
  EXPECT_EQ(*conn.peer_certificate(), server_id_.cert);
  EXPECT_GT(conn.smoothed_rtt().count(), 0);
}

// Send buffers freed by acknowledgements are used again by later writes of
// any stream of the connection, on both ends: no stream may see another's
// bytes or a buffer's former content.
TEST_F(QuicTest, StreamsWritingAtOnceEachGetBackTheirOwnBytes) {
  auto server = open_echo_server();
  auto conn = connect(server.local_addr());
  const std::vector<std::vector<std::size_t>> patterns = {
      {65536},                 // whole buffers
      {1, 70'000, 13},         // a buffer topped up, then one and a bit
      {16'384, 16'385, 100},   // around the small buffer's size
      {1'000'000},             // larger than any buffer
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<Bytes> sent;
    std::vector<std::future<Result<Bytes>>> echoes;
    for (const auto& pattern : patterns) {
      sent.push_back(crypto::random_bytes(1'500'000 + sent.size() * 7));
      echoes.push_back(asio::co_spawn(rt_.executor(), echo_in_pieces(conn, sent.back(), pattern), asio::use_future));
    }
    for (std::size_t i = 0; i < echoes.size(); ++i) {
      ASSERT_EQ(echoes[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
      auto echoed = echoes[i].get();
      ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
      EXPECT_TRUE(*echoed == sent[i]) << "round " << round << ", pattern " << i;
    }
  }
}

awaitable<Result<Connection>> connect_with(Endpoint client, udp::endpoint to, std::shared_ptr<TlsContext> tls) {
  co_return co_await client.connect(to, tls, patient());
}

TEST_F(QuicTest, RefusedHandshakesEndOnBothSides) {
  auto stranger = make_identity("stranger");
  struct Case {
    const char* name;
    const identity::ServerIdentity* client_cert;
    std::string client_alpn;
    std::vector<Bytes> server_pins;  // the client's pin of the server
    const char* server_error;        // the server's handshake failure (empty: no check)
  };
  const Case cases[] = {
      {"unknown client certificate", &stranger, "test/1", {server_id_.cert}, "not pinned"},
      {"no client certificate", nullptr, "test/1", {server_id_.cert}, ""},
      {"other application protocol", &client_id_, "test/2", {server_id_.cert}, ""},
      {"server not the pinned one", &client_id_, "test/1", {stranger.cert}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = open_server(pin({client_id_.cert}));
    auto accepted = asio::co_spawn(rt_.executor(), accept_one(server), asio::use_future);
    auto tls = tls_for(TlsContext::Role::client, c.client_cert, pin(c.server_pins), c.client_alpn);
    auto conn = run_for(connect_with(open_client(), server.local_addr(), tls), 60s);
    ASSERT_TRUE(conn.has_value()) << "the client was left waiting";
    EXPECT_FALSE(conn->has_value());
    ASSERT_EQ(accepted.wait_for(60s), std::future_status::ready);
    auto server_side = accepted.get();
    EXPECT_FALSE(server_side.handshake.has_value());
    if (*c.server_error && !server_side.handshake) {
      EXPECT_EQ(server_side.handshake.error().joined(), c.server_error);
    }
  }
}

awaitable<Result<void>> write_then_reset(Connection conn, std::uint64_t code) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  auto data = crypto::random_bytes(100000);
  auto written = co_await opened->send.write_all(data);
  if (!written) co_return written;
  opened->send.reset(code);
  co_return Result<void>{};
}

awaitable<Result<Bytes>> read_accepted(Connection conn) {
  auto stream = co_await conn.accept_stream();
  if (!stream) co_return fail(stream.error());
  co_return co_await read_to_end(stream->recv);
}

awaitable<Result<void>> write_after_stop(Connection conn) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  auto first = co_await opened->send.write_all(as_bytes("x"));
  if (!first) co_return first;
  // The peer stops the stream when it sees it; writes fail from then on.
  Bytes chunk(65536, 7);
  for (int i = 0; i < 200; ++i) {
    auto more = co_await opened->send.write_all(chunk);
    if (!more) co_return more;
    co_await sleep_for(5ms);
  }
  co_return Result<void>{};
}

awaitable<void> stop_accepted(Connection conn, std::uint64_t code) {
  auto stream = co_await conn.accept_stream();
  if (stream) stream->recv.stop(code);
  co_await sleep_for(60s);  // keep the stream's send half while the peer writes
}

TEST_F(QuicTest, ResetAndStopEndOnlyTheirStream) {
  auto [conn, accepted] = connected_pair();
  ASSERT_TRUE(accepted.has_value());
  Connection server_conn = *accepted;

  // The peer's reset reaches the reader with its code.
  auto read = asio::co_spawn(rt_.executor(), read_accepted(server_conn), asio::use_future);
  ASSERT_TRUE(rt_.block_on(write_then_reset(conn, 7)).has_value());
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().joined(), "the peer reset the stream (code 7)");

  // A stopped stream fails its writer.
  asio::co_spawn(rt_.executor(), stop_accepted(server_conn, 9), asio::detached);
  auto wrote = run_for(write_after_stop(conn), 60s);
  ASSERT_TRUE(wrote.has_value());
  ASSERT_FALSE(wrote->has_value());
  EXPECT_EQ(wrote->error().joined(), "the peer stopped the stream");

  // The connection goes on.
  asio::co_spawn(rt_.executor(), echo_connection(server_conn), asio::detached);
  auto echoed = rt_.block_on(echo_over(conn, to_bytes("still here")));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
  EXPECT_EQ(to_string(*echoed), "still here");
}

awaitable<Result<std::uint64_t>> wait_for_peer_end(std::function<awaitable<Result<std::uint64_t>>()> watch) {
  auto waiting = watch();
  auto code = co_await std::move(waiting);
  co_return code;
}

awaitable<Result<Bytes>> read_some_bytes(RecvStream* recv) {
  Bytes buffer(4096);
  auto n = co_await recv->read_some(buffer);
  if (!n) co_return fail(n.error());
  buffer.resize(*n);
  co_return buffer;
}

// What a tunnel needs while it cannot read: to learn of the peer's reset
// without taking the bytes that a read is to get.
TEST_F(QuicTest, AResetWatchTakesNoBytesAndEndsWithTheResetTheConnectionOrItsCancellation) {
  auto [conn, accepted] = connected_pair();
  ASSERT_TRUE(accepted.has_value());
  auto opened = rt_.block_on(conn.open_stream());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(rt_.block_on(opened->send.write_all(as_bytes("abc"))).has_value());
  auto stream = rt_.block_on(accepted->accept_stream());
  ASSERT_TRUE(stream.has_value());

  auto watch = asio::co_spawn(rt_.executor(), wait_for_peer_end(stream->recv.reset_watch()), asio::use_future);
  auto first = run_for(read_some_bytes(&stream->recv), 60s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(to_string(**first), "abc");
  auto reading = asio::co_spawn(rt_.executor(), read_some_bytes(&stream->recv), asio::use_future);
  opened->send.reset(7);
  ASSERT_EQ(watch.wait_for(60s), std::future_status::ready);
  auto code = watch.get();
  ASSERT_TRUE(code.has_value()) << code.error().joined();
  EXPECT_EQ(*code, 7u);
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto read = reading.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().joined(), "the peer reset the stream (code 7)");
  // Asked again, it answers at once.
  auto again = run_for(wait_for_peer_end(stream->recv.reset_watch()), 60s);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, 7u);

  // On a stream that is not reset, a watch that loses a race ends, and one
  // that waits when the connection closes fails.
  auto other = rt_.block_on(conn.open_stream());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(rt_.block_on(other->send.write_all(as_bytes("x"))).has_value());
  auto kept = rt_.block_on(accepted->accept_stream());
  ASSERT_TRUE(kept.has_value());
  auto lost = rt_.block_on(rt::timeout(50ms, wait_for_peer_end(kept->recv.reset_watch())));
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(lost->has_value());
  EXPECT_EQ(lost->error().joined(), "cancelled");
  auto pending = asio::co_spawn(rt_.executor(), wait_for_peer_end(kept->recv.reset_watch()), asio::use_future);
  conn.close(0, "bye");
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
}

awaitable<Result<void>> write_until_it_fails(SendStream* send) {
  Bytes chunk(65536, 7);
  for (int i = 0; i < 2000; ++i) {
    auto more = co_await send->write_all(chunk);
    if (!more) co_return more;
  }
  co_return Result<void>{};
}

// What a tunnel needs when the peer is done with a stream: to learn that it
// stopped our side also when we have nothing to write, and while we write.
TEST_F(QuicTest, AStopWatchEndsWhenThePeerStopsASideStillOpen) {
  auto [conn, accepted] = connected_pair();
  ASSERT_TRUE(accepted.has_value());
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "while we write" : "with nothing to write, the peer done sending");
    auto opened = rt_.block_on(conn.open_stream());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(rt_.block_on(opened->send.write_all(as_bytes("abc"))).has_value());
    auto stream = rt_.block_on(accepted->accept_stream());
    ASSERT_TRUE(stream.has_value());
    auto watch = asio::co_spawn(rt_.executor(), wait_for_peer_end(stream->send.stop_watch()), asio::use_future);
    std::future<Result<void>> writer;
    if (writing) writer = asio::co_spawn(rt_.executor(), write_until_it_fails(&stream->send), asio::use_future);
    opened->recv.stop(9);
    if (!writing) {
      ASSERT_TRUE(rt_.block_on(opened->send.finish()).has_value());
    }
    ASSERT_EQ(watch.wait_for(60s), std::future_status::ready);
    auto code = watch.get();
    ASSERT_TRUE(code.has_value()) << code.error().joined();
    // ngtcp2 does not hand the peer's code on.
    EXPECT_EQ(*code, 0u);
    if (writing) {
      ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
      auto wrote = writer.get();
      ASSERT_FALSE(wrote.has_value());
      EXPECT_EQ(wrote.error().joined(), "the peer stopped the stream");
    }
    // Asked again, it answers at once.
    auto again = run_for(wait_for_peer_end(stream->send.stop_watch()), 60s);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, 0u);
  }

  // A side we finished is not stopped by the peer's later stop: the watch
  // waits on until it loses its race.
  auto opened = rt_.block_on(conn.open_stream());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(rt_.block_on(opened->send.write_all(as_bytes("x"))).has_value());
  auto finished = rt_.block_on(accepted->accept_stream());
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(rt_.block_on(finished->send.finish()).has_value());
  opened->recv.stop(9);
  ASSERT_TRUE(rt_.block_on(opened->send.finish()).has_value());
  auto rest = run_for(read_to_end(finished->recv), 60s);
  ASSERT_TRUE(rest && rest->has_value());
  auto lost = rt_.block_on(rt::timeout(50ms, wait_for_peer_end(finished->send.stop_watch())));
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(lost->has_value());
  EXPECT_EQ(lost->error().joined(), "cancelled");
}

awaitable<bool> became_idle(Endpoint endpoint) {
  co_await endpoint.wait_idle();
  co_return true;
}

awaitable<Error> close_and_watch(Endpoint server, Connection client, std::string reason = "bye") {
  auto accepted = co_await server.accept();
  if (accepted) accepted->close(3, reason);
  co_return co_await client.closed();
}

TEST_F(QuicTest, CloseCarriesCodeAndReasonAndEndpointBecomesIdle) {
  auto server = open_server(pin({client_id_.cert}));
  auto conn = connect(server.local_addr());
  // A wait for the close that its time limit gives up returns; the close
  // still reaches the next waiter.
  auto given_up = rt_.block_on(rt::timeout(100ms, conn.closed()));
  ASSERT_TRUE(given_up.has_value());
  EXPECT_EQ(given_up->joined(), "cancelled");
  EXPECT_FALSE(conn.is_closed());
  auto reason = run_for(close_and_watch(server, conn), 60s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->joined(), "the peer closed the connection (code 3): bye");
  EXPECT_TRUE(conn.is_closed());
  // Operations on a closed connection fail with the reason.
  auto opened = rt_.block_on(conn.open_stream());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().joined(), "the peer closed the connection (code 3): bye");
  auto idle = run_for(became_idle(server), 60s);
  EXPECT_TRUE(idle.has_value());
  EXPECT_EQ(server.connection_count(), 0u);
}

// The peer's reason is its own text: what it cannot print does not reach
// the logs that show the error (a cleared screen, a forged line).
TEST_F(QuicTest, APeersCloseReasonIsShownPrintable) {
  auto server = open_server(pin({client_id_.cert}));
  auto conn = connect(server.local_addr());
  auto reason = run_for(close_and_watch(server, conn, "bye\x1b[2J\nforged"), 60s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->joined(), "the peer closed the connection (code 3): bye\uFFFD[2J\uFFFDforged");
}

// A wait given up while the connection's strand is busy elsewhere (here: a
// second handshake's certificate check that holds it) still returns: the time
// limit's cancellation reaches the operation once it gets to the strand.
TEST_F(QuicTest, AWaitGivenUpBeforeItReachesABusyConnectionStillReturns) {
  auto server = open_server(pin({client_id_.cert}));
  auto client = open_client();
  const auto to = server.local_addr();
  auto conn = rt_.block_on(client.connect(to, client_tls(), patient()));
  ASSERT_TRUE(conn.has_value()) << conn.error().joined();

  auto entered = std::make_shared<std::promise<void>>();
  auto entered_once = std::make_shared<std::once_flag>();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Lets the check go on whatever way the test ends.
  std::shared_ptr<void> let_go(nullptr, [&release](void*) { release.set_value(); });
  auto pinned = pin({server_id_.cert});
  auto holding = tls_for(TlsContext::Role::client, &client_id_, [=](ByteView cert) -> Result<void> {
    std::call_once(*entered_once, [&] { entered->set_value(); });
    (void)released.wait_for(60s);
    return pinned(cert);
  });
  auto second = asio::co_spawn(rt_.executor(), client.connect(to, holding, patient()), asio::use_future);
  ASSERT_EQ(entered->get_future().wait_for(60s), std::future_status::ready);

  auto given_up = asio::co_spawn(rt_.executor(), rt::timeout(10ms, conn->closed()), asio::use_future);
  // The limit passes while the strand is still held.
  rt_.block_on(sleep_for(300ms));
  let_go.reset();
  ASSERT_EQ(given_up.wait_for(60s), std::future_status::ready) << "the wait given up never returned";
  auto outcome = given_up.get();
  if (outcome.has_value()) {
    EXPECT_EQ(outcome->joined(), "cancelled");
  } else {
    EXPECT_EQ(outcome.error().kind(), ErrorKind::timed_out);
  }
  EXPECT_FALSE(conn->is_closed());
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(second.get().has_value());
}

// ---- limits ----

// Accepts streams and keeps them (their receive halves unread) in `kept`.
awaitable<void> hoard_streams(Connection conn, std::shared_ptr<std::vector<BiStream>> kept) {
  for (;;) {
    auto stream = co_await conn.accept_stream();
    if (!stream) co_return;
    kept->push_back(std::move(*stream));
  }
}

awaitable<Result<std::vector<BiStream>>> open_streams(Connection conn, int count) {
  std::vector<BiStream> streams;
  for (int i = 0; i < count; ++i) {
    auto opened = co_await conn.open_stream();
    if (!opened) co_return fail(opened.error());
    auto written = co_await opened->send.write_all(as_bytes("k"));
    if (!written) co_return fail(written.error());
    streams.push_back(std::move(*opened));
  }
  co_return streams;
}

awaitable<Result<BiStream>> open_one(Connection conn) { co_return co_await conn.open_stream(); }

TEST_F(QuicTest, PeerStreamsAreLimitedAndCreditComesBackAsTheyClose) {
  auto [conn, server_conn] = connected_pair();
  ASSERT_TRUE(server_conn.has_value());
  auto kept = std::make_shared<std::vector<BiStream>>();
  asio::co_spawn(rt_.executor(), hoard_streams(*server_conn, kept), asio::detached);

  auto hundred = rt_.block_on(open_streams(conn, 100));
  ASSERT_TRUE(hundred.has_value()) << hundred.error().joined();
  // The 101st waits for the server to let one go...
  auto extra = asio::co_spawn(rt_.executor(), open_one(conn), asio::use_future);
  EXPECT_EQ(extra.wait_for(300ms), std::future_status::timeout);
  // ...which happens once one stream has ended both ways.
  hundred->front().send.reset(0);
  hundred->front().recv.stop(0);
  ASSERT_EQ(extra.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(extra.get().has_value());
}

// A peer cannot have the server keep more than its stream limit by ending
// streams before the server has taken them.
TEST_F(QuicTest, StreamsEndedBeforeTheyAreTakenStillCount) {
  auto [conn, server_conn] = connected_pair();
  ASSERT_TRUE(server_conn.has_value());

  auto hundred = rt_.block_on(open_streams(conn, 100));
  ASSERT_TRUE(hundred.has_value()) << hundred.error().joined();
  for (auto& s : *hundred) {
    s.send.reset(0);
    s.recv.stop(0);
  }
  auto extra = asio::co_spawn(rt_.executor(), open_one(conn), asio::use_future);
  EXPECT_EQ(extra.wait_for(500ms), std::future_status::timeout);
  // Taking one gives its place back.
  auto taken = rt_.block_on(server_conn->accept_stream());
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(extra.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(extra.get().has_value());
}

// Writes `size` bytes and notes when write_all has returned.
awaitable<Result<void>> write_big(SendStream& send, std::size_t size, std::shared_ptr<std::atomic<bool>> done) {
  Bytes data(size, 0x5a);
  auto written = co_await send.write_all(data);
  done->store(true);
  if (!written) co_return written;
  co_return co_await send.finish();
}

awaitable<Result<void>> send_big(Connection conn, std::size_t size, std::shared_ptr<std::atomic<bool>> done) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  co_return co_await write_big(opened->send, size, done);
}

TEST_F(QuicTest, WritersWaitOnceTheSendWindowIsFull) {
  auto [conn, server_conn] = connected_pair();
  ASSERT_TRUE(server_conn.has_value());

  // 12 MB against an unread stream: what the peer's window takes goes out,
  // the rest waits for the reader.
  constexpr std::size_t kSize = 12'000'000;
  auto written = std::make_shared<std::atomic<bool>>(false);
  auto sending = asio::co_spawn(rt_.executor(), send_big(conn, kSize, written), asio::use_future);
  EXPECT_EQ(sending.wait_for(500ms), std::future_status::timeout);
  EXPECT_FALSE(written->load());
  auto received = run_for(read_accepted(*server_conn), 60s);
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(received->has_value()) << received->error().joined();
  EXPECT_EQ((*received)->size(), kSize);
  EXPECT_TRUE(std::all_of((*received)->begin(), (*received)->end(), [](std::uint8_t b) { return b == 0x5a; }));
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(sending.get().has_value());
}

// A stream the peer does not read holds at most what the peer lets it send:
// another stream of the same connection keeps going. Streams are told apart
// by their first byte: under load the second stream's first packet may
// arrive, and be accepted, before the first's.
constexpr std::uint8_t kUnreadTag = 'u', kReadTag = 'r';

awaitable<Result<void>> send_tagged(Connection conn, std::uint8_t tag, std::size_t size,
                                    std::shared_ptr<std::atomic<bool>> done) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  std::array<std::uint8_t, 1> first{tag};
  auto tagged = co_await opened->send.write_all(first);
  if (!tagged) co_return tagged;
  co_return co_await write_big(opened->send, size, done);
}

awaitable<Result<Bytes>> ignore_unread_read_other(Connection conn, std::shared_ptr<std::vector<BiStream>> kept) {
  std::optional<std::size_t> other;
  for (int i = 0; i < 2; ++i) {
    auto accepted = co_await conn.accept_stream();
    if (!accepted) co_return fail(accepted.error());
    kept->push_back(std::move(*accepted));
    std::array<std::uint8_t, 1> tag{};
    auto n = co_await kept->back().recv.read_some(tag);
    if (!n) co_return fail(n.error());
    if (*n == 1 && tag[0] == kReadTag) other = kept->size() - 1;
  }
  if (!other) co_return fail("no stream carried the read tag");
  co_return co_await read_to_end((*kept)[*other].recv);
}

TEST_F(QuicTest, AStreamNobodyReadsHoldsUpNoOther) {
  auto [conn, server_conn] = connected_pair();
  ASSERT_TRUE(server_conn.has_value());
  auto kept = std::make_shared<std::vector<BiStream>>();
  auto reading = asio::co_spawn(rt_.executor(), ignore_unread_read_other(*server_conn, kept), asio::use_future);
  // More than the whole send window on the stream nobody reads...
  auto stalled_done = std::make_shared<std::atomic<bool>>(false);
  auto stalled =
      asio::co_spawn(rt_.executor(), send_tagged(conn, kUnreadTag, 12'000'000, stalled_done), asio::use_future);
  EXPECT_EQ(stalled.wait_for(300ms), std::future_status::timeout);
  // ...and the other stream still gets through.
  auto other_done = std::make_shared<std::atomic<bool>>(false);
  auto other = run_for(send_tagged(conn, kReadTag, 2'000'000, other_done), 60s);
  ASSERT_TRUE(other.has_value()) << "the second stream waited behind the first";
  EXPECT_TRUE(other->has_value());
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto received = reading.get();
  ASSERT_TRUE(received.has_value()) << received.error().joined();
  EXPECT_EQ(received->size(), 2'000'000u);
  EXPECT_FALSE(stalled_done->load());
  conn.close(0, "");
}

// With a bounded connection window, every way a stream ends gives its
// received bytes' credit back: read to the end after the peer finished, or
// dropped when the peer reset it.
awaitable<Result<void>> write_and_reset(Connection conn, std::size_t size) {
  auto opened = co_await conn.open_stream();
  if (!opened) co_return fail(opened.error());
  Bytes data(size, 0x33);
  auto written = co_await opened->send.write_all(data);
  if (!written) co_return written;
  co_await sleep_for(20ms);
  opened->send.reset(7);
  co_return Result<void>{};
}

TEST_F(QuicTest, ABoundedConnectionWindowComesBackFromEveryStream) {
  auto server = open_echo_server(small_window());
  auto conn = connect(server.local_addr());
  Bytes data(100'000, 0x42);
  for (int round = 0; round < 6; ++round) {
    auto echoed = run_for(echo_over(conn, data), 60s);
    ASSERT_TRUE(echoed.has_value()) << "round " << round << ": the connection's window ran dry";
    ASSERT_TRUE(echoed->has_value()) << echoed->error().joined();
    EXPECT_EQ(**echoed, data);
    auto reset = run_for(write_and_reset(conn, 150'000), 60s);
    ASSERT_TRUE(reset.has_value()) << "round " << round;
  }
}

// The same when the reader waits for more than each stream brings: the
// bytes a reset stream leaves are in the waiting read's own buffer by then,
// not in the stream's, and their room in the window comes back all the same.
// Ten streams of 60,000 bytes reset through a window of 200,000, then one of
// 150,000 that must arrive whole: the reader returns the size of the first
// stream that ends rather than being reset.
awaitable<Result<std::size_t>> read_each_waiting_for_more(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return fail(s.error());
    Bytes buf(200'000);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await s->recv.read_at_least(std::span(buf).subspan(got), buf.size() - got);
      if (!n) break;  // reset: the next stream
      if (*n == 0) co_return got;
      got += *n;
    }
  }
}

TEST_F(QuicTest, AResetGivesBackTheWindowOfBytesAWaitingReadHolds) {
  auto [conn, server_conn] = connected_pair({}, small_window());
  ASSERT_TRUE(server_conn.has_value());
  auto reading = asio::co_spawn(rt_.executor(), read_each_waiting_for_more(*server_conn), asio::use_future);
  for (int round = 0; round < 10; ++round) {
    auto reset = run_for(write_and_reset(conn, 60'000), 60s);
    ASSERT_TRUE(reset.has_value()) << "round " << round << ": the connection's window ran dry";
    ASSERT_TRUE(reset->has_value()) << reset->error().joined();
  }
  auto opened = rt_.block_on(conn.open_stream());
  ASSERT_TRUE(opened.has_value());
  const Bytes data(150'000, 0x44);
  auto written = run_for(write_and_finish(opened->send, data), 60s);
  ASSERT_TRUE(written.has_value()) << "the last stream did not fit the window";
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto last = reading.get();
  ASSERT_TRUE(last.has_value()) << last.error().joined();
  EXPECT_EQ(*last, 150'000u);
  conn.close(0, "");
}

// A stream the reader gives up on (stopped, or dropped) while the peer still
// sends: whatever arrives on it before and after the peer hears of it goes
// back to the connection's window. Ten streams of 150,000 bytes given up
// through a window of 200,000, then one of 150,000 that must arrive whole.
// The streams are told apart by their first byte: the server may see a later
// stream before an earlier one, and goes on taking streams while it reads
// the one it keeps (an untaken stream holds its bytes' room).
constexpr std::uint8_t kGiveUpTag = 0x45, kKeepTag = 0x46;

using Kept = std::promise<Result<std::size_t>>;

awaitable<void> read_kept(BiStream s, std::size_t first, std::shared_ptr<Kept> kept) {
  auto rest = co_await read_to_end(s.recv);
  kept->set_value(rest ? Result<std::size_t>(first + rest->size()) : fail(rest.error()));
}

awaitable<void> give_up_all_but_one(Connection conn, std::shared_ptr<Kept> kept) {
  for (int i = 0;; ++i) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    std::array<std::uint8_t, 1000> first;
    auto n = co_await s->recv.read_some(first);
    if (!n) co_return;
    if (*n > 0 && first[0] == kKeepTag) {
      asio::co_spawn(co_await asio::this_coro::executor, read_kept(std::move(*s), *n, kept), asio::detached);
      continue;
    }
    if (i % 2 == 0) s->recv.stop(9);
    // Dropped: the receive half asks the peer to stop, if it was not stopped.
  }
}

TEST_F(QuicTest, AStreamGivenUpGivesBackTheWindowOfWhatStillArrives) {
  auto [conn, server_conn] = connected_pair({}, small_window());
  ASSERT_TRUE(server_conn.has_value());
  auto kept_stream = std::make_shared<Kept>();
  auto kept_size = kept_stream->get_future();
  asio::co_spawn(rt_.executor(), give_up_all_but_one(*server_conn, kept_stream), asio::detached);
  std::vector<BiStream> kept;  // their send halves open: only the server ends them
  for (int round = 0; round < 10; ++round) {
    auto opened = rt_.block_on(conn.open_stream());
    ASSERT_TRUE(opened.has_value());
    auto written = run_for(opened->send.write_all(Bytes(150'000, kGiveUpTag)), 60s);
    ASSERT_TRUE(written.has_value()) << "round " << round << ": the connection's window ran dry";
    kept.push_back(std::move(*opened));
  }
  auto opened = rt_.block_on(conn.open_stream());
  ASSERT_TRUE(opened.has_value());
  auto written = run_for(write_and_finish(opened->send, Bytes(150'000, kKeepTag)), 60s);
  ASSERT_TRUE(written.has_value()) << "the last stream did not fit the window";
  ASSERT_EQ(kept_size.wait_for(60s), std::future_status::ready) << "the last stream did not fit the window";
  auto last = kept_size.get();
  ASSERT_TRUE(last.has_value()) << last.error().joined();
  EXPECT_EQ(*last, 150'000u);
  conn.close(0, "");
}

// Room freed by reads is announced to the peer only once half the window is
// free. A read that waits for more than the peer may still send must give
// back the room of what it already holds, or neither side moves: here 90,000
// bytes read and given back (not yet announced) leave the sender 110,000 of
// the 200,000 window for a stream whose reader waits for all of its 150,000.
// The peer may see the second stream before the first (its first bytes can
// overtake the first stream's on a busy machine): the streams are told apart
// by their numbers, not by the order they are accepted in. The second is read
// on to its end: dropped earlier, it would stop the writer's finish that may
// still wait for its acknowledgement.
awaitable<Result<std::size_t>> read_one_then_wait_for_all(Connection conn) {
  auto first = co_await conn.accept_stream();
  if (!first) co_return fail(first.error());
  auto second = co_await conn.accept_stream();
  if (!second) co_return fail(second.error());
  if (second->recv.id() < first->recv.id()) std::swap(*first, *second);
  auto whole = co_await read_to_end(first->recv);
  if (!whole) co_return fail(whole.error());
  Bytes buf(150'000);
  auto got = co_await second->recv.read_at_least(buf, buf.size());
  if (!got) co_return got;
  auto rest = co_await read_to_end(second->recv);
  if (!rest) co_return fail(rest.error());
  co_return *got + rest->size();
}

TEST_F(QuicTest, AReadWaitingForMuchOfTheWindowGivesBackTheRoomItHolds) {
  auto [conn, server_conn] = connected_pair({}, small_window());
  ASSERT_TRUE(server_conn.has_value());
  auto reading = asio::co_spawn(rt_.executor(), read_one_then_wait_for_all(*server_conn), asio::use_future);
  for (std::size_t size : {90'000u, 150'000u}) {
    auto opened = rt_.block_on(conn.open_stream());
    ASSERT_TRUE(opened.has_value());
    auto written = run_for(write_and_finish(opened->send, Bytes(size, 0x55)), 60s);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->has_value()) << written->error().joined();
  }
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "the read waits for bytes that cannot come";
  auto got = reading.get();
  ASSERT_TRUE(got.has_value()) << got.error().joined();
  EXPECT_EQ(*got, 150'000u);
  conn.close(0, "");
}

// Bytes a reader keeps count against the connection's window until it
// releases them; then the peer goes on.
struct HoldRun {
  std::atomic<bool> all_held{false};
  std::atomic<std::int64_t> released_at{0};
};

std::int64_t now_count() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

awaitable<void> hold_then_echo(Connection conn, std::size_t hold, std::shared_ptr<HoldRun> run) {
  auto first = co_await conn.accept_stream();
  if (!first) co_return;
  first->recv.hold_credit();
  std::array<std::uint8_t, 16384> buf;
  std::size_t got = 0;
  while (got < hold) {
    auto n = co_await first->recv.read_some(std::span(buf).first(std::min(buf.size(), hold - got)));
    if (!n || *n == 0) co_return;
    got += *n;
  }
  run->all_held = true;
  // The second stream's bytes do not fit what is left of the window.
  co_await sleep_for(300ms);
  run->released_at = now_count();
  first->recv.release(hold);
  auto second = co_await conn.accept_stream();
  if (!second) co_return;
  co_await echo_stream(std::move(*second));
}

awaitable<Result<std::int64_t>> fill_then_echo(Connection conn, std::size_t fill, std::shared_ptr<HoldRun> run) {
  auto first = co_await conn.open_stream();
  if (!first) co_return fail(first.error());
  Bytes data(fill, 0x11);
  auto written = co_await first->send.write_all(data);
  if (!written) co_return fail(written.error());
  while (!run->all_held) co_await sleep_for(5ms);
  auto echoed = co_await echo_over(conn, Bytes(50'000, 0x22));
  if (!echoed) co_return fail(echoed.error());
  if (echoed->size() != 50'000) co_return fail("the echo came back short");
  co_return now_count();
}

TEST_F(QuicTest, HeldBytesCountAgainstTheConnectionWindowUntilReleased) {
  TransportSettings small;
  small.connection_receive_window = 100'000;
  auto [conn, server_conn] = connected_pair({}, small);
  ASSERT_TRUE(server_conn.has_value());
  auto run = std::make_shared<HoldRun>();
  asio::co_spawn(rt_.executor(), hold_then_echo(*server_conn, 70'000, run), asio::detached);
  auto echoed_at = run_for(fill_then_echo(conn, 70'000, run), 60s);
  ASSERT_TRUE(echoed_at.has_value()) << "the echo never came back";
  ASSERT_TRUE(echoed_at->has_value()) << echoed_at->error().joined();
  EXPECT_NE(run->released_at.load(), 0);
  EXPECT_GT(**echoed_at, run->released_at.load());
  conn.close(0, "");
}

awaitable<Result<void>> write_in_two(SendStream send, std::size_t first, std::size_t second) {
  auto written = co_await send.write_all(Bytes(first, 1));
  if (!written) co_return written;
  co_await sleep_for(50ms);
  written = co_await send.write_all(Bytes(second, 2));
  if (!written) co_return written;
  auto finished = co_await send.finish();
  co_return finished;
}

// The sizes of the reads that empty the first stream the peer opens.
awaitable<Result<std::vector<std::size_t>>> reads_at_least(Connection conn, std::size_t at_least) {
  auto stream = co_await conn.accept_stream();
  if (!stream) co_return fail(stream.error());
  std::vector<std::size_t> sizes;
  Bytes buf(20'000);
  for (;;) {
    auto n = co_await stream->recv.read_at_least(buf, at_least);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return sizes;
    sizes.push_back(*n);
  }
}

// A read that asks for at least 10,000 bytes is not woken by the first
// 1,000; at the stream's end it takes what is left, however little.
TEST_F(QuicTest, AReadWaitsForWhatItAsksUnlessTheStreamEnds) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.server.has_value());
  auto opened = rt_.block_on(pair.client.open_stream());
  ASSERT_TRUE(opened.has_value());
  auto writing = asio::co_spawn(rt_.executor(), write_in_two(std::move(opened->send), 1'000, 9'500), asio::use_future);
  auto sizes = run_for(reads_at_least(*pair.server, 10'000), 60s);
  ASSERT_TRUE(sizes.has_value()) << "the reads never ended";
  ASSERT_TRUE(sizes->has_value()) << sizes->error().joined();
  EXPECT_TRUE(writing.get().has_value());
  ASSERT_FALSE((*sizes)->empty());
  EXPECT_GE((*sizes)->front(), 10'000u);
  std::size_t total = 0;
  for (auto n : **sizes) total += n;
  EXPECT_EQ(total, 10'500u);
  EXPECT_LE((*sizes)->size(), 2u);
  pair.client.close(0, "");
}

// Arriving bytes go straight into the buffer of a read that waits for more.
// When that read is given up (a time limit), they are not lost with its
// buffer: the next read hands them out first, then what came after.
TEST_F(QuicTest, BytesOfAReadGivenUpComeWithTheNextRead) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.server.has_value());
  auto opened = rt_.block_on(pair.client.open_stream());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(rt_.block_on(opened->send.write_all(Bytes(1'000, 1))).has_value());
  auto accepted = rt_.block_on(pair.server->accept_stream());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().joined();
  Bytes first(20'000);
  auto given_up = rt_.block_on(rt::timeout(1s, accepted->recv.read_at_least(first, 10'000)));
  // The limit ends the read, which fails: it took nothing.
  ASSERT_TRUE(given_up.has_value());
  ASSERT_FALSE(given_up->has_value()) << **given_up;

  ASSERT_TRUE(rt_.block_on(opened->send.write_all(Bytes(9'500, 2))).has_value());
  ASSERT_TRUE(rt_.block_on(opened->send.finish()).has_value());
  auto all = run_for(read_to_end(accepted->recv), 60s);
  ASSERT_TRUE(all.has_value()) << "the stream never ended";
  ASSERT_TRUE(all->has_value()) << all->error().joined();
  Bytes expected(1'000, 1);
  expected.insert(expected.end(), 9'500, 2);
  EXPECT_EQ(**all, expected);
  pair.client.close(0, "");
}

// Above the threshold of handshakes in progress a client first proves its
// address with a Retry; here every client has to.
TEST_F(QuicTest, ClientsConnectThroughARetry) {
  TransportSettings always;
  always.validate_addresses_above = 0;
  auto server = open_echo_server(always);
  for (int i = 0; i < 3; ++i) {
    auto conn = connect(server.local_addr());
    ASSERT_TRUE(conn);
    auto echoed = run_for(echo_over(conn, Bytes(5000, 0x61)), 60s);
    ASSERT_TRUE(echoed.has_value() && echoed->has_value());
    EXPECT_EQ((*echoed)->size(), 5000u);
    conn.close(0, "");
  }
}

// ---- priorities ----

// The client's stream windows take all of both streams' bytes, its
// connection window only kWindow of them at a time.
constexpr std::size_t kLow = 6'000'000, kHigh = 1'000'000, kWindow = 256 * 1024;

struct PriorityRun {
  // Told by the client: the low stream's first kWindow bytes are in.
  std::atomic<bool> window_full{false};
  // Told by the server: every byte of both streams waits in it.
  std::atomic<bool> high_queued{false};
  std::size_t low_before_high_ended = 0;
  std::size_t low_total = 0, high_total = 0;
};

// Which of two accepted streams is which, by the byte the client opened it with.
awaitable<Result<std::pair<BiStream, BiStream>>> low_and_high(Connection conn) {
  std::optional<BiStream> low, high;
  for (int i = 0; i < 2; ++i) {
    auto accepted = co_await conn.accept_stream();
    if (!accepted) co_return fail(accepted.error());
    std::array<std::uint8_t, 1> first;
    auto n = co_await accepted->recv.read_some(first);
    if (!n || *n != 1) co_return fail("a stream without its first byte");
    (first[0] == 'l' ? low : high) = std::move(*accepted);
  }
  if (!low || !high) co_return fail("not one low and one high stream");
  co_return std::pair(std::move(*low), std::move(*high));
}

// Queues the low stream's bytes; once the client's connection window is full
// of them, the high stream's.
awaitable<Result<void>> serve_two(Connection conn, std::shared_ptr<PriorityRun> run) {
  auto streams = co_await low_and_high(conn);
  if (!streams) co_return fail(streams.error());
  auto& low = streams->first;
  auto& high = streams->second;
  low.send.set_priority(0);
  high.send.set_priority(30);
  auto queued = std::make_shared<std::atomic<bool>>(false);
  auto a = co_await write_big(low.send, kLow, queued);
  if (!a) co_return a;
  while (!run->window_full) co_await sleep_for(5ms);
  auto high_queued = std::make_shared<std::atomic<bool>>(false);
  auto b = co_await write_big(high.send, kHigh, high_queued);
  run->high_queued = true;
  co_return b;
}

awaitable<void> count_until_end(RecvStream& recv, std::shared_ptr<std::atomic<std::size_t>> count,
                                std::shared_ptr<std::atomic<bool>> ended) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n || *n == 0) break;
    count->fetch_add(*n);
  }
  ended->store(true);
}

// The low stream's bytes are read as they come, but their room in the
// connection's window comes back only when the test says: so however fast or
// slow each reader is, the low stream gets no more than the window before the
// high stream's end unless the server sends it ahead of the high stream.
awaitable<Result<void>> receive_two(Connection conn, std::shared_ptr<PriorityRun> run) {
  auto low = co_await conn.open_stream();
  if (!low) co_return fail(low.error());
  low->recv.hold_credit();
  auto sent_low = co_await low->send.write_all(as_bytes("l"));
  if (!sent_low) co_return fail(sent_low.error());
  auto high = co_await conn.open_stream();
  if (!high) co_return fail(high.error());
  auto sent_high = co_await high->send.write_all(as_bytes("h"));
  if (!sent_high) co_return fail(sent_high.error());
  auto low_count = std::make_shared<std::atomic<std::size_t>>(0);
  auto high_count = std::make_shared<std::atomic<std::size_t>>(0);
  auto low_ended = std::make_shared<std::atomic<bool>>(false), high_ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, count_until_end(low->recv, low_count, low_ended),
                 asio::detached);
  while (low_count->load() < kWindow) co_await sleep_for(5ms);
  run->window_full = true;
  while (!run->high_queued) co_await sleep_for(5ms);
  // Both streams wait in the server, and the window opens again.
  low->recv.release(kWindow);
  co_await count_until_end(high->recv, high_count, high_ended);
  run->low_before_high_ended = low_count->load();
  run->high_total = high_count->load();
  while (!low_ended->load()) {
    low->recv.release(kLow);
    co_await sleep_for(10ms);
  }
  run->low_total = low_count->load();
  co_return Result<void>{};
}

TEST_F(QuicTest, HigherPriorityStreamOvertakesQueuedData) {
  TransportSettings client;
  client.stream_receive_window = 8'000'000;
  client.connection_receive_window = kWindow;
  auto [conn, server_conn] = connected_pair(client);
  ASSERT_TRUE(server_conn.has_value());
  auto run = std::make_shared<PriorityRun>();
  auto serving = asio::co_spawn(rt_.executor(), serve_two(*server_conn, run), asio::use_future);
  // Sent first come first served, the low stream's bytes would fill the
  // window and keep it full: the high stream would never end.
  auto received = run_for(receive_two(conn, run), 60s);
  ASSERT_TRUE(received.has_value()) << "the high stream waited behind the low one";
  ASSERT_TRUE(received->has_value()) << received->error().joined();
  EXPECT_EQ(run->high_total, kHigh);
  EXPECT_EQ(run->low_total, kLow);
  // The window's worth from before the high stream was queued, and at most
  // what it lets out while the high stream's last bytes are under way.
  EXPECT_LE(run->low_before_high_ended, 2 * kWindow);
  ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(serving.get().has_value());
}

// ---- bad datagrams ----

TEST_F(QuicTest, StrayDatagramsGetTheirAnswersAndHarmNoConnection) {
  auto server = open_echo_server();
  auto conn = connect(server.local_addr());

  asio::io_context io;
  udp::socket raw(io, kLoopback);
  raw.non_blocking(false);
  auto send_and_receive = [&](const Bytes& datagram) -> std::optional<Bytes> {
    raw.send_to(asio::buffer(datagram), server.local_addr());
    Bytes reply(2048);
    timeval tv{10, 0};
    setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The system call itself: asio's receive waits on past the time limit.
    ssize_t n = ::recv(raw.native_handle(), reply.data(), reply.size(), 0);
    if (n < 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(n));
    return reply;
  };

  // An unknown version in a first packet of full size: version negotiation
  // (version field 0) offering QUIC v1.
  Bytes unknown_version(1200, 0);
  unknown_version[0] = 0xc0;
  unknown_version[1] = 0x1a, unknown_version[2] = 0x2a, unknown_version[3] = 0x3a, unknown_version[4] = 0x4a;
  unknown_version[5] = 8;   // DCID length
  unknown_version[14] = 8;  // SCID length
  auto vn = send_and_receive(unknown_version);
  ASSERT_TRUE(vn.has_value());
  ASSERT_GE(vn->size(), 11u);
  EXPECT_EQ((*vn)[0] & 0x80, 0x80);
  EXPECT_EQ(Bytes(vn->begin() + 1, vn->begin() + 5), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(Bytes(vn->end() - 4, vn->end()), Bytes({0, 0, 0, 1}));

  // Another version may use connection IDs of up to 255 bytes; its client
  // still learns which version we speak, with its IDs swapped back to it.
  for (std::size_t cid_len : {std::size_t{21}, std::size_t{200}, std::size_t{255}}) {
    SCOPED_TRACE(cid_len);
    Bytes long_ids(1200, 0);
    long_ids[0] = 0xc0;
    long_ids[1] = 0x1a, long_ids[2] = 0x2a, long_ids[3] = 0x3a, long_ids[4] = 0x4a;
    long_ids[5] = static_cast<std::uint8_t>(cid_len);
    const Bytes dcid(cid_len, 0xd1), scid(cid_len, 0x5c);
    std::copy(dcid.begin(), dcid.end(), long_ids.begin() + 6);
    long_ids[6 + cid_len] = static_cast<std::uint8_t>(cid_len);
    std::copy(scid.begin(), scid.end(), long_ids.begin() + 7 + static_cast<std::ptrdiff_t>(cid_len));
    auto answer = send_and_receive(long_ids);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 7 + 2 * cid_len + 4);
    EXPECT_EQ(Bytes(answer->begin() + 1, answer->begin() + 5), Bytes({0, 0, 0, 0}));
    EXPECT_EQ((*answer)[5], cid_len);
    EXPECT_EQ(Bytes(answer->begin() + 6, answer->begin() + 6 + static_cast<std::ptrdiff_t>(cid_len)), scid);
    EXPECT_EQ(Bytes(answer->end() - 4 - static_cast<std::ptrdiff_t>(cid_len), answer->end() - 4), dcid);
  }

  // A short-header packet for no known connection: a stateless reset,
  // smaller than what provoked it.
  Bytes unknown_connection = crypto::random_bytes(100);
  unknown_connection[0] = 0x40 | (unknown_connection[0] & 0x3f);
  auto reset = send_and_receive(unknown_connection);
  ASSERT_TRUE(reset.has_value());
  EXPECT_LT(reset->size(), unknown_connection.size());
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);

  // A first packet with a Retry token this endpoint never gave out (forged,
  // or another endpoint's): the client is told at once with a close in an
  // Initial packet, smaller than what provoked it, and no connection is made.
  Bytes forged_token = crypto::random_bytes(1200);
  forged_token[0] = 0xc0;  // long header, Initial, one-byte packet number
  forged_token[1] = 0, forged_token[2] = 0, forged_token[3] = 0, forged_token[4] = 1;
  forged_token[5] = 8;    // destination connection ID: the 8 random bytes after
  forged_token[14] = 8;   // source connection ID: the 8 random bytes after
  forged_token[23] = 60;  // a token of 60 bytes
  forged_token[24] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  forged_token[84] = 0x40 | (1000 >> 8), forged_token[85] = 1000 & 0xff;  // the packet's length
  auto refused = send_and_receive(forged_token);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)[0] & 0xf0, 0xc0);  // long header, Initial
  EXPECT_LT(refused->size(), forged_token.size());

  // Garbage gets no answer: empty, one byte, a long header cut short, a
  // first packet too small to start a connection, random bytes.
  Bytes short_initial(300, 0);
  short_initial[0] = 0xc0, short_initial[4] = 1, short_initial[5] = 8;
  for (const Bytes& junk : {Bytes{}, Bytes{0xc3}, Bytes{0xc0, 0, 0, 0, 1, 20, 1, 2}, short_initial,
                            crypto::random_bytes(1500)}) {
    raw.send_to(asio::buffer(junk), server.local_addr());
  }
  for (int i = 0; i < 200; ++i) raw.send_to(asio::buffer(crypto::random_bytes(1 + i * 7)), server.local_addr());

  auto echoed = rt_.block_on(echo_over(conn, to_bytes("unharmed")));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
  EXPECT_EQ(to_string(*echoed), "unharmed");
  EXPECT_EQ(server.connection_count(), 1u);
}

// A first datagram larger than any packet of ours, with a well-formed
// Initial header (a fragmented datagram reassembled on the way arrives so):
// whatever the endpoint makes of it, no connection outlives its handshake's
// time limit, or a few such datagrams would hold the handshake places for good.
TEST_F(QuicTest, AnOversizedFirstDatagramLeavesNoConnectionBehind) {
  TransportSettings quick;
  quick.handshake_timeout = 1000ms;
  auto tls = tls_for(TlsContext::Role::server, &server_id_, pin({client_id_.cert}));
  auto opened = Endpoint::open(rt_.executor(), kLoopback, Endpoint::ServerConfig{tls, quick});
  ASSERT_TRUE(opened.has_value());
  Endpoint server = *opened;
  endpoints_.push_back(server);

  asio::io_context io;
  udp::socket raw(io, kLoopback);
  for (int i = 0; i < 3; ++i) {
    Bytes initial = crypto::random_bytes(1600);
    initial[0] = 0xc0;  // long header, Initial, one-byte packet number
    initial[1] = 0, initial[2] = 0, initial[3] = 0, initial[4] = 1;
    initial[5] = 8;    // destination connection ID: the 8 random bytes after
    initial[14] = 8;   // source connection ID: the 8 random bytes after
    initial[23] = 0;   // no token
    initial[24] = 0x40 | (1500 >> 8), initial[25] = 1500 & 0xff;  // the packet's length
    raw.send_to(asio::buffer(initial), server.local_addr());
  }
  // An unknown version behind them: its answer shows they were all handled.
  Bytes unknown_version(1200, 0);
  unknown_version[0] = 0xc0;
  unknown_version[1] = 0x1a, unknown_version[2] = 0x2a, unknown_version[3] = 0x3a, unknown_version[4] = 0x4a;
  unknown_version[5] = 8;
  unknown_version[14] = 8;
  raw.send_to(asio::buffer(unknown_version), server.local_addr());
  timeval tv{60, 0};
  setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Bytes reply(2048);
  for (;;) {
    ssize_t n = ::recv(raw.native_handle(), reply.data(), reply.size(), 0);
    ASSERT_GE(n, 0) << "no answer to the unknown version";
    if (n >= 5 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0 && reply[4] == 0) break;  // version negotiation
  }

  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = server.connection_count() == 0;
    if (!gone) rt_.block_on(sleep_for(100ms));
  }
  EXPECT_TRUE(gone) << server.connection_count() << " connection(s) outlived their handshake's time limit";
}

// A handshake from an address that never answers (a forged one) is closed by
// the server while the address is still unproven; tiny packets naming the
// connection then each ask for the close again. Whatever the server sends
// there stays within three times what came from that address, or a forger
// turns every 17 bytes into a close of a thousand at its victim.
TEST_F(QuicTest, AClosedHandshakeRepeatsItsCloseNoMoreThanThriceWhatTheUnprovenAddressSent) {
  TransportSettings slow;
  // A closing period of seconds, so that every repeat falls inside it.
  slow.initial_rtt = 1000ms;
  auto server = open_server(pin({client_id_.cert}), slow);
  auto accepting = asio::co_spawn(rt_.executor(), server.accept(), asio::use_future);

  // The client's datagrams reach the server from `forger`; nothing comes back.
  asio::io_context io;
  udp::socket forger(io, kLoopback);
  timeval tv{0, 300'000};
  setsockopt(forger.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto client = open_client();
  auto connecting = asio::co_spawn(rt_.executor(), connect_with(client, forger.local_endpoint(), client_tls()),
                                   asio::use_future);
  std::size_t to_server = 0, from_server = 0;
  // Counts what the server sends until `rounds` waits of 300 ms pass without a datagram.
  auto drain = [&](int rounds) {
    Bytes buf(2048);
    for (int quiet = 0; quiet < rounds;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = ::recvfrom(forger.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
      if (n < 0) {
        ++quiet;
        continue;
      }
      udp::endpoint sender;
      std::memcpy(sender.data(), &from, from_len);
      if (sender == server.local_addr()) from_server += static_cast<std::size_t>(n);
    }
  };

  Bytes first(2048);
  timeval patient_tv{60, 0};
  setsockopt(forger.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patient_tv, sizeof(patient_tv));
  ssize_t n = ::recv(forger.native_handle(), first.data(), first.size(), 0);
  setsockopt(forger.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_GE(n, 1200) << "no first packet from the client";
  first.resize(static_cast<std::size_t>(n));
  const std::size_t dcid_len = first[5];
  ASSERT_EQ(dcid_len, detail::kCidLength);
  const Bytes dcid(first.begin() + 6, first.begin() + 6 + static_cast<std::ptrdiff_t>(dcid_len));
  forger.send_to(asio::buffer(first), server.local_addr());
  to_server += first.size();

  ASSERT_EQ(accepting.wait_for(60s), std::future_status::ready);
  auto conn = accepting.get();
  ASSERT_TRUE(conn.has_value());
  drain(2);
  conn->close(7, std::string(1000, 'x'));
  drain(2);

  // A short-header packet to the client's first connection ID: 17 bytes.
  Bytes tiny(1 + dcid_len);
  tiny[0] = 0x40;
  std::copy(dcid.begin(), dcid.end(), tiny.begin() + 1);
  for (int i = 0; i < 10; ++i) {
    forger.send_to(asio::buffer(tiny), server.local_addr());
    to_server += tiny.size();
    drain(1);
  }
  EXPECT_LE(from_server, 3 * to_server) << "the server sent " << from_server << " bytes to an unproven address that sent "
                                         << to_server;
  client.close(0, "");
  (void)connecting.wait_for(60s);
}

// ---- idle connections ----

awaitable<Error> closed_reason(Connection conn) { co_return co_await conn.closed(); }

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionAndASilentPeerIsDropped) {
  TransportSettings quick;
  // Timeouts a busy machine still meets: a keep-alive late by seconds would
  // read as a silent peer.
  quick.idle_timeout = 4000ms;
  quick.keep_alive = 1000ms;
  auto server = open_server(pin({client_id_.cert}), quick);
  auto accepting = asio::co_spawn(rt_.executor(), server.accept(), asio::use_future);
  testing::UdpForwarder path(rt_.executor(), server.local_addr());
  TransportSettings client_side;
  client_side.idle_timeout = 4000ms;
  client_side.keep_alive = 0ms;  // only the server keeps the connection alive
  auto conn = connect(path.front_address(), client_side);
  auto server_conn = accepting.get();
  ASSERT_TRUE(server_conn.has_value());
  auto server_closed = asio::co_spawn(rt_.executor(), closed_reason(*server_conn), asio::use_future);

  // Three idle timeouts without a byte of application data.
  EXPECT_EQ(server_closed.wait_for(12000ms), std::future_status::timeout);
  EXPECT_FALSE(conn.is_closed());

  path.set_silent(true);
  ASSERT_EQ(server_closed.wait_for(60s), std::future_status::ready);
  auto reason = server_closed.get();
  EXPECT_EQ(reason.kind(), ErrorKind::timed_out);
  EXPECT_EQ(reason.joined(), "the peer went silent: the idle timeout passed");
}

// ---- a lossy path ----

// Streams of many sizes, written at once in pieces, come back whole over a
// path that loses, holds back and doubles datagrams both ways from the
// handshake on: every byte once, in order, on its own stream.
TEST_F(QuicTest, StreamsCrossALossyPathWhole) {
  struct Case {
    std::uint64_t seed;
    double drop, duplicate, reorder;
  };
  const std::vector<Case> cases = {
      {1, 0.03, 0.02, 0.05}, {2, 0.10, 0.05, 0.10}, {3, 0.05, 0.10, 0.25}, {4, 0.10, 0, 0}, {5, 0, 0.30, 0.30}};
  const std::vector<std::size_t> sizes = {0, 1, 1199, 65'543, 700'000, 2'000'000};
  const std::vector<std::vector<std::size_t>> patterns = {{1'000'000}, {1, 70'000, 13}, {16'384, 16'385, 100}};
  auto server = open_echo_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    testing::UdpForwarder path(rt_.executor(), server.local_addr());
    path.impair({.seed = c.seed, .drop = c.drop, .duplicate = c.duplicate, .reorder = c.reorder});
    auto conn = connect(path.front_address());
    ASSERT_TRUE(conn);
    std::vector<Bytes> sent;
    std::vector<std::future<Result<Bytes>>> echoes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(crypto::random_bytes(sizes[i]));
      echoes.push_back(asio::co_spawn(rt_.executor(), echo_in_pieces(conn, sent.back(), patterns[i % patterns.size()]),
                                      asio::use_future));
    }
    for (std::size_t i = 0; i < echoes.size(); ++i) {
      ASSERT_EQ(echoes[i].wait_for(120s), std::future_status::ready) << "size " << sizes[i];
      auto echoed = echoes[i].get();
      ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
      EXPECT_TRUE(*echoed == sent[i]) << "size " << sizes[i];
    }
    auto impaired = path.impaired();
    EXPECT_GT(impaired.dropped + impaired.held + impaired.duplicated, 0u);
    EXPECT_FALSE(conn.is_closed());
    conn.close(0, "");
  }
}

// The path falls silent both ways for a few seconds, far less than the idle
// timeout, while a stream is under way: the connection outlives the burst,
// the stream comes back whole, and the connection carries the next.
TEST_F(QuicTest, AConnectionOutlivesABurstOfTotalLoss) {
  auto server = open_echo_server();
  testing::UdpForwarder path(rt_.executor(), server.local_addr());
  path.impair({.seed = 7, .drop = 0.03, .duplicate = 0.02, .reorder = 0.05});
  auto conn = connect(path.front_address());
  ASSERT_TRUE(conn);
  auto data = crypto::random_bytes(3'000'000);
  auto echo = asio::co_spawn(rt_.executor(), echo_in_pieces(conn, data, {50'000}), asio::use_future);
  std::this_thread::sleep_for(200ms);
  path.set_silent(true);
  std::this_thread::sleep_for(4s);
  path.set_silent(false);
  ASSERT_EQ(echo.wait_for(120s), std::future_status::ready);
  auto echoed = echo.get();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
  EXPECT_TRUE(*echoed == data);
  auto after = run_for(echo_over(conn, to_bytes("after the burst")), 120s);
  ASSERT_TRUE(after.has_value()) << "no answer after the burst";
  ASSERT_TRUE(after->has_value()) << (*after).error().joined();
  EXPECT_EQ(to_string(**after), "after the burst");
  EXPECT_FALSE(conn.is_closed());
  conn.close(0, "");
}

// ---- a peer that moves ----

// A client whose NAT gives it another port keeps its connection: the server
// answers at the new address and reports it as the client's.
TEST_F(QuicTest, AClientThatMovesKeepsItsConnection) {
  auto server = open_server(pin({client_id_.cert}));
  auto accepting = asio::co_spawn(rt_.executor(), server.accept(), asio::use_future);
  testing::UdpForwarder path(rt_.executor(), server.local_addr());
  auto conn = connect(path.front_address());
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted.has_value());
  Connection server_conn = *accepted;
  asio::co_spawn(rt_.executor(), echo_connection(server_conn), asio::detached);
  EXPECT_EQ(server_conn.remote_address(), path.back_address());
  auto before = run_for(echo_over(conn, to_bytes("before")), 60s);
  ASSERT_TRUE(before.has_value() && before->has_value());

  path.rebind();
  auto after = run_for(echo_over(conn, to_bytes("after the move")), 60s);
  ASSERT_TRUE(after.has_value()) << "the moved client got no answer";
  ASSERT_TRUE(after->has_value()) << (*after).error().joined();
  EXPECT_EQ(to_string(**after), "after the move");
  EXPECT_EQ(server_conn.remote_address(), path.back_address());

  conn.close(0, "");
}

// The receive buffer hands out every byte once, in order, across the
// boundaries of its pieces.
TEST(QuicRecvBuffer, HandsOutEveryByteInOrderAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::size_t> appends;
    std::size_t read;  // the size of each take
  };
  const std::vector<Case> cases = {
      {"small messages, small reads", {3, 1, 7, 0, 5}, 4},
      {"one packet per append, reads of 16 KiB", std::vector<std::size_t>(300, 1180), 16384},
      {"a burst larger than a piece, one large read", {200'000, 1}, 1'000'000},
      {"appends that straddle pieces, odd reads", {4000, 200, 70'000, 65'536, 3}, 4097},
  };
  for (const auto& c : cases) {
    detail::RecvBuffer buffer;
    Bytes sent, got;
    std::uint8_t next = 0;
    for (std::size_t n : c.appends) {
      Bytes chunk(n);
      for (auto& b : chunk) b = next++;
      buffer.append(chunk.data(), chunk.size());
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      // Half-way reads between appends, as a reader keeps up.
      Bytes into(c.read / 2 + 1);
      std::size_t n_taken = buffer.take(into);
      got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n_taken));
      ASSERT_EQ(buffer.size(), sent.size() - got.size()) << c.name;
    }
    while (!buffer.empty()) {
      Bytes into(c.read);
      std::size_t n_taken = buffer.take(into);
      ASSERT_GT(n_taken, 0u) << c.name;
      got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n_taken));
    }
    EXPECT_TRUE(got == sent) << c.name;
    Bytes into(16);
    EXPECT_EQ(buffer.take(into), 0u) << c.name;
  }
}

// Streams of one connection share its spare pieces: a piece goes back only
// once read out, so bytes of one stream never show up in another's, and the
// pool keeps at most its bound however much passes through.
TEST(QuicRecvBuffer, StreamsSharingSparePiecesKeepTheirOwnBytes) {
  detail::SparePieces spares;
  constexpr std::size_t kStreams = 3;
  std::array<detail::RecvBuffer, kStreams> buffers;
  std::array<Bytes, kStreams> sent, got;
  for (auto& b : buffers) b.use_spares(&spares);
  std::size_t most_spare = 0;
  for (int round = 0; round < 60; ++round) {
    for (std::size_t k = 0; k < kStreams; ++k) {
      // Bursts of different sizes per stream, each byte telling its stream
      // and place; reads of another size, some leaving a piece half read.
      const std::size_t burst = 1180 * (1 + (round + 7 * k) % 40);
      Bytes chunk(burst);
      for (std::size_t i = 0; i < burst; ++i) {
        chunk[i] = static_cast<std::uint8_t>(k * 80 + (sent[k].size() + i) % 79);
      }
      buffers[k].append(chunk.data(), chunk.size());
      sent[k].insert(sent[k].end(), chunk.begin(), chunk.end());
      Bytes into(20'000 + 3 * k);
      std::size_t n = buffers[k].take(into);
      got[k].insert(got[k].end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
      most_spare = std::max(most_spare, spares.size());
    }
    if (round % 20 == 19) {
      // A stream stopped: its unread pieces go back, its bytes count as read.
      buffers[round % kStreams].clear();
      got[round % kStreams] = sent[round % kStreams];
    }
  }
  for (std::size_t k = 0; k < kStreams; ++k) {
    while (!buffers[k].empty()) {
      Bytes into(4097);
      std::size_t n = buffers[k].take(into);
      got[k].insert(got[k].end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_TRUE(got[k] == sent[k]) << "stream " << k;
  }
  EXPECT_GT(most_spare, 0u);
  // A burst of far more pieces than the pool keeps, dropped unread: the pool
  // keeps its bound and lets the rest go.
  Bytes flood(3'000'000, 7);
  buffers[0].append(flood.data(), flood.size());
  buffers[0].clear();
  EXPECT_EQ(spares.size(), 32u);
}

}  // namespace
}  // namespace vemor::quic
