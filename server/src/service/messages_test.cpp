#include "server/src/service/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::service {
namespace {

using cbor::Value;

SocketAddress addr(std::string_view text) { return *parse_socket_address(text); }

NodeIdentity identity_of(std::uint8_t b) {
  NodeIdentity id;
  id.fill(b);
  return id;
}

Bytes body(std::initializer_list<std::pair<std::uint64_t, Value>> entries) {
  messages::MessageBody b;
  for (const auto& [k, v] : entries) b.set(k, v);
  return messages::write_body(b);
}

Value u(std::uint64_t v) { return Value::unsigned_integer(v); }
Value neg(std::int64_t v) { return Value::integer(v); }
Value candidate(std::uint64_t kind, std::string_view address) { return Value(cbor::Array{u(kind), Value(address)}); }

ServiceMessage round_trip(const ServiceMessage& m) {
  auto frame = encode_message(m);
  EXPECT_TRUE(frame);
  auto parsed = frame::parse_with_limit(*frame, kMaxServiceBody);
  EXPECT_TRUE(parsed && *parsed);
  EXPECT_EQ((**parsed).frame.type, message_code(m));
  auto decoded = decode_message((**parsed).frame.type, (**parsed).frame.body);
  EXPECT_TRUE(decoded) << decoded.error().joined();
  return decoded ? *decoded : ServiceMessage{};
}

std::vector<ServiceMessage> every_message() {
  std::vector<Candidate> cands{{CandidateKind::Local, addr("192.168.1.5:4433")},
                               {CandidateKind::Reflexive, addr("[2001:db8::1]:443")},
                               {CandidateKind::Local, addr("[fe80::1%3]:9")}};
  Challenge challenge;
  for (std::uint8_t i = 0; i < 16; ++i) challenge.nonce[i] = i;
  return {
      challenge,
      Register{1, 0, identity_of(7), Role::Server, cands, Bytes(32, 9)},
      Register{4294967295u, 3, identity_of(1), Role::Client, {}, {}},
      Registered{addr("203.0.113.4:50000"), 3600, addr("203.0.113.9:3478")},
      Registered{addr("203.0.113.4:50000"), 0, std::nullopt},
      Refresh{},
      ConnectRequest{identity_of(2), cands},
      ConnectOffer{identity_of(3), cands, {1, 2, 3, 4, 5, 6, 7, 8}, addr("127.0.0.1:7000")},
      ConnectAnswer{{}},
      ConnectResult{cands, {8, 7, 6, 5, 4, 3, 2, 1}, addr("[::1]:7000")},
      Bound{addr("198.51.100.2:4433")},
      QuotaStatus{UINT64_MAX, 5, 1700000000, true},
      ServiceError{401, "špatný podpis"},
      Notify{"tok", Platform::Android, NotifyKind::Approval, ApprovalNote{std::string(32, 'a'), 7, "Bash: ls"}},
      Notify{"", Platform::Ios, NotifyKind::Completed, std::nullopt},
      Activity{"act", Platform::Ios,
               ActivityState{std::string(32, 'b'), "Fix the login…", ActivityPhase::Failed, "Read: x", 3, 1700000000, 4,
                             50, 6},
               true},
  };
}

TEST(ServiceMessages, EveryMessageSurvivesARoundTrip) {
  for (const auto& m : every_message()) EXPECT_EQ(round_trip(m), m) << describe(m);
}

TEST(ServiceMessages, SocketAddressForms) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4433", true},  {"[::1]:1", true},         {"[2001:db8::1]:65535", true}, {"[fe80::1%4]:80", true},
      {"example.org:443", false}, {"127.0.0.1", false},     {"127.0.0.1:65536", false},    {"::1:80", false},
      {"[::1]", false},          {"1.2.3:4", false},        {"[fe80::1%eth0]:80", false},  {"127.0.0.1:-1", false},
      {"127.0.0.1:+1", false},   {"", false},
      // The address parser reads a C string: what follows a NUL must not be overlooked.
      {std::string_view("127.0.0.1\0junk:80", 17), false}, {std::string_view("[::1\0junk]:80", 13), false},
      {std::string_view("[fe80::1%4\0junk]:80", 19), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(socket_address_text(*parsed), c.text);
    } else {
      EXPECT_EQ(parsed.error().joined(), "invalid socket address syntax") << c.text;
    }
  }
  // The compressed standard form, whatever the input's.
  EXPECT_EQ(socket_address_text(addr("[2001:0db8:0000::0001]:5")), "[2001:db8::1]:5");
}

TEST(ServiceMessages, DecodingFailures) {
  struct Case {
    std::uint64_t type;
    Bytes body;
    std::string error;
  } cases[] = {
      {9, body({}), "neznámý typ zprávy 9"},
      {16, body({}), "neznámý typ zprávy 16"},
      {0, Bytes{0x80}, "tělo zprávy není mapa"},
      {0, body({{1, Value(Bytes(15, 0))}}), "nonce nemá 16 B"},
      {0, body({{1, Value("x")}}), "chybí bajtový klíč 1"},
      {1, body({{1, neg(-1)}}), "klíč 1 není kladné celé číslo"},
      {1, body({{1, u(1)}, {2, u(0)}, {3, Value(Bytes(31, 0))}}), "identita má 31 B, očekává se 32"},
      {1, body({{1, u(1)}, {2, u(0)}, {3, Value(Bytes(32, 0))}, {4, u(3)}}), "neznámá role 3"},
      {1, body({{1, u(1)}, {2, u(0)}, {3, Value(Bytes(32, 0))}, {4, u(2)}, {5, Value(cbor::Array{})}}),
       "chybí bajtový klíč 6"},
      {2, body({{1, Value("host.example:1")}, {2, u(1)}}), "reflexivní adresa: invalid socket address syntax"},
      {2, body({{1, Value("1.2.3.4:1")}}), "chybí celočíselný klíč 2"},
      {5, body({{1, Value(Bytes(32, 0))}, {2, Value(cbor::Array{})}, {3, Value(Bytes(7, 0))}}),
       "allocation_id má 7 B, očekává se 8"},
      {5, body({{1, Value(Bytes(32, 0))}, {2, Value(cbor::Array{})}, {3, Value(Bytes(8, 0))}, {4, Value("x")}}),
       "adresa relay: invalid socket address syntax"},
      {7, body({{1, Value(cbor::Array{})}, {2, Value(Bytes(8, 0))}}), "chybí textový klíč 3"},
      {8, body({{1, Value("[::1]")}}), "adresa v Bound: invalid socket address syntax"},
      {10, body({{1, u(1)}, {3, u(1)}}), "chybí celočíselný klíč 2"},
      {11, body({{1, u(1)}}), "chybí textový klíč 2"},
      {12, body({{2, u(2)}}), "chybí textový klíč 1"},
      {15, body({{1, u(2)}}), "chybí textový klíč 1"},
      // Candidate lists.
      {6, body({{1, Value(cbor::Map{})}}), "chybí pole u klíče 1"},
      {6, body({{1, Value(cbor::Array(9, candidate(1, "1.2.3.4:5")))}}), "ohlášeno 9 kandidátů, mez je 8"},
      {6, body({{1, Value(cbor::Array(9, u(0)))}}), "ohlášeno 9 kandidátů, mez je 8"},
      {6, body({{1, Value(cbor::Array{candidate(3, "1.2.3.4:5")})}}), "neznámý druh kandidáta"},
      {6, body({{1, Value(cbor::Array{Value(cbor::Array{neg(-1), Value("1.2.3.4:5")})})}}), "neznámý druh kandidáta"},
      {6, body({{1, Value(cbor::Array{Value(cbor::Array{Value("1"), Value("1.2.3.4:5")})})}}),
       "druh kandidáta není číslo"},
      {6, body({{1, Value(cbor::Array{Value(cbor::Array{u(1)})})}}), "kandidát má málo prvků"},
      {6, body({{1, Value(cbor::Array{Value(cbor::Array{u(1), u(5)})})}}), "adresa kandidáta není text"},
      {6, body({{1, Value(cbor::Array{candidate(1, "localhost:5")})}}),
       "adresa kandidáta: invalid socket address syntax"},
      {6, body({{1, Value(cbor::Array{Value("1.2.3.4:5")})}}), "kandidát není pole"},
      {6, body({{1, Value(cbor::Array{candidate(1, "1.2.3.4:5"), Value("x")})}}), "kandidát není pole"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(c.type, c.body);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error().joined(), c.error);
  }
}

TEST(ServiceMessages, LenientAndTolerantReadings) {
  auto decode = [](std::uint64_t type, const Bytes& b) {
    auto d = decode_message(type, b);
    EXPECT_TRUE(d) << d.error().joined();
    return d ? *d : ServiceMessage{};
  };
  // Refresh ignores whatever its body holds; unused keys are ignored.
  EXPECT_EQ(decode(3, body({{1, u(5)}, {9, Value("x")}})), ServiceMessage(Refresh{}));
  // Candidate arrays: a third item is ignored; empty and eight are fine.
  auto answer = decode(6, body({{1, Value(cbor::Array{Value(cbor::Array{u(1), Value("[::1]:5"), u(9)})})}}));
  EXPECT_EQ(answer, ServiceMessage(ConnectAnswer{{{CandidateKind::Local, addr("[::1]:5")}}}));
  auto eight = decode(6, body({{1, Value(cbor::Array(8, candidate(2, "1.2.3.4:5")))}}));
  EXPECT_EQ(std::get<ConnectAnswer>(eight).candidates.size(), 8u);
  EXPECT_EQ(decode(6, body({{1, Value(cbor::Array{})}})), ServiceMessage(ConnectAnswer{}));
  // A relay that is no address is absent, without error.
  for (auto relay : {Value("relay.example:3478"), u(5)}) {
    auto r = decode(2, body({{1, Value("1.2.3.4:5")}, {2, u(1)}, {3, relay}}));
    EXPECT_EQ(std::get<Registered>(r).relay, std::nullopt);
  }
  // 32-bit fields keep the low bits.
  auto err = decode(11, body({{1, u((std::uint64_t{1} << 32) + 1)}, {2, Value("")}}));
  EXPECT_EQ(std::get<ServiceError>(err).code, 1u);
  EXPECT_FALSE(std::get<QuotaStatus>(decode(10, body({{1, u(1)}, {2, u(2)}, {3, u(3)}}))).exhausted);
  EXPECT_FALSE(std::get<QuotaStatus>(decode(10, body({{1, u(1)}, {2, u(2)}, {3, u(3)}, {4, u(1)}}))).exhausted);

  struct NotifyCase {
    Bytes body;
    Notify expected;
  } notifies[] = {
      {body({{1, Value("t")}, {2, u(7)}, {3, u(0)}}), Notify{"t", Platform::Ios, NotifyKind::Completed, {}}},
      {body({{1, Value("t")}, {2, neg(-2)}, {3, Value("2")}}), Notify{"t", Platform::Ios, NotifyKind::Completed, {}}},
      {body({{1, Value("t")}, {2, u(2)}, {3, u(2)}, {4, Value("c")}, {5, u(4)}}),
       Notify{"t", Platform::Android, NotifyKind::Approval, ApprovalNote{"c", 4, ""}}},
      {body({{1, Value("t")}, {4, Value("c")}, {6, Value("x")}}), Notify{"t", Platform::Ios, NotifyKind::Completed, {}}},
      {body({{1, Value("t")}, {4, Value("c")}, {5, neg(-4)}}), Notify{"t", Platform::Ios, NotifyKind::Completed, {}}},
  };
  for (const auto& c : notifies) EXPECT_EQ(decode(12, c.body), ServiceMessage(c.expected));

  EXPECT_EQ(decode(15, body({{1, Value("t")}})), ServiceMessage(Activity{"t"}));
  for (auto phase : {u(9), u(0), neg(-2), Value("3")}) {
    auto a = decode(15, body({{1, Value("t")}, {5, phase}}));
    EXPECT_EQ(std::get<Activity>(a).state.phase, ActivityPhase::Working);
  }
  auto a = decode(15, body({{1, Value("t")}, {5, u(3)}, {7, neg(-1)}, {9, u((std::uint64_t{1} << 32) + 2)},
                            {12, Value::boolean(true)}, {3, u(1)}}));
  EXPECT_EQ(a, ServiceMessage(Activity{"t", Platform::Ios,
                                       ActivityState{.phase = ActivityPhase::Done, .files = 2}, true}));
}

TEST(ServiceMessages, EncodingLeavesOutOnlyTheOptionalKeys) {
  auto keys_of = [](const ServiceMessage& m) {
    auto frame = *encode_message(m);
    auto parsed = **frame::parse_with_limit(frame, kMaxServiceBody);
    std::vector<std::uint64_t> keys;
    auto body = *messages::read_body(parsed.frame.body);
    for (const auto& [k, v] : body.entries()) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(keys_of(Refresh{}), std::vector<std::uint64_t>{});
  EXPECT_EQ(keys_of(Registered{addr("1.2.3.4:5"), 0, std::nullopt}), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(keys_of(Notify{}), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(keys_of(Notify{"", Platform::Ios, NotifyKind::Approval, ApprovalNote{}}),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(keys_of(Activity{}).size(), 12u);
}

// The Service stream carries bodies of at most 64 KiB, in both directions: a
// message the Server makes bigger (a push token, or an approval whose first
// words are one long command line) fails to encode and is skipped, rather
// than sent as a frame that ends the signalling stream.
TEST(ServiceMessages, EveryEncodedFramePassesTheStreamsLimit) {
  struct Case {
    ServiceMessage message;
    bool fits;
  } cases[] = {
      {Notify{std::string(60000, 't'), Platform::Ios, NotifyKind::Completed, std::nullopt}, true},
      {Notify{"t", Platform::Ios, NotifyKind::Approval, ApprovalNote{std::string(32, 'c'), 1, std::string(70000, 'x')}},
       false},
      {Notify{std::string(70000, 't'), Platform::Android, NotifyKind::Completed, std::nullopt}, false},
      {Activity{"t", Platform::Ios, ActivityState{.action = "Bash: " + std::string(66000, 'a')}, false}, false},
      {ServiceError{1, std::string(kMaxServiceBody, 'e')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.message).substr(0, 40));
    auto frame = encode_message(c.message);
    if (!c.fits) {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(frame.error().joined().starts_with("zápis CBOR: ")) << frame.error().joined();
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().joined();
    auto parsed = frame::parse_with_limit(*frame, kMaxServiceBody);
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ(decode_message((**parsed).frame.type, (**parsed).frame.body), c.message);
  }
}

// A message's diagnostic form goes into the console log (a first message
// that is no Challenge, a message out of place): the Service's texts in it
// are quoted and escaped, so none of them drives the terminal or starts a
// log line of its own.
TEST(ServiceMessages, TheDiagnosticFormEscapesEveryTextItShows) {
  const std::string hostile = "x\x1b]0;owned\x07\n2026-01-01T00:00:00Z INFO  server: forged";
  ServiceMessage cases[] = {
      ServiceError{1, hostile},
      Notify{"t", Platform::Ios, NotifyKind::Approval, ApprovalNote{hostile, 1, "a"}},
      Notify{"t", Platform::Ios, NotifyKind::Approval, ApprovalNote{"c", 1, hostile}},
      Activity{"t", Platform::Ios, ActivityState{.conversation = hostile}, false},
      Activity{"t", Platform::Ios, ActivityState{.title = hostile}, false},
      Activity{"t", Platform::Ios, ActivityState{.action = hostile}, false},
  };
  for (const auto& message : cases) {
    auto text = describe(message);
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    EXPECT_NE(text.find("\\x1b]0;owned"), std::string::npos);
  }
}

// python3-cbor2 reads every body we write and writes bodies we read.
TEST(ServiceMessages, Cbor2CrossCheck) {
  testing::TempDir dir;
  auto messages = every_message();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto frame = *encode_message(messages[i]);
    ASSERT_TRUE(fs::write_file(dir / fmt::format("{:02}.bin", i), as_chars(frame)));
  }
  auto script = (testing::source_dir() / "tests/fixtures/service_cbor2_check.py").string();
  auto r = testing::run_program({"/usr/bin/python3", script, "check", dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = testing::run_program({"/usr/bin/python3", script, "write", dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto bytes = *fs::read_file(dir / fmt::format("py{:02}.bin", i));
    auto parsed = frame::parse_with_limit(as_bytes(bytes), kMaxServiceBody);
    ASSERT_TRUE(parsed && *parsed) << i;
    auto decoded = decode_message((**parsed).frame.type, (**parsed).frame.body);
    ASSERT_TRUE(decoded) << i << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, messages[i]) << describe(messages[i]);
  }
}

}  // namespace
}  // namespace vemor::service
