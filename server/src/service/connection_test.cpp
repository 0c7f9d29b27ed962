#include "server/src/service/connection.h"

#include <gtest/gtest.h>

#include <fstream>

#include <asio/error.hpp>

#include "platform/crypto.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/service/candidates.h"
#include "tests/support/own_network.h"
#include "tests/support/process.h"

namespace vemor::service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceConnection, HmacMatchesPythonsOverTheFortyNineBytes) {
  struct Case {
    std::string key;
  } cases[] = {{"tajné"}, {""}, {std::string(65, 'k')}, {std::string(64, 'k')}};
  Bytes nonce(16), identity(32);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(0xf0 - i);
  for (const auto& c : cases) {
    auto mac = hmac_sha256(as_bytes(c.key), nonce, identity, 2);
    ASSERT_EQ(mac.size(), 32u);
    auto script = fmt::format(
        "import hmac,hashlib,sys;k=bytes.fromhex(sys.argv[1]);m=bytes.fromhex(sys.argv[2]);"
        "assert len(m)==49 and m[-1]==2;print(hmac.new(k,m,hashlib.sha256).hexdigest())");
    Bytes message = nonce;
    message.insert(message.end(), identity.begin(), identity.end());
    message.push_back(2);
    auto r = testing::run_program({"/usr/bin/python3", "-c", script, text::hex(as_bytes(c.key)), text::hex(message)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text::hex(mac) + "\n", r.out) << c.key.size();
  }
}

TEST(ServiceConnection, ThePinIsTheLowercaseDigestExactly) {
  Bytes cert{1, 2, 3};
  auto digest = crypto::sha256(cert);
  auto pin = text::hex(ByteView(digest.data(), digest.size()));
  EXPECT_TRUE(check_pinned_service(pin, cert));
  auto upper = pin;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  for (const auto& wrong : {upper, pin.substr(1), pin + "0", std::string()}) {
    auto checked = check_pinned_service(wrong, cert);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().joined(), "otisk certifikátu Služby nesouhlasí s připnutým");
  }
}

TEST(ServiceConnection, StartRefusesABrokenConfigurationInOrder) {
  rt::Runtime rt{1};
  struct Case {
    std::string server_fingerprint, service_fingerprint, error;
  } cases[] = {
      {"abc", "x", "the Server fingerprint is not hex"},
      {"zz", "x", "the Server fingerprint is not hex"},
      {std::string(62, 'a'), "x", "the Server fingerprint is not 32 bytes: identita má 31 B, očekává se 32"},
      {std::string(64, 'a'), "",
       "chybí otisk Služby — bez něj by se Server připojil k čemukoliv, co se za Službu vydává"},
  };
  for (const auto& c : cases) {
    ServiceConfig config;
    config.address = "127.0.0.1:9";
    config.secret = "s";
    config.server_fingerprint = c.server_fingerprint;
    config.service_fingerprint = c.service_fingerprint;
    auto started = start(rt.executor(), config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().joined(), c.error);
  }
}

// A Service address the resolver cannot take gives the resolver's own
// reason, not an unrelated system error of the same number.
TEST(ServiceConnection, AnUnresolvableAddressNamesTheResolversReason) {
  rt::Runtime rt{1};
  auto config = std::make_shared<ServiceConfig>();
  config->address = "localhost:no-such-service-name";
  auto ended = rt.block_on(run_connection(config, NodeIdentity{}));
  ASSERT_FALSE(ended);
  auto expected = asio::error_code(asio::error::service_not_found).message();
  EXPECT_EQ(ended.error().joined(),
            "adresu Služby localhost:no-such-service-name se nepodařilo přeložit: " + expected);
}

// A Service address written without its port names no place to connect to:
// it is refused as one the resolver cannot take, before any name is looked up
// or any connection tried (port 0 would be dialled otherwise).
TEST(ServiceConnection, AnAddressWithoutAPortIsRefusedUnresolved) {
  rt::Runtime rt{1};
  for (std::string address : {"127.0.0.1", "localhost", "localhost:"}) {
    auto config = std::make_shared<ServiceConfig>();
    config->address = address;
    auto ended = rt.block_on(rt::timeout(60s, run_connection(config, NodeIdentity{})));
    ASSERT_TRUE(ended) << address << ": still trying after a minute";
    ASSERT_FALSE(*ended) << address;
    EXPECT_EQ(ended->error().joined(),
              fmt::format("adresu Služby {} se nepodařilo přeložit: invalid socket address", address));
  }
}

// A name server that holds the question about the Service's name holds the
// connection attempt only for as long as its caller waits: a limit ends the
// wait, and the runtime's end (the Server's) never waits for the look-up.
TEST(ServiceConnection, AHeldNameLookupHoldsUpNeitherALimitNorTheEnd) {
  testing::TempDir dir;
  auto resolv_conf = dir.path() / "resolv.conf";
  // The resolver waits longer than the name server holds the question.
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:50 attempts:1\n";
  int code = testing::in_own_network(resolv_conf, [] {
    testing::HeldNameServer names(30s);
    if (!names.bound()) return 2;
    {
      rt::Runtime runtime(1);
      auto config = std::make_shared<ServiceConfig>();
      config->address = "service.test:7440";
      // Long enough for the question to reach the name server on a slow,
      // busy machine; far shorter than the name server holds it.
      auto limited = runtime.block_on(rt::timeout(5s, run_connection(config, NodeIdentity{})));
      if (!names.asked()) return 3;
      if (limited) return 4;
    }
    return names.answered() ? 1 : 0;
  });
  ASSERT_LT(code, 90) << "no namespaces for the test";
  EXPECT_NE(code, 2) << "the name server could not listen";
  EXPECT_NE(code, 3) << "the Service's name was never looked up";
  EXPECT_NE(code, 4) << "the attempt ended before its limit";
  EXPECT_NE(code, 1) << "the limit or the runtime's end waited for the name server";
  EXPECT_EQ(code, 0);
}

TEST(ServiceConnection, TransportAndWaits) {
  auto t = transport_config();
  EXPECT_EQ(t.idle_timeout, 90s);
  EXPECT_EQ(t.keep_alive, 15s);
  EXPECT_EQ(t.handshake_timeout, 90s);
  EXPECT_EQ(t.max_streams_bidi, 1u);
  unsetenv("VEMOR_TEST_SERVICE_RETRY_MS");
  unsetenv("VEMOR_TEST_SERVICE_REFRESH_MS");
  EXPECT_EQ(reconnect_pause(), 10s);
  EXPECT_EQ(refresh_interval(), 45s);
  setenv("VEMOR_TEST_SERVICE_RETRY_MS", "250", 1);
  EXPECT_EQ(reconnect_pause(), 250ms);
  setenv("VEMOR_TEST_SERVICE_RETRY_MS", "soon", 1);
  EXPECT_EQ(reconnect_pause(), 10s);
  unsetenv("VEMOR_TEST_SERVICE_RETRY_MS");
}

TEST(ServiceCandidates, TheAnswerListsEachAddressOnceAndAtMostEight) {
  auto local = local_candidates(4433);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), (Candidate{CandidateKind::Local, *parse_socket_address("127.0.0.1:4433")}));
  auto reflexive = *parse_socket_address("203.0.113.7:61000");
  auto bound = *parse_socket_address("203.0.113.7:4433");

  // Before Bound: the Service's view of us with the data port.
  auto before = candidates(4433, std::nullopt, reflexive, std::nullopt);
  EXPECT_EQ(before.back(), (Candidate{CandidateKind::Reflexive, bound}));
  // The router's address equal to Bound stands once, as Reflexive.
  auto same = candidates(4433, bound, reflexive, bound);
  EXPECT_EQ(same.size(), local.size() + 1);
  EXPECT_EQ(same.back(), (Candidate{CandidateKind::Reflexive, bound}));
  auto mapped = *parse_socket_address("198.51.100.1:4433");
  auto both = candidates(4433, mapped, reflexive, bound);
  ASSERT_EQ(both.size(), local.size() + 2);
  EXPECT_EQ(both[local.size()], (Candidate{CandidateKind::Reflexive, mapped}));
  // Only the IP of the Service's view is taken: the zone it names is an
  // interface of the Service's side, nothing the phone can use.
  auto zoned = candidates(4433, std::nullopt, *parse_socket_address("[fe80::7%3]:61000"), std::nullopt);
  EXPECT_EQ(socket_address_text(zoned.back().address), "[fe80::7]:4433");
  // A Bound equal to the loopback candidate adds nothing.
  auto loop = candidates(4433, std::nullopt, reflexive, *parse_socket_address("127.0.0.1:4433"));
  EXPECT_EQ(loop, local);
}

}  // namespace
}  // namespace vemor::service
