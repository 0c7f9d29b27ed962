#include "server/src/session/server_state.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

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

// The message of a frame the phones can read; nothing for one past their
// body limit.
std::optional<m::ControlMessage> readable(const Bytes& frame) {
  if (!m::frame_fits(frame)) return std::nullopt;
  auto parsed = frame::parse(frame);
  if (!parsed || !*parsed) return std::nullopt;
  auto message = m::decode_control((*parsed)->frame.type, (*parsed)->frame.body);
  if (!message) return std::nullopt;
  return std::move(*message);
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
  auto message = readable(*frame);
  ASSERT_TRUE(message) << m::frame_body_size(*frame).value_or(0) << " B";
  auto* state = std::get_if<m::ServerState>(&*message);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->activity.starts_with("xxx"));
  EXPECT_TRUE(state->activity.ends_with("…"));
  EXPECT_GT(state->activity.size(), frame::kMaxBody - 1024);
  EXPECT_EQ(state->working_conversation, text::hex(id));
}

asio::awaitable<std::optional<Bytes>> next_queued(OutgoingReceiver* queue) {
  auto got = co_await rt::timeout(std::chrono::seconds(60), queue->recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// An Error to every phone carries a text of another's making, such as the
// agent host's reason for refusing Prompts: every phone still gets it, its
// description cut, and in the order sent.
TEST(SendError, ADescriptionLongerThanAFrameReachesEveryPhoneCut) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto queue = f.add_live_session(std::string(64, 'a'));
  f.run(send_error(f.shared, 5, "Agent nemůže pracovat: " + std::string(2 * frame::kMaxBody, 'x')));
  f.run(send_error(f.shared, 6, "a short one"));
  std::vector<m::Error> got;
  for (int i = 0; i < 2; ++i) {
    auto frame = f.run(next_queued(&queue));
    ASSERT_TRUE(frame);
    auto message = readable(*frame);
    ASSERT_TRUE(message && std::holds_alternative<m::Error>(*message));
    got.push_back(std::get<m::Error>(*message));
    if (got.back().code == 6) break;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 5u);
  EXPECT_TRUE(got[0].description.starts_with("Agent nemůže pracovat: xxx"));
  EXPECT_TRUE(got[0].description.ends_with("…"));
  EXPECT_GT(got[0].description.size(), frame::kMaxBody - 1024);
  EXPECT_EQ(got[1], (m::Error{6, "a short one"}));
}

asio::awaitable<void> set_status(std::shared_ptr<SessionShared> shared, std::string reason) {
  auto host = co_await shared->agent_host.lock();
  host->status = std::move(reason);
}

asio::awaitable<void> set_offer(std::shared_ptr<SessionShared> shared, AgentInfoState offer) {
  auto info = co_await shared->agent_info.lock();
  *info = std::move(offer);
}

// What the agent host reports (its version, its models and efforts, why it
// cannot work) goes to every phone in AgentInfo: however much it says, the
// phones get an offer in a frame they read, its longest texts and lists cut.
TEST(AgentInfo, AnOfferLongerThanAFrameReachesThePhonesCut) {
  std::vector<m::AgentModel> models;
  for (int i = 0; i < 45'000; ++i) models.push_back({fmt::format("model-{:05}", i), fmt::format("Model {:05}", i)});
  std::vector<std::string> efforts;
  for (int i = 0; i < 80'000; ++i) efforts.push_back(fmt::format("effort-{:06}", i));
  struct Case {
    std::string name;
    std::optional<std::string> reason;
    AgentInfoState offer;
  } cases[] = {
      {"a reason", "Codex skončil: " + std::string(2 * frame::kMaxBody, 'x'), {"codex", "1.0", {{"m", "M"}}, {"low"}}},
      {"a version", std::nullopt, {"codex", "1." + std::string(frame::kMaxBody, '9'), {{"m", "M"}}, {"low"}}},
      {"many models", std::nullopt, {"codex", "1.0", models, {"low"}}},
      {"many efforts", std::nullopt, {"gemini", "1.0", {{"m", "M"}}, efforts}},
  };
  for (auto& c : cases) {
    SessionFixture f(testing::stand_in_command({"silent"}));
    if (c.reason) f.run(set_status(f.shared, *c.reason));
    f.run(set_offer(f.shared, c.offer));
    auto receiver = f.shared->server_messages.subscribe();
    f.run(send_agent_info(f.shared));
    auto frame = f.run(next_broadcast(&receiver));
    ASSERT_TRUE(frame) << c.name;
    auto message = readable(*frame);
    if (!message) {
      ADD_FAILURE() << c.name << ": " << m::frame_body_size(*frame).value_or(0) << " B";
      continue;
    }
    auto* info = std::get_if<m::AgentInfo>(&*message);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->agent, c.offer.agent) << c.name;
    if (c.reason) {
      EXPECT_FALSE(info->available) << c.name;
      EXPECT_TRUE(info->reason.starts_with("Codex skončil: xxx")) << c.name;
      EXPECT_TRUE(info->reason.ends_with("…")) << c.name;
    }
    if (c.offer.version.size() > frame::kMaxBody) {
      EXPECT_TRUE(info->version.starts_with("1.999")) << c.name;
      EXPECT_TRUE(info->version.ends_with("…")) << c.name;
    }
    if (c.name.starts_with("many")) {
      EXPECT_LT(info->models.size() + info->efforts.size(), c.offer.models.size() + c.offer.efforts.size())
          << c.name;
    }
    // What is kept of a list is its beginning, whole entries.
    ASSERT_FALSE(info->models.empty()) << c.name;
    ASSERT_FALSE(info->efforts.empty()) << c.name;
    EXPECT_EQ(info->models.front(), c.offer.models.front()) << c.name;
    EXPECT_EQ(info->models.back(), c.offer.models.at(info->models.size() - 1)) << c.name;
    EXPECT_EQ(info->efforts.back(), c.offer.efforts.at(info->efforts.size() - 1)) << c.name;
    // The same offer, with the phone's own reply after its Welcome.
    auto own = f.run(agent_info(f.shared));
    EXPECT_TRUE(m::frame_fits(m::encode_control(m::ControlMessage(own)))) << c.name;
  }
}

asio::awaitable<void> finish(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  auto store = co_await shared->store.lock();
  store->conversation(id)->finish_turn();
}

asio::awaitable<void> clear_status(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  host->status.reset();
}

// Every Server state, checked against a model of what the phones are to be
// told: turns start and end in three Conversations, tools start and finish,
// approvals open and close, the Agent comes and goes and the guide stands in
// for it, in orders drawn from a fixed seed.
TEST(ServerState, EveryStateMatchesAModelOfTheConversations) {
  SessionFixture f(testing::stand_in_command({"silent"}), [](main::Settings& s) { s.demo = true; });
  f.shared->agent_set_up = true;
  struct Model {
    bool running = false;
    std::set<std::uint32_t> approvals;
    std::optional<std::string> tool;
  };
  std::map<m::ConversationId, Model> model;
  std::vector<m::ConversationId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(f.create_conversation());
  for (const auto& id : ids) model[id];
  bool status = false;
  testing::ServerMessages sent(f);
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::string> tools{"Bash", "Read", "Edit"};

  for (int step = 0; step < 600; ++step) {
    auto id = ids[pick(3)];
    auto& c = model[id];
    std::string what;
    switch (pick(6)) {
      case 0:
        what = "turn start";
        if (!c.running) f.start_turn(id);
        c.running = true;
        f.run(publish_server_state(f.shared));
        break;
      case 1:
        what = "turn end";
        f.run(finish(f.shared, id));
        c.running = false;
        f.run(publish_server_state(f.shared));
        break;
      case 2:
        what = status ? "ready" : "unavailable";
        if (status) {
          f.run(clear_status(f.shared));
        } else {
          f.run(set_status(f.shared, "no credits"));
        }
        status = !status;
        f.run(publish_server_state(f.shared));
        break;
      case 3:
        what = "guide";
        f.shared->agent_set_up = !f.shared->agent_set_up.load();
        f.run(publish_server_state(f.shared));
        break;
      default: {
        m::AgentEvent event;
        switch (pick(9)) {
          case 0: event = m::ToolStarted{tools[pick(3)], "x"}; break;
          case 1: event = m::ToolFinished{0, "ok"}; break;
          case 2: event = m::ApprovalRequest{1 + pick(4), "Bash: ls", 0}; break;
          case 3: event = m::ApprovalResolved{1 + pick(4), true}; break;
          case 4: event = m::TurnFinished{}; break;
          case 5: event = m::Interrupted{}; break;
          case 6: event = m::AgentError{11, "pryč"}; break;
          case 7: event = m::PromptAccepted{"p", 1, 0}; break;
          default: event = m::TextDelta{"t"}; break;
        }
        what = m::describe(event);
        if (auto* t = std::get_if<m::ToolStarted>(&event)) c.tool = t->name;
        if (std::holds_alternative<m::ToolFinished>(event) || std::holds_alternative<m::TurnFinished>(event) ||
            std::holds_alternative<m::Interrupted>(event) || std::holds_alternative<m::AgentError>(event)) {
          c.tool.reset();
        }
        if (auto* r = std::get_if<m::ApprovalRequest>(&event)) c.approvals.insert(r->approval_id);
        if (auto* r = std::get_if<m::ApprovalResolved>(&event)) c.approvals.erase(r->approval_id);
        f.record(id, std::move(event));
      }
    }
    m::ServerState expected;
    for (const auto& [cid, cm] : model) {
      expected.pending_approvals += static_cast<std::uint32_t>(cm.approvals.size());
      if (!cm.approvals.empty() && expected.pending_conversation.empty()) expected.pending_conversation = text::hex(cid);
      if (cm.running && expected.working_conversation.empty()) expected.working_conversation = text::hex(cid);
      if (cm.running && cm.tool) expected.activity = *cm.tool;
    }
    if (status || !f.shared->agent_set_up.load()) {
      expected.agent_state = m::AgentState::Unavailable;
    } else if (expected.pending_approvals > 0) {
      expected.agent_state = m::AgentState::WaitingForApproval;
    } else if (!expected.working_conversation.empty()) {
      expected.agent_state = m::AgentState::Working;
    } else {
      expected.agent_state = m::AgentState::Idle;
    }
    auto got = sent.next();
    auto* state = got ? std::get_if<m::ServerState>(&*got) : nullptr;
    ASSERT_TRUE(state) << "step " << step << ": " << what;
    ASSERT_EQ(m::describe(m::ControlMessage(*state)), m::describe(m::ControlMessage(expected)))
        << "step " << step << ": " << what;
  }
}

}  // namespace
}  // namespace vemor::session
