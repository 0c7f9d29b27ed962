// The Server with a rendezvous Service: the stand-in Service and Relay in
// this process, the built Server signing in to it, a phone finding the
// Server through it and coming in directly or through the Relay, and a
// Service that is down, broken or hostile.
#include <gtest/gtest.h>

#include <dirent.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kernel/src/frame.h"
#include "kernel/src/messages/pairing.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/children.h"
#include "tests/support/running_server.h"
#include "tests/support/service_standin.h"
#include "tests/support/session_client.h"
#include "tests/support/udp_forwarder.h"
#include "tests/support/udp_table.h"

namespace vemor::testing::service_test {
namespace {

using namespace std::chrono_literals;
using namespace service;

constexpr const char* kSecret = "marker-secret-7f3a9c";

std::vector<std::string> service_args(const ServiceStandIn& service, std::string pin = "") {
  return {"--service", service.address(), "--service-fingerprint", pin.empty() ? service.fingerprint() : pin};
}

RunOptions service_env(std::map<std::string, std::string> more = {}) {
  RunOptions options;
  options.env["VEMOR_SERVICE_SECRET"] = kSecret;
  options.env["VEMOR_TEST_SERVICE_RETRY_MS"] = "200";
  options.env["VEMOR_TEST_SERVICE_REFRESH_MS"] = "300";
  for (auto& [k, v] : more) options.env[k] = v;
  return options;
}

NodeIdentity identity_of(const std::string& fingerprint) {
  auto bytes = *text::unhex(fingerprint);
  NodeIdentity id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

template <class T>
std::vector<T> only(const std::vector<ServiceMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages) {
    if (auto* found = std::get_if<T>(&m)) out.push_back(*found);
  }
  return out;
}

template <class T>
std::function<bool(const std::vector<ServiceMessage>&)> at_least(std::size_t n) {
  return [n](const std::vector<ServiceMessage>& seen) { return only<T>(seen).size() >= n; };
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  auto path = fmt::format("/proc/{}/fd", pid);
  if (DIR* dir = ::opendir(path.c_str())) {
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::size_t udp_sockets(pid_t pid) { return udp_sockets_of(pid).size(); }

std::string start_code(ServerProcess& server) {
  auto code = server.pairing_code();
  EXPECT_TRUE(code);
  return code.value_or("");
}

// A phone that said Hello over whatever path `port` on 127.0.0.1 leads to.
struct WelcomedPhone {
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
  std::optional<messages::Welcome> welcome;
};

WelcomedPhone say_hello(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                        const identity::ServerIdentity& identity, const Bytes& token, std::string language = "cs") {
  WelcomedPhone phone;
  auto client = connect_client(rt, port, fingerprint, identity);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  auto control = ControlChannel::open(rt, *phone.client);
  EXPECT_TRUE(control);
  if (!control) return phone;
  phone.control.emplace(std::move(*control));
  EXPECT_TRUE(phone.control->hello(token, 1, std::move(language)));
  auto first = phone.control->recv(60s);
  if (first && *first) {
    if (auto* w = std::get_if<messages::Welcome>(&**first)) phone.welcome = *w;
  }
  EXPECT_TRUE(phone.welcome);
  return phone;
}

bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(ServiceConnection, SignsInRefreshesAndAnswersAnOfferWithItsCandidates) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in, it sees me as 127.0.0.1:", 60s)) << s.server->output();
  ASSERT_TRUE(service.wait_for(at_least<Refresh>(2)));
  auto data = fmt::format("127.0.0.1:{}", s.port);
  ASSERT_TRUE(s.server->wait_for("service: the public address of the data port is " + data, 60s));

  auto sign_ins = only<Register>(service.from_servers());
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].version_major, 1u);
  EXPECT_EQ(sign_ins[0].role, Role::Server);
  EXPECT_EQ(sign_ins[0].identity, identity_of(s.fingerprint));
  EXPECT_EQ(sign_ins[0].candidates.back(), (Candidate{CandidateKind::Local, *parse_socket_address(data)}));
  EXPECT_EQ(service.sign_ins(), 1);

  // The pairing code leads the phone to the Service, with its pin and the
  // secret; the phone asks for the Server by its identity.
  auto code = messages::parse_pairing_code(start_code(*s.server));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->address, service.address());
  EXPECT_EQ(code->service_fingerprint, service.fingerprint());
  EXPECT_EQ(to_string(code->service_secret), kSecret);
  auto phone = PhoneSignalling::connect(s.rt, code->address, code->service_fingerprint, to_string(code->service_secret));
  ASSERT_TRUE(phone) << phone.error().joined();
  auto result = (*phone)->request(identity_of(code->fingerprint));
  ASSERT_TRUE(result) << result.error().joined();
  ASSERT_TRUE(s.server->wait_for("service: a connection offer from ", 60s));
  // Each address once: the Relay's view of the data port is the loopback
  // candidate already in the list.
  std::vector<SocketAddress> addresses;
  for (const auto& c : result->candidates) addresses.push_back(c.address);
  auto unique = addresses;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), *parse_socket_address(data)), addresses.end());

  auto direct = say_hello(s.rt, s.port, code->fingerprint, *identity::generate("phone"), code->token);
  ASSERT_TRUE(direct.welcome);
  EXPECT_EQ(direct.welcome->link_kind, messages::LinkKind::Direct);
  auto status = s.run({"status"});
  EXPECT_NE(status.out.find("Direct link"), std::string::npos) << status.out;
}

// The phone's direct road to the Server is silent (a forwarder that drops
// everything stands for it): its attempt fails, and it comes in through the
// bridge the Server set up for the same offer.
TEST(ServiceConnection, WithTheDirectPathSilentAPhoneComesThroughTheRelayAndTheRelayReadsNothing) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  service.set_recording(true);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  ASSERT_TRUE(s.server->wait_for("service: the public address of the data port", 60s));
  auto code = *messages::parse_pairing_code(start_code(*s.server));

  auto signalling = PhoneSignalling::connect(s.rt, code.address, code.service_fingerprint, kSecret);
  ASSERT_TRUE(signalling) << signalling.error().joined();
  auto result = (*signalling)->request(identity_of(code.fingerprint));
  ASSERT_TRUE(result) << result.error().joined();
  auto phone_identity = *identity::generate("phone");
  UdpForwarder silent(s.rt.executor(), *parse_socket_address(fmt::format("127.0.0.1:{}", s.port)));
  silent.set_silent(true);
  auto direct = connect_client(s.rt, silent.front_address().port(), code.fingerprint, phone_identity);
  ASSERT_FALSE(direct);

  auto shim = (*signalling)->open_shim(*result);
  ASSERT_TRUE(shim) << shim.error().joined();
  const std::string marker = "xmarkerx";
  auto phone = say_hello(s.rt, shim->port(), code.fingerprint, phone_identity, code.token, marker);
  ASSERT_TRUE(phone.welcome);
  EXPECT_EQ(phone.welcome->link_kind, messages::LinkKind::Relay);
  EXPECT_FALSE(phone.welcome->local);
  EXPECT_EQ(s.server->count("service: a connection offer from "), 1u);
  auto status = s.run({"status"});
  EXPECT_NE(status.out.find("Relay link"), std::string::npos) << status.out;
  EXPECT_GT(service.relayed_bytes(), 0u);

  auto relayed = service.relayed();
  EXPECT_FALSE(contains(relayed, as_bytes(marker)));
  EXPECT_FALSE(contains(relayed, code.token));
  EXPECT_FALSE(contains(relayed, phone_identity.cert));
  EXPECT_FALSE(s.server->output().find(kSecret) != std::string::npos);
}

TEST(ServiceConnection, BridgesOnlyForPairedPhonesAndAtMostFour) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  auto code = *messages::parse_pairing_code(start_code(*s.server));
  auto phone_identity = *identity::generate("phone");
  auto phone = say_hello(s.rt, s.port, code.fingerprint, phone_identity, code.token);
  ASSERT_TRUE(phone.welcome);
  auto paired = identity_of(identity::fingerprint_hex(phone_identity));

  auto offer = [&](const NodeIdentity& client, std::uint8_t n) {
    ConnectOffer o{client, {}, {n, 0, 0, 0, 0, 0, 0, 1}, service.relay_address()};
    ASSERT_TRUE(service.send_to_server(o));
  };
  // Pairing is closed now: a stranger gets an answer, no bridge.
  auto before = udp_sockets(s.server->pid());
  NodeIdentity stranger;
  stranger.fill(0x42);
  offer(stranger, 1);
  ASSERT_TRUE(service.wait_for(at_least<ConnectAnswer>(1)));
  ASSERT_TRUE(s.server->wait_for("is not a paired phone", 60s));
  EXPECT_EQ(udp_sockets(s.server->pid()), before);

  // Offers are taken one after the other: once the stranger's next offer is
  // answered, every bridge of the offers before it stands, and the one it
  // replaced is closed.
  for (std::uint8_t i = 0; i < 4; ++i) offer(paired, static_cast<std::uint8_t>(10 + i));
  offer(stranger, 2);
  ASSERT_TRUE(service.wait_for(at_least<ConnectAnswer>(6)));
  auto with_four = udp_sockets(s.server->pid());
  EXPECT_EQ(with_four, before + 8);
  for (std::uint8_t i = 0; i < 3; ++i) offer(paired, static_cast<std::uint8_t>(20 + i));
  offer(stranger, 3);
  ASSERT_TRUE(service.wait_for(at_least<ConnectAnswer>(10)));
  ASSERT_TRUE(s.server->wait_for("assignment 1600000000000001", 60s));
  EXPECT_EQ(udp_sockets(s.server->pid()), with_four);
}

// Other messages may come first; the Pong must come within a minute all the same.
bool pong(WelcomedPhone& phone) {
  if (!phone.control->send(messages::Ping{})) return false;
  auto pong = phone.control->recv_until(
      [](const messages::ControlMessage& next) { return std::holds_alternative<messages::Pong>(next); }, 60s);
  return pong.has_value();
}

// Four bridges stand, the oldest carrying a phone that came in through the
// Relay. An offer whose bridge cannot be set up (Relay addresses that every
// system refuses to connect a UDP socket to, so nothing is sent) replaces
// nothing: the four bridges keep their sockets, and the phone keeps its
// connection.
TEST(ServiceConnection, AnOfferWhoseBridgeFailsLeavesTheFourBridgesStanding) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  ASSERT_TRUE(s.server->wait_for("service: the public address of the data port", 60s));
  auto code = *messages::parse_pairing_code(start_code(*s.server));

  auto signalling = PhoneSignalling::connect(s.rt, code.address, code.service_fingerprint, kSecret);
  ASSERT_TRUE(signalling) << signalling.error().joined();
  auto result = (*signalling)->request(identity_of(code.fingerprint));
  ASSERT_TRUE(result) << result.error().joined();
  auto shim = (*signalling)->open_shim(*result);
  ASSERT_TRUE(shim) << shim.error().joined();
  auto phone_identity = *identity::generate("phone");
  auto phone = say_hello(s.rt, shim->port(), code.fingerprint, phone_identity, code.token);
  ASSERT_TRUE(phone.welcome);
  ASSERT_EQ(phone.welcome->link_kind, messages::LinkKind::Relay);
  auto paired = identity_of(identity::fingerprint_hex(phone_identity));

  NodeIdentity stranger;
  stranger.fill(0x42);
  std::size_t answers = 1;
  // A stranger's offer is answered only once every offer before it was handled.
  auto offer = [&](const NodeIdentity& client, std::uint8_t n, const SocketAddress& relay) {
    ASSERT_TRUE(service.send_to_server(ConnectOffer{client, {}, {n, 0, 0, 0, 0, 0, 0, 2}, relay}));
    ASSERT_TRUE(service.send_to_server(ConnectOffer{stranger, {}, {n, 0, 0, 0, 0, 0, 0, 3}, relay}));
    answers += 2;
    ASSERT_TRUE(service.wait_for(at_least<ConnectAnswer>(answers)));
  };
  for (std::uint8_t i = 0; i < 3; ++i) offer(paired, static_cast<std::uint8_t>(10 + i), service.relay_address());
  auto with_four = udp_sockets(s.server->pid());
  ASSERT_TRUE(pong(phone));

  const struct {
    const char* name;
    const char* relay;
  } failing[] = {
      {"limited broadcast", "255.255.255.255:9"},
      {"link-local without an interface", "[fe80::1]:9"},
  };
  std::size_t failures = 0;
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    offer(paired, static_cast<std::uint8_t>(20 + failures), *parse_socket_address(c.relay));
    ++failures;
    ASSERT_GE(s.server->wait_for_count("service: bridging to the Relay failed: ", failures, 60s), failures)
        << s.server->output();
    EXPECT_EQ(udp_sockets(s.server->pid()), with_four);
    EXPECT_TRUE(pong(phone));
  }

  // A bridge that is set up still replaces the oldest, the phone's.
  offer(paired, 30, service.relay_address());
  EXPECT_EQ(udp_sockets(s.server->pid()), with_four);
}

// Offers taken in together: the first with a working Relay, four behind it
// whose bridges cannot be set up. Those four replace nothing, so the first
// keeps its bridge and the phone comes in through it.
TEST(ServiceConnection, OffersBehindWhoseBridgesFailLeaveAnOffersBridgeStanding) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  auto code = *messages::parse_pairing_code(start_code(*s.server));
  auto phone_identity = *identity::generate("phone");
  auto phone_id = identity_of(identity::fingerprint_hex(phone_identity));

  const Allocation working{0x51, 1, 2, 3, 4, 5, 6, 7};
  Bytes offers = *encode_message(ConnectOffer{phone_id, {}, working, service.relay_address()});
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto failing = *encode_message(
        ConnectOffer{phone_id, {}, {0x52, i, 0, 0, 0, 0, 0, 0}, *parse_socket_address("255.255.255.255:9")});
    offers.insert(offers.end(), failing.begin(), failing.end());
  }
  ASSERT_TRUE(service.send_raw_to_server(std::move(offers)));
  ASSERT_GE(s.server->wait_for_count("service: bridging to the Relay failed: ", 4, 60s), 4u) << s.server->output();

  auto signalling = PhoneSignalling::connect(s.rt, code.address, code.service_fingerprint, kSecret);
  ASSERT_TRUE(signalling) << signalling.error().joined();
  auto shim = (*signalling)->open_shim(ConnectResult{{}, working, service.relay_address()});
  ASSERT_TRUE(shim) << shim.error().joined();
  auto phone = say_hello(s.rt, shim->port(), code.fingerprint, phone_identity, code.token);
  ASSERT_TRUE(phone.welcome);
  EXPECT_EQ(phone.welcome->link_kind, messages::LinkKind::Relay);
}

// A Server signed in to a Service that floods it, with a paired phone served
// directly. While a flood runs, the Server's memory stays within 64 MiB of
// idle, it never holds more than four bridges (two UDP sockets each) beyond
// the moment a new one replaces the oldest, and the phone keeps getting its
// answers.
struct FloodedServer {
  static constexpr std::size_t kMiB = 1 << 20;
  static constexpr std::chrono::milliseconds kSamplePause{20};
  RunningServer s;
  ServiceStandIn service{s.rt, kSecret};
  WelcomedPhone phone;
  NodeIdentity paired{};
  std::size_t idle = 0, udp_idle = 0;

  FloodedServer() {
    s.start(service_args(service), service_env());
    EXPECT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
    EXPECT_TRUE(s.server->wait_for("service: the public address of the data port", 60s));
    auto code = *messages::parse_pairing_code(start_code(*s.server));
    auto phone_identity = *identity::generate("phone");
    phone = say_hello(s.rt, s.port, code.fingerprint, phone_identity, code.token);
    paired = identity_of(identity::fingerprint_hex(phone_identity));
    EXPECT_TRUE(phone.welcome && pong(phone));
    udp_idle = udp_sockets(s.server->pid());
    idle = s.server->resident_bytes();
  }

  void watch() {
    std::size_t peak = 0, most_udp = 0;
    int served = 0;
    while (service.flooding()) {
      peak = std::max(peak, s.server->resident_bytes());
      most_udp = std::max(most_udp, udp_sockets(s.server->pid()));
      ASSERT_TRUE(pong(phone));
      ++served;
      // A sample every few dozen milliseconds sees a peak that lasts; a
      // loop without a pause would take a core from the Server it watches.
      (void)service.wait_flood_end(kSamplePause);
    }
    peak = std::max(peak, s.server->resident_bytes());
    EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
    // Four bridges of two sockets each, and for a moment either the socket
    // through which an offer's answer finds the local address or a fifth
    // bridge, set up before the oldest is closed.
    EXPECT_LE(most_udp, udp_idle + 10) << "idle " << udp_idle;
    EXPECT_GT(served, 0);
  }

  // Still the same connection, still reading.
  void still_signed_in() {
    EXPECT_EQ(s.server->count("service: signed in"), 1u);
    ConnectOffer last{paired, {}, {9, 9, 9, 9, 9, 9, 9, 9}, service.relay_address()};
    ASSERT_TRUE(service.send_to_server(last));
    ASSERT_TRUE(s.server->wait_for("assignment 0909090909090909", 60s));
  }
};

// Connection offers for the paired phone, as fast as the stream takes them,
// for 10 s: loopback candidates only (never punched), the stand-in's Relay,
// allocations that repeat after 256. A Service that falls behind reading the
// answers, or reads none, holds the offers back: the Server queues only so
// many answers.
TEST(ServiceConnection, OffersAtFullSpeedCostBoundedMemoryAndAtMostFourBridges) {
  FloodedServer f;
  ASSERT_TRUE(f.phone.welcome);
  Bytes offers;
  for (std::size_t i = 0; offers.size() < 64 * 1024; ++i) {
    ConnectOffer offer{f.paired,
                       {Candidate{CandidateKind::Local, *parse_socket_address("127.0.0.1:9")},
                        Candidate{CandidateKind::Local, *parse_socket_address("[::1]:9")}},
                       {static_cast<std::uint8_t>(i), 0xf1, 0, 0, 0, 0, 0, 0},
                       f.service.relay_address()};
    auto frame = *encode_message(offer);
    offers.insert(offers.end(), frame.begin(), frame.end());
  }
  // First a Service that reads the answers as they come, then one that reads
  // none of them until its flood ends.
  for (bool read_meanwhile : {true, false}) {
    SCOPED_TRACE(read_meanwhile ? "answers read" : "answers unread");
    auto before = f.service.received();
    ASSERT_TRUE(f.service.start_flood(offers, UINT64_MAX, 10s, read_meanwhile));
    f.watch();
    // The answers still come, once they are read.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (f.service.received() < before + 100 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(f.service.received(), before + 100);
  }
  // The offers the stream still holds keep it busy a while; the same
  // connection serves them.
  EXPECT_EQ(f.s.server->count("service: signed in"), 1u);
}

// A Service that opens streams of its own beside the signalling one and
// fills them, for 20 s: the Server reads none of them and holds only so much
// of what they carry, and the signalling goes on.
TEST(ServiceConnection, StreamsBesideTheSignallingOneCostBoundedMemory) {
  FloodedServer f;
  ASSERT_TRUE(f.phone.welcome);
  // As many as a Client's connection may open, each filled to its window.
  ASSERT_TRUE(f.service.start_hoard(99, 1'200'000, 20s));
  f.watch();
  f.still_signed_in();
}

// 1 GiB of frames of a type nobody knows, 16 KiB bodies. Half a minute on a
// quiet machine; the flood may take many times that on a loaded one.
TEST(ServiceConnection, AGibibyteOfUnknownFramesCostsBoundedMemory) {
  FloodedServer f;
  ASSERT_TRUE(f.phone.welcome);
  Bytes unknown;
  while (unknown.size() < 60 * 1024) {
    auto frame = *frame::encode(200, Bytes(16 * 1024, 0x5a));
    unknown.insert(unknown.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(f.service.start_flood(unknown, std::uint64_t{1} << 30, 780s));
  f.watch();
  EXPECT_GE(f.service.flooded(), std::uint64_t{1} << 30);
  f.still_signed_in();
}

// A Service that stops reading while it sends offers backs the answers up
// until the Server's queue for them is full. What the Service says last, an
// error or the end of its stream, still ends the connection, and the Server
// signs in anew.
TEST(ServiceConnection, AServiceThatStopsReadingStillEndsTheConnection) {
  const struct {
    const char* name;
    std::optional<ServiceMessage> last;  // none: the end of the stream
    const char* line;
  } cases[] = {
      {"an error", ServiceError{7, "přetíženo"}, "service: the Service reports an error (7): přetíženo"},
      {"the end of its stream", std::nullopt, "service: the Service closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer s;
    // Room for a few answers the stand-in does not read.
    ServiceStandIn service(s.rt, kSecret, 256);
    s.start(service_args(service), service_env());
    ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
    service.set_deaf(true);
    // More offers than the stream and the Server's queue of 64 take answers
    // for; few enough that the Server's queue of 128 for what it has not
    // handled yet takes the rest in while it waits.
    NodeIdentity stranger;
    stranger.fill(0x42);
    Bytes words;
    for (int i = 0; i < 150; ++i) {
      auto frame = *encode_message(
          ConnectOffer{stranger, {}, {static_cast<std::uint8_t>(i), 0xf2, 0, 0, 0, 0, 0, 0}, service.relay_address()});
      words.insert(words.end(), frame.begin(), frame.end());
    }
    if (c.last) {
      auto frame = *encode_message(*c.last);
      words.insert(words.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(service.send_raw_to_server(std::move(words)));
    if (!c.last) {
      ASSERT_TRUE(service.send_raw_to_server(Bytes{}));
    }
    ASSERT_TRUE(s.server->wait_for(c.line, 60s)) << s.server->output();
    service.set_deaf(false);
    ASSERT_GE(s.server->wait_for_count("service: signed in", 2, 60s), 2u) << s.server->output();
  }
}

TEST(ServiceConnection, ABrokenServiceIsLoggedAndTriedAgain) {
  struct Case {
    ServiceStandIn::Mode mode;
    std::string line;
  } cases[] = {
      {ServiceStandIn::Mode::no_challenge_first, "service: čekala se výzva, přišlo Some(QuotaStatus {"},
      {ServiceStandIn::Mode::garbage, "service: čekala se výzva, přišlo None"},
      {ServiceStandIn::Mode::huge_body, "service: čekala se výzva, přišlo None"},
      {ServiceStandIn::Mode::close_after_register, "service: Služba spojení uzavřela bez odpovědi"},
      {ServiceStandIn::Mode::refuse, "service: Služba odmítla přihlášení (403): odmítnuto zkouškou"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunningServer s;
    ServiceStandIn service(s.rt, kSecret);
    service.set_mode(c.mode);
    s.start(service_args(service), service_env());
    ASSERT_TRUE(s.server->wait_for(c.line, 60s)) << s.server->output();
    // Tried again, and the direct road stays open meanwhile.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (service.connections() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(service.connections(), 3);
    auto code = *messages::parse_pairing_code(start_code(*s.server));
    auto phone = say_hello(s.rt, s.port, code.fingerprint, *identity::generate("phone"), code.token);
    EXPECT_TRUE(phone.welcome);
    EXPECT_EQ(s.server->output().find(kSecret), std::string::npos);
  }
}

TEST(ServiceConnection, AWrongOrUppercasePinNeverSignsIn) {
  for (bool uppercase : {false, true}) {
    RunningServer s;
    ServiceStandIn service(s.rt, kSecret);
    std::string pin = service.fingerprint();
    if (uppercase) {
      std::transform(pin.begin(), pin.end(), pin.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    } else {
      pin = std::string(64, 'a');
    }
    s.start(service_args(service, pin), service_env());
    ASSERT_TRUE(s.server->wait_for("service: ustavení spojení ke Službě: ", 60s)) << s.server->output();
    EXPECT_NE(s.server->output().find("otisk certifikátu Služby nesouhlasí s připnutým"), std::string::npos);
    EXPECT_EQ(service.sign_ins(), 0);
  }
}

TEST(ServiceConnection, AfterAnErrorOrUnknownFramesItSignsInAgainWithFlatDescriptors) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  service.set_mode(ServiceStandIn::Mode::unknown_types);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  ASSERT_TRUE(service.send_to_server(ServiceError{7, "něco se pokazilo"}));
  ASSERT_TRUE(s.server->wait_for("service: the Service reports an error (7): něco se pokazilo", 60s));
  ASSERT_TRUE(service.wait_for(at_least<Register>(2)));
  ASSERT_GE(s.server->wait_for_count("service: signed in", 2, 60s), 2u) << s.server->output();

  // What a signed-in Server holds. A connection that ended stays a few probe
  // timeouts with its socket, to absorb the peer's last packets; on a loaded
  // machine that is seconds, so the fewest seen over a while counts.
  auto fewest = [&] {
    auto n = open_descriptors(s.server->pid());
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      n = std::min(n, open_descriptors(s.server->pid()));
    }
    return n;
  };
  auto signed_in = fewest();

  // Twenty-five refused sign-ins, then one that is taken: the Server holds
  // what it held before them.
  service.set_mode(ServiceStandIn::Mode::refuse);
  service.drop_server();
  auto connections = service.connections() + 25;
  ASSERT_TRUE(eventually([&] { return service.connections() >= connections; }));
  auto lines = s.server->count("service: signed in");
  service.set_mode(ServiceStandIn::Mode::normal);
  ASSERT_GE(s.server->wait_for_count("service: signed in", lines + 1, 60s), lines + 1) << s.server->output();
  EXPECT_LE(fewest(), signed_in + 2);
}

// The Service's words of refusal go to the console log: control characters
// in them neither drive the terminal nor start a forged line.
TEST(ServiceConnection, TheServicesErrorTextsReachTheLogWithoutControlCharacters) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  s.start(service_args(service), service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  ASSERT_TRUE(service.send_to_server(ServiceError{7, "pokazilo\x1b]0;owned\x07\n2026-01-01T00:00:00Z INFO  forged"}));
  ASSERT_TRUE(s.server->wait_for("service: the Service reports an error (7): pokazilo", 60s)) << s.server->output();
  auto output = s.server->output();
  EXPECT_EQ(output.find("\x1b]0;owned"), std::string::npos) << output;
  EXPECT_EQ(output.find("\n2026-01-01T00:00:00Z INFO  forged"), std::string::npos) << output;
  EXPECT_NE(output.find("pokazilo\xef\xbf\xbd]0;owned"), std::string::npos) << output;
}

std::string agent_host_fixture() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// Notifications and live activity reach the Service once it has signed the
// Server in; PushState tells the phone so, before, after, and after the
// Service is gone. The marker secret shows nowhere but pairing.json.
TEST(ServicePush, NotificationsAndActivityGoThroughTheSignedInConnection) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  service.set_mode(ServiceStandIn::Mode::refuse);
  auto host_log = s.dir / "host.log";
  auto args = service_args(service);
  args.insert(args.end(), {"--log", "trace", "--agent", "node", agent_host_fixture(), "log=" + host_log.string()});
  s.start(args, service_env());
  ASSERT_TRUE(s.server->wait_for("service: Služba odmítla přihlášení", 60s)) << s.server->output();

  auto code = *messages::parse_pairing_code(start_code(*s.server));
  auto phone = connect_phone(s.rt, s.port, s.fingerprint, *identity::generate("phone"), code.token);
  ASSERT_TRUE(phone.control);
  ASSERT_TRUE(phone.control->send(messages::PushToken{"tok-A", 2}));
  auto before = phone.wait_control<messages::PushState>({}, 60s);
  ASSERT_TRUE(before) << before.error().joined();
  EXPECT_FALSE(before->supported);
  EXPECT_FALSE(before->reason.empty());

  service.set_mode(ServiceStandIn::Mode::normal);
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s));
  ASSERT_TRUE(phone.control->send(messages::PushToken{"tok-A", 2}));
  auto after = phone.wait_control<messages::PushState>([](const auto& p) { return p.supported; }, 60s);
  ASSERT_TRUE(after) << after.error().joined();

  ASSERT_TRUE(phone.control->send(messages::ClientState{false}));
  ASSERT_TRUE(phone.open_conversation());
  ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
  auto attached = phone.next<messages::Attached>(60s);
  ASSERT_TRUE(attached) << attached.error().joined();
  auto hex = text::hex(attached->conversation);
  ASSERT_TRUE(phone.control->send(messages::LiveActivity{attached->conversation, "act-B", 1}));
  ASSERT_TRUE(s.server->wait_for("live activity:", 60s));
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "tool:Bash approval:5:300", .request_id = 1}));
  ASSERT_TRUE(service.wait_for(at_least<Notify>(1)));
  ASSERT_TRUE(phone.conversation->send(messages::ApprovalDecision{5, true, false}));
  ASSERT_TRUE(service.wait_for([](const auto& seen) {
    for (const auto& a : only<Activity>(seen)) {
      if (a.end) return true;
    }
    return false;
  }));
  ASSERT_TRUE(service.wait_for(at_least<Notify>(2)));

  auto notes = only<Notify>(service.from_servers());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].token, "tok-A");
  EXPECT_EQ(notes[0].platform, Platform::Android);
  EXPECT_EQ(notes[0].kind, NotifyKind::Approval);
  ASSERT_TRUE(notes[0].approval);
  EXPECT_EQ(notes[0].approval->conversation, hex);
  EXPECT_EQ(notes[0].approval->approval_id, 5u);
  EXPECT_FALSE(notes[0].approval->text.empty());
  EXPECT_EQ(notes[1].kind, NotifyKind::Completed);
  EXPECT_FALSE(notes[1].approval);

  // Urgent updates all went out (Working, Approval, Working, Done). The
  // tool's update waits when it comes within 5 s of the first; a busy machine
  // may take longer to get there, and then it goes out, naming the tool.
  std::vector<ActivityPhase> phases;
  auto activities = only<Activity>(service.from_servers());
  if (activities.size() == 5 && activities[1].state.phase == ActivityPhase::Working) {
    EXPECT_EQ(activities[1].state.action, "Bash: detail");
    activities.erase(activities.begin() + 1);
  }
  for (const auto& a : activities) {
    EXPECT_EQ(a.token, "act-B");
    EXPECT_EQ(a.platform, Platform::Ios);
    EXPECT_EQ(a.state.conversation, hex);
    phases.push_back(a.state.phase);
  }
  EXPECT_EQ(phases, (std::vector<ActivityPhase>{ActivityPhase::Working, ActivityPhase::Approval,
                                                ActivityPhase::Working, ActivityPhase::Done}));

  // The Service goes away and stays away: notifications can still be asked for.
  service.set_mode(ServiceStandIn::Mode::refuse);
  service.drop_server();
  ASSERT_TRUE(s.server->wait_for("service: the Service closed the connection", 60s));
  ASSERT_TRUE(phone.control->send(messages::PushToken{"tok-A", 2}));
  auto gone = phone.wait_control<messages::PushState>({}, 60s);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->supported);

  // The secret: in pairing.json only; not in the log at trace level, not in
  // the agent host's environment or command line.
  EXPECT_EQ(s.server->output().find(kSecret), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.state())) {
    if (!entry.is_regular_file() || entry.path().filename() == "pairing.json") continue;
    auto bytes = fs::read_file(entry.path());
    if (bytes) {
      EXPECT_EQ(bytes->find(kSecret), std::string::npos) << entry.path();
    }
  }
  auto logged = fs::read_file(host_log);
  ASSERT_TRUE(logged);
  auto pid_at = logged->find("\"pid\":");
  ASSERT_NE(pid_at, std::string::npos);
  auto pid = std::stoi(logged->substr(pid_at + 6));
  for (const char* file : {"environ", "cmdline"}) {
    auto bytes = fs::read_file(fmt::format("/proc/{}/{}", pid, file));
    ASSERT_TRUE(bytes) << file;
    EXPECT_EQ(bytes->find(kSecret), std::string::npos) << file;
  }
}

// A turn that does not finish still ends the lock screen's activity, as
// failed: stopped by the phone, ended by an error of the Agent, or cut off
// by the agent host's crash. Each turn is followed under a token of its own.
TEST(ServicePush, ATurnEndedByAnInterruptAnErrorOrACrashEndsItsActivity) {
  RunningServer s;
  ServiceStandIn service(s.rt, kSecret);
  auto args = service_args(service);
  args.insert(args.end(), {"--agent", "node", agent_host_fixture()});
  s.start(args, service_env());
  ASSERT_TRUE(s.server->wait_for("service: signed in", 60s)) << s.server->output();
  ASSERT_TRUE(s.server->wait_for("agent: the host is ready", 60s)) << s.server->output();
  auto code = *messages::parse_pairing_code(start_code(*s.server));
  auto phone = connect_phone(s.rt, s.port, s.fingerprint, *identity::generate("phone"), code.token);
  ASSERT_TRUE(phone.control);
  ASSERT_TRUE(phone.open_conversation());
  ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
  auto attached = phone.next<messages::Attached>(60s);
  ASSERT_TRUE(attached) << attached.error().joined();

  const struct {
    const char* prompt;
    bool interrupt;
  } turns[] = {{"tool:Bash hang", true}, {"tool:Bash error:5", false}, {"tool:Bash crash", false}};
  std::uint32_t n = 0;
  for (const auto& turn : turns) {
    ++n;
    SCOPED_TRACE(turn.prompt);
    auto token = fmt::format("act-{}", n);
    ASSERT_TRUE(phone.control->send(messages::LiveActivity{attached->conversation, token, 1}));
    ASSERT_EQ(s.server->wait_for_count("live activity: iOS follows a turn", n, 60s), n);
    ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = turn.prompt, .request_id = n}));
    auto of_turn = [token](const std::vector<ServiceMessage>& seen) {
      auto activities = only<Activity>(seen);
      std::erase_if(activities, [&](const Activity& a) { return a.token != token; });
      return activities;
    };
    if (turn.interrupt) {
      ASSERT_TRUE(service.wait_for([&](const auto& seen) { return !of_turn(seen).empty(); }));
      ASSERT_TRUE(phone.conversation->send(messages::Interrupt{}));
    }
    ASSERT_TRUE(service.wait_for([&](const auto& seen) {
      auto activities = of_turn(seen);
      return !activities.empty() && activities.back().end;
    })) << s.server->output();
    auto activities = of_turn(service.from_servers());
    EXPECT_EQ(activities.front().state.phase, ActivityPhase::Working);
    EXPECT_EQ(activities.back().state.phase, ActivityPhase::Failed);
    EXPECT_EQ(std::count_if(activities.begin(), activities.end(), [](const Activity& a) { return a.end; }), 1);
  }
  EXPECT_TRUE(s.server->wait_for_count("agent: the host is ready", 2, 60s) >= 2) << s.server->output();
}

}  // namespace
}  // namespace vemor::testing::service_test
