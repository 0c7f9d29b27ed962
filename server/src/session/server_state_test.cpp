#include "server/src/session/server_state.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/fit.h"
#include "platform/rt/time.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

namespace m = messages;

using testing::SessionFixture;

asio::awaitable<std::optional<Bytes>> next_broadcast(rt::Broadcast<Bytes>::Receiver* receiver) {
  auto got = co_await rt::timeout(std::chrono::seconds(60), receiver->recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// The agent host names its tools: a name as long as an event may carry
// still leaves every phone a ServerState it can read, the name cut.
TEST(ServerState, AToolNameAsLongAsAnEventAllowsReachesThePhonesCut) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  f.start_turn(id);
  f.record(id, m::ToolStarted{std::string(frame::kMaxBody, 'x'), ""});
  auto receiver = f.shared->server_messages.subscribe();
  f.run(publish_server_state(f.shared));
  auto frame = f.run(next_broadcast(&receiver));
  ASSERT_TRUE(frame);
  ASSERT_TRUE(m::frame_fits(*frame)) << m::frame_body_size(*frame).value_or(0) << " B";
  auto parsed = frame::parse(*frame);
  ASSERT_TRUE(parsed && *parsed);
  auto message = m::decode_control((*parsed)->frame.type, (*parsed)->frame.body);
  ASSERT_TRUE(message) << message.error().joined();
  auto* state = std::get_if<m::ServerState>(&*message);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->activity.starts_with("xxx"));
  EXPECT_TRUE(state->activity.ends_with("…"));
  EXPECT_GT(state->activity.size(), frame::kMaxBody - 1024);
  EXPECT_EQ(state->working_conversation, text::hex(id));
}

}  // namespace
}  // namespace vemor::session
