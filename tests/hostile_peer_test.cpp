// The running Server against peers that do not play along: a phone that
// writes and never reads, streams that never say what they are, a flood of
// handshakes from addresses that never answer, a phone whose connections
// overlap. Each time the Server's memory stays bounded and the other phones
// are served.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "kernel/src/messages/pairing.h"
#include "platform/rt/time.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

Bytes token_of(const std::string& code) { return messages::parse_pairing_code(code).value().token; }

std::string code_in(const std::string& out) {
  auto at = out.find("vmpair:1:");
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

struct Running {
  TempDir dir;
  rt::Runtime rt;
  std::unique_ptr<ServerProcess> server;
  std::uint16_t port = 0;
  std::string fingerprint;

  explicit Running(std::map<std::string, std::optional<std::string>> env = {}) {
    std::filesystem::create_directory(dir / "project");
    RunOptions options;
    options.env = std::move(env);
    // The sanitizer's quarantine of freed memory would read as growth.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options.env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4";
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"start", "--dir", (dir / "project").string(), "--state-dir",
                                 (dir / "state").string(), "--port", "0", "--no-upnp", "--log", "debug"},
        options);
    port = server->port();
    fingerprint = server->fingerprint();
  }

  RunResult run(std::vector<std::string> args) {
    args.push_back("--state-dir");
    args.push_back((dir / "state").string());
    return run_server(args);
  }

  // A new pairing code from `pair` (validity 0: no expiry).
  std::string pair() {
    auto out = run({"pair", "--validity", "0"});
    EXPECT_EQ(out.status, 0) << out.err;
    return code_in(out.out);
  }

  std::size_t sessions_listed() {
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    if (status.out.find("Session            : none") != std::string::npos) return 0;
    std::size_t n = 0;
    for (auto at = status.out.find("Session  "); at != std::string::npos; at = status.out.find("Session  ", at + 1)) ++n;
    return n;
  }
};

// A phone: its connection and Control stream, welcomed.
struct Phone {
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
};

Phone connect_phone(Running& r, const identity::ServerIdentity& identity, std::optional<Bytes> token) {
  Phone phone;
  auto client = connect_client(r.rt, r.port, r.fingerprint, identity);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  phone.control.emplace(ControlChannel::open(r.rt, *phone.client).value());
  EXPECT_TRUE(phone.control->hello(std::move(token)));
  auto welcome = phone.control->recv();
  EXPECT_TRUE(welcome && as<messages::Welcome>(*welcome))
      << (welcome && *welcome ? messages::describe(**welcome) : std::string("nothing"));
  EXPECT_TRUE(as<messages::AgentInfo>(phone.control->recv().value()));
  EXPECT_TRUE(as<messages::AgentLogin>(phone.control->recv().value()));
  return phone;
}

// Whether a message of kind T arrives within 5 s (Server messages for every
// Client may come before it).
template <class T>
bool receives(Phone& phone) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = phone.control->recv(5s);
    if (!message || !*message) return false;
    if (as<T>(*message)) return true;
  }
  return false;
}

bool pings(Phone& phone) { return phone.control->send(messages::Ping{}) && receives<messages::Pong>(phone); }

// Writes `total` bytes of Ping frames and never reads; the bytes written
// until the Server ended the stream or the connection.
asio::awaitable<std::size_t> flood_pings(TestStream* stream, std::size_t total) {
  auto ping = messages::encode_control(messages::ControlMessage(messages::Ping{}));
  Bytes chunk;
  while (chunk.size() + ping.size() <= kMiB) chunk.insert(chunk.end(), ping.begin(), ping.end());
  std::size_t written = 0;
  while (written < total) {
    auto sent = co_await stream->send_raw(chunk);
    if (!sent) break;
    written += chunk.size();
  }
  co_return written;
}

// Samples the Server's resident memory while `work` runs; the highest value.
template <class Future>
std::size_t peak_while(ServerProcess& server, Future& work, std::chrono::milliseconds limit,
                       const std::function<void()>& meanwhile = {}) {
  std::size_t peak = server.resident_bytes();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (work.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, server.resident_bytes());
    if (meanwhile) meanwhile();
  }
  return std::max(peak, server.resident_bytes());
}

// A phone that writes 64 MiB of Pings and never reads: the Server keeps a
// bounded backlog for it, then closes its connection, and serves the other
// phone throughout. The same from a device that is not paired while pairing
// is open.
TEST(HostilePeer, PingsNobodyReadsCostBoundedMemoryAndEndTheConnection) {
  Running r;
  auto reader = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto paired_flooder = identity::generate("phone").value();
  auto flooder = connect_phone(r, paired_flooder, token_of(r.pair()));
  auto stranger_code = r.pair();  // pairing stays open for the stranger

  struct Case {
    const char* who;
    Phone phone;
  };
  std::vector<Case> cases;
  cases.push_back({"paired", std::move(flooder)});
  Phone stranger;
  stranger.client = connect_client(r.rt, r.port, r.fingerprint).value();
  stranger.control.emplace(ControlChannel::open(r.rt, *stranger.client).value());
  cases.push_back({"not paired", std::move(stranger)});

  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    ASSERT_TRUE(pings(reader));
    auto idle = r.server->resident_bytes();
    auto flood = asio::co_spawn(r.rt.executor(), flood_pings(&c.phone.control->stream(), 64 * kMiB), asio::use_future);
    int served = 0;
    auto peak = peak_while(*r.server, flood, 60s, [&] { served += pings(reader); });
    ASSERT_EQ(flood.wait_for(10s), std::future_status::ready) << "the flood was never stopped";
    EXPECT_LT(flood.get(), 64 * kMiB);
    EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
    auto closed = r.rt.block_on(rt::timeout(10s, c.phone.client->connection().closed()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->joined(), "the peer closed the connection (code 2): the Control stream is not read");
    EXPECT_GT(served, 0);
    EXPECT_TRUE(pings(reader));
  }
  EXPECT_EQ(r.server->count("does not read its Control stream: more than 4194304 B wait for it, closing the connection"),
            2u)
      << r.server->output();
  EXPECT_NE(r.server->output().find(identity::fingerprint_hex(paired_flooder).substr(0, 16) + " does not read"),
            std::string::npos);
}

// The streams of the test below: a complete frame nobody understands, then
// most of a frame of 1 MiB that never ends (1.2 MB in all).
Bytes unfinished_stream() {
  Bytes out{1};  // a Control stream
  auto junk = frame::encode(4321, Bytes(150'000, 0)).value();
  out.insert(out.end(), junk.begin(), junk.end());
  (void)frame::write_varint(1 << 20, out);
  (void)frame::write_varint(1, out);
  out.resize(out.size() + 1'050'000 - 1);
  return out;
}

asio::awaitable<void> write_stream(quic::Connection connection, Bytes data) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  (void)co_await opened->send.write_all(data);
  co_await rt::sleep(60s);  // kept open; the test ends before
}

// One stream that sends the first byte of an 8-byte kind and nothing more
// holds up nothing: a new Control stream on the same connection answers at
// once, 90 more streams of 1.2 MB cannot pin the Server's memory, and the
// stalled stream ends after the limit.
TEST(HostilePeer, AStreamThatNeverNamesItsKindHoldsUpNothing) {
  std::map<std::string, std::optional<std::string>> env{{"VEMOR_TEST_KIND_LIMIT_MS", "1500"}};
  Running r(env);
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()));
  auto idle = r.server->resident_bytes();

  auto& connection = phone.client->connection();
  auto stalled = r.rt.block_on(connection.open_stream()).value();
  ASSERT_TRUE(r.rt.block_on(stalled.send.write_all(Bytes{0xc0})));
  auto fresh = ControlChannel::open(r.rt, *phone.client).value();
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(fresh.send(messages::Ping{}));
  auto pong = fresh.recv(2s);
  ASSERT_TRUE(pong && as<messages::Pong>(*pong));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The frames these streams leave unfinished count against the connection's
  // window: the phone blocks itself, not the Server's memory.
  auto data = unfinished_stream();
  for (int i = 0; i < 90; ++i) asio::co_spawn(r.rt.executor(), write_stream(connection, data), asio::detached);
  auto settle = std::async(std::launch::async, [] { std::this_thread::sleep_for(4s); });
  auto peak = peak_while(*r.server, settle, 10s, [&] { EXPECT_TRUE(pings(other)); });
  EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";

  // By now the stalled stream has run out of time.
  EXPECT_TRUE(r.server->wait_for("session: a stream named no kind within 1500 ms and was dropped", 5s));
  std::array<std::uint8_t, 16> buf;
  auto end = r.rt.block_on(rt::timeout(5s, stalled.recv.read_some(buf)));
  ASSERT_TRUE(end) << "the stalled stream was left open";
  EXPECT_TRUE(!*end || **end == 0);
  EXPECT_TRUE(pings(other));
}

// 256 handshakes from 127.0.0.2 to 127.0.0.9 whose answers never arrive:
// a paired phone on 127.0.0.1 still connects and is welcomed at once.
asio::awaitable<void> attempt(asio::any_io_executor executor, asio::ip::udp::endpoint via, std::string fingerprint,
                              identity::ServerIdentity identity, std::shared_ptr<std::atomic<int>> ended) {
  TestClient::Options options;
  options.identity = std::move(identity);
  options.transport.handshake_timeout = 3s;
  auto client = co_await TestClient::connect(executor, via, fingerprint, std::move(options));
  (void)client;
  ++*ended;
}

TEST(HostilePeer, AFloodOfHandshakesThatNeverAnswerKeepsNoPhoneOut) {
  Running r;
  auto phone_id = identity::generate("phone").value();
  { auto first = connect_phone(r, phone_id, token_of(r.server->pairing_code().value())); }
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), r.port);
  std::vector<std::unique_ptr<UdpForwarder>> forged;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto forger = identity::generate("forger").value();
  for (int host = 2; host <= 9; ++host) {
    forged.push_back(std::make_unique<UdpForwarder>(r.rt.executor(), server,
                                                    asio::ip::make_address(fmt::format("127.0.0.{}", host))));
    forged.back()->set_deaf(true);
    for (int i = 0; i < 32; ++i) {
      asio::co_spawn(r.rt.executor(),
                     attempt(r.rt.executor(), forged.back()->front_address(), r.fingerprint, forger, ended),
                     asio::detached);
    }
  }
  std::this_thread::sleep_for(1s);

  auto started = std::chrono::steady_clock::now();
  auto phone = connect_phone(r, phone_id, std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(phone.control);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(pings(phone));
  for (int i = 0; i < 100 && ended->load() < 256; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended->load(), 256);
  forged.clear();
}

// One phone, two connections that overlap: the older one's end leaves the
// newer one's session in place. A connection that ends while its Hello is
// under way leaves no session behind.
TEST(HostilePeer, OverlappingConnectionsKeepTheNewerSession) {
  Running r;
  auto phone_id = identity::generate("phone").value();
  { auto first = connect_phone(r, phone_id, token_of(r.server->pairing_code().value())); }
  for (int i = 0; i < 200 && r.sessions_listed() != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(r.sessions_listed(), 0u);

  // Hello and the end of the connection race each other.
  for (int i = 0; i < 20; ++i) {
    auto client = connect_client(r.rt, r.port, r.fingerprint, phone_id).value();
    auto control = ControlChannel::open(r.rt, *client).value();
    ASSERT_TRUE(control.hello(std::nullopt));
    client->close(0, "");
  }
  auto closed_lines = [&] { return r.server->count("session: the Channel closed"); };
  for (int i = 0; i < 200 && closed_lines() < 21; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.sessions_listed(), 0u) << r.run({"status"}).out;

  auto older = connect_phone(r, phone_id, std::nullopt);
  auto newer = connect_phone(r, phone_id, std::nullopt);
  EXPECT_EQ(r.sessions_listed(), 1u);
  older.client->close(0, "");
  for (int i = 0; i < 200 && closed_lines() < 22; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.sessions_listed(), 1u) << r.run({"status"}).out;
  EXPECT_TRUE(pings(newer));

  // What is sent to every live session still reaches the newer connection.
  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_TRUE(receives<messages::Shutdown>(newer));
  newer.client->close(0, "");
  EXPECT_EQ(r.server->wait_exit(10s), 0);
}

}  // namespace
}  // namespace vemor::testing
