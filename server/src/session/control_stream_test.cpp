#include "server/src/session/control_stream.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "kernel/src/channel.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/connection.h"
#include "server/src/session/server_state.h"
#include "tests/support/session_client.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_client.h"

namespace vemor::session {
namespace {

namespace m = messages;

// A paired phone connected to an in-process Server, no stream opened yet.
struct PairedPhone {
  PairedPhone() {
    auto phone = identity::generate("phone").value();
    const auto phone_fingerprint = identity::fingerprint_hex(phone);
    {
      auto store = f.shared->store.try_lock();
      EXPECT_TRUE(store && (*store)->authorize_client(phone_fingerprint, "phone", 1));
    }
    channel::add_paired_device(*f.shared->paired, phone_fingerprint);
    const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    endpoint = channel::open_endpoint(f.runtime.executor(), loopback, f.shared->identity, f.shared->paired)
                   .value()
                   .endpoint;
    auto at = channel::local_addr(endpoint).value();
    f.serve(endpoint);
    testing::TestClient::Options options;
    options.identity = phone;
    client = phone_runtime
                 .block_on(testing::TestClient::connect(phone_runtime.executor(), at,
                                                        identity::fingerprint_hex(f.shared->identity), options))
                 .value();
  }
  ~PairedPhone() {
    client.reset();
    endpoint.close(0, "");
    phone_runtime.shutdown();
  }

  testing::SessionFixture f{{}};
  quic::Endpoint endpoint;
  rt::Runtime phone_runtime;
  std::unique_ptr<testing::TestClient> client;
};

// A paired phone whose Hello is answered up to its Welcome and then waits for
// the Agent's offer, as it may behind a sign-in or a busy store, until
// answer() lets it go on.
struct HeldHello : PairedPhone {
  HeldHello() {
    control.emplace(testing::ControlChannel::open(phone_runtime, *client).value());
    held = f.shared->agent_info.try_lock();
    EXPECT_TRUE(held);
    EXPECT_TRUE(control->hello(std::nullopt));
    auto welcome = control->recv().value();
    EXPECT_TRUE(welcome && std::holds_alternative<m::Welcome>(*welcome));
  }
  ~HeldHello() { control.reset(); }
  void answer() { held.reset(); }
  // The Control messages up to the ServerState that says `id` is working;
  // empty when it does not come.
  std::vector<m::ControlMessage> until_working(const m::ConversationId& id) {
    std::vector<m::ControlMessage> seen;
    auto working = [&](const m::ControlMessage& message) {
      seen.push_back(message);
      const auto* state = std::get_if<m::ServerState>(&message);
      return state && state->working_conversation == text::hex(id);
    };
    auto state = control->recv_until(working);
    EXPECT_TRUE(state) << state.error().joined();
    if (!state) seen.clear();
    return seen;
  }

  std::optional<testing::ControlChannel> control;
  std::optional<rt::Mutex<AgentInfoState>::Guard> held;
};

// A Server message sent while a phone's Hello is still being answered
// reaches the phone, after the Hello's own replies: the Welcome it follows
// was made before it, and nothing else would tell the phone.
// A pairing offer admits a device that presents its token before it
// expires, and nobody else. An offer without a token (a seed whose code
// carries an empty one) would admit anyone who sends an empty token, so it
// admits nobody.
TEST(ControlStream, AnOfferAdmitsOnlyItsOwnTokenInTime) {
  const Bytes token = to_bytes("abc");
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<PairingOffer> offer;
    std::optional<Bytes> presented;
    bool admitted;
  } cases[] = {
      {"its token", PairingOffer{token, now + 60, "c"}, token, true},
      {"its token, no expiry", PairingOffer{token, 0, "c"}, token, true},
      {"another token", PairingOffer{token, now + 60, "c"}, to_bytes("abd"), false},
      {"a longer token", PairingOffer{token, now + 60, "c"}, to_bytes("abcd"), false},
      {"no token", PairingOffer{token, now + 60, "c"}, std::nullopt, false},
      {"expired", PairingOffer{token, now, "c"}, token, false},
      {"no offer", std::nullopt, token, false},
      {"an offer without a token", PairingOffer{{}, 0, "c"}, Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_accepts(c.offer, c.presented, now), c.admitted) << c.name;
}

TEST(ControlStream, AServerMessageSentWhileAHelloIsAnsweredFollowsItsReplies) {
  HeldHello hello;
  auto id = hello.f.create_conversation();
  hello.f.start_turn(id);
  hello.f.run(publish_server_state(hello.f.shared));
  hello.answer();
  auto seen = hello.until_working(id);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<m::AgentInfo>(seen[0]));
  EXPECT_TRUE(std::holds_alternative<m::AgentLogin>(seen[1]));
}

// More Server messages than the broadcast keeps, sent while the Hello is
// answered, are lost to that phone; the messages sent after still reach it.
TEST(ControlStream, ServerMessagesLostWhileAHelloIsAnsweredStopNoLaterOne) {
  HeldHello hello;
  for (int i = 0; i < 100; ++i) hello.f.run(publish_server_state(hello.f.shared));
  hello.answer();
  auto id = hello.f.create_conversation();
  hello.f.start_turn(id);
  hello.f.run(publish_server_state(hello.f.shared));
  EXPECT_FALSE(hello.until_working(id).empty());
}

// The phone that deletes a Conversation hears of it once on the stream it
// asked on, whether or not that stream said Hello (a paired phone need not,
// and then gets no broadcasts), and whether or not other phones listen.
TEST(ControlStream, TheStreamThatDeletesAConversationHearsOfItOnce) {
  PairedPhone phone;
  const auto first = phone.f.create_conversation();
  const auto second = phone.f.create_conversation();
  testing::ServerMessages other_phone(phone.f);
  auto control = testing::ControlChannel::open(phone.phone_runtime, *phone.client).value();

  ASSERT_TRUE(control.send(m::ConversationDelete{first}));
  auto deleted = control.recv();
  ASSERT_TRUE(deleted && *deleted) << (deleted ? "the stream ended" : deleted.error().joined());
  ASSERT_TRUE(std::holds_alternative<m::ConversationDeleted>(**deleted)) << m::describe(**deleted);
  EXPECT_EQ(std::get<m::ConversationDeleted>(**deleted).conversation, first);
  auto told = other_phone.next();
  ASSERT_TRUE(told && std::holds_alternative<m::ConversationDeleted>(*told));

  // Said Hello, the stream hears it through the broadcast, not twice.
  ASSERT_TRUE(control.hello(std::nullopt));
  auto is = [](const m::ControlMessage& message, auto kind) {
    return std::holds_alternative<decltype(kind)>(message);
  };
  ASSERT_TRUE(control.recv_until([&](const auto& message) { return is(message, m::AgentLogin{}); }));
  ASSERT_TRUE(control.send(m::ConversationDelete{second}));
  std::size_t heard = 0;
  auto state = control.recv_until([&](const m::ControlMessage& message) {
    if (is(message, m::ConversationDeleted{})) ++heard;
    // Sent to every phone behind the deletion.
    return is(message, m::ServerState{}) && heard > 0;
  });
  ASSERT_TRUE(state) << state.error().joined();
  EXPECT_EQ(heard, 1u);
}

}  // namespace
}  // namespace vemor::session
