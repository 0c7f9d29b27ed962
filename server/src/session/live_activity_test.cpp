#include "server/src/session/live_activity.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/text.h"
#include "server/src/session/connection.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
using service::ActivityPhase;
using service::ActivityState;

struct Sent {
  std::string token;
  std::uint32_t platform;
  ActivityState state;
  bool end;
};

// The entries of two devices, a clock and a recorder in place of the Service.
struct Activities {
  ConversationId followed{1};
  ConversationId other{2};
  LiveActivities entries;
  std::vector<Sent> sent;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::uint64_t now_unix = 1'000'000;
  bool prompts_waiting = false;

  void follow(const std::string& device, ConversationId conversation, std::uint32_t platform = 1) {
    LiveActivityEntry entry;
    entry.key = device;
    entry.token = "token-" + device;
    entry.conversation = conversation;
    entry.registered_unix = 500;
    entry.platform = platform;
    entries[device] = entry;
  }
  void event(messages::AgentEvent event, ConversationId conversation) {
    ActivityMoment moment{"Fix the login form now", prompts_waiting, now_unix, now};
    apply_activity(entries, conversation, event, moment,
                   [&](const std::string& token, std::uint32_t platform, const ActivityState& state, bool end) {
                     sent.push_back({token, platform, state, end});
                   });
  }
  void event(messages::AgentEvent e) { event(std::move(e), followed); }
};

TEST(LiveActivity, EachEventChangesTheStateAsItsKindSays) {
  Activities a;
  a.follow("phone", a.followed, 2);
  a.event(messages::PromptAccepted{"p", 1, 0});
  ASSERT_EQ(a.sent.size(), 1u);
  auto s = a.sent.back().state;
  EXPECT_EQ(s.conversation, text::hex(a.followed));
  EXPECT_EQ(s.title, "Fix the login\u2026");
  EXPECT_EQ(s.phase, ActivityPhase::Working);
  EXPECT_EQ(s.started_unix, a.now_unix);
  EXPECT_EQ(a.sent.back().token, "token-phone");
  EXPECT_EQ(a.sent.back().platform, 2u);

  a.now += 10s;
  a.event(messages::ToolStarted{"Bash", "npm run build --watch"});
  EXPECT_EQ(a.sent.back().state.action, "Bash: npm run build\u2026");
  a.event(messages::ApprovalRequest{7, "Edit: src/main.cpp", 0});
  s = a.sent.back().state;
  EXPECT_EQ(s.phase, ActivityPhase::Approval);
  EXPECT_EQ(s.approval_id, 7u);
  EXPECT_EQ(s.action, "Edit: src/main.cpp");
  a.event(messages::ApprovalResolved{7, true});
  s = a.sent.back().state;
  EXPECT_EQ(s.phase, ActivityPhase::Working);
  EXPECT_EQ(s.approval_id, 0u);
  EXPECT_EQ(s.action, "Edit: src/main.cpp");

  // Kinds without a change send nothing.
  auto before = a.sent.size();
  a.event(messages::TextDelta{"t"});
  a.event(messages::ToolFinished{0, "ok"});
  EXPECT_EQ(a.sent.size(), before);

  a.prompts_waiting = true;
  a.event(messages::TurnFinished{"", std::nullopt, messages::TurnChanges{"a", "b", 2, 8, 1}});
  s = a.sent.back().state;
  EXPECT_EQ(s.phase, ActivityPhase::Done);
  EXPECT_EQ(s.action, "");
  EXPECT_EQ((std::array{s.files, s.added, s.removed}), (std::array{2u, 8u, 1u}));
  EXPECT_FALSE(a.sent.back().end);
  EXPECT_TRUE(a.entries.contains("phone"));

  // The next turn starts the counts and the time again.
  a.now_unix += 60;
  a.event(messages::PromptAccepted{"q", 2, 0});
  s = a.sent.back().state;
  EXPECT_EQ((std::array{s.files, s.added, s.removed}), (std::array{0u, 0u, 0u}));
  EXPECT_EQ(s.started_unix, a.now_unix);

  // The last turn ends the activity: the entry is gone.
  a.prompts_waiting = false;
  a.event(messages::TurnFinished{});
  EXPECT_TRUE(a.sent.back().end);
  EXPECT_FALSE(a.entries.contains("phone"));
  before = a.sent.size();
  a.event(messages::PromptAccepted{"r", 3, 0});
  EXPECT_EQ(a.sent.size(), before);
}

TEST(LiveActivity, InterruptionsAndErrorsEndTheActivityAsFailed) {
  for (messages::AgentEvent end : {messages::AgentEvent(messages::Interrupted{}),
                                   messages::AgentEvent(messages::AgentError{11, "hostitel Agenta skončil"})}) {
    Activities a;
    a.follow("phone", a.followed);
    a.event(messages::ApprovalRequest{3, "Bash: rm", 0});
    a.event(end);
    ASSERT_EQ(a.sent.size(), 2u);
    EXPECT_EQ(a.sent.back().state.phase, ActivityPhase::Failed);
    EXPECT_EQ(a.sent.back().state.approval_id, 0u);
    EXPECT_EQ(a.sent.back().state.action, "Bash: rm");
    EXPECT_TRUE(a.sent.back().end);
    EXPECT_TRUE(a.entries.empty());
  }
}

TEST(LiveActivity, ToolStartsAreSentAtMostEveryFiveSecondsPerDevice) {
  Activities a;
  a.follow("one", a.followed);
  a.follow("two", a.followed);
  a.follow("elsewhere", a.other);
  a.event(messages::PromptAccepted{"p", 1, 0});
  ASSERT_EQ(a.sent.size(), 2u);

  // Three tool starts within two seconds of the sends: held back.
  for (auto tool : {"Read", "Grep", "Edit"}) {
    a.now += 600ms;
    a.event(messages::ToolStarted{tool, ""});
  }
  EXPECT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.entries["one"].state.action, "Edit");
  // An approval right after a held-back tool start goes at once.
  a.event(messages::ApprovalRequest{9, "Bash: make", 0});
  ASSERT_EQ(a.sent.size(), 4u);
  EXPECT_EQ(a.sent.back().state.phase, ActivityPhase::Approval);

  // 4.9 s after the last send: still held; 5 s: sent to both devices.
  a.now += 4900ms;
  a.event(messages::ToolStarted{"Write", ""});
  EXPECT_EQ(a.sent.size(), 4u);
  a.now += 100ms;
  a.event(messages::ToolStarted{"Bash", "ls"});
  ASSERT_EQ(a.sent.size(), 6u);
  EXPECT_EQ(a.sent.back().state.action, "Bash: ls");
  // The other Conversation's follower saw nothing.
  for (const auto& s : a.sent) EXPECT_NE(s.token, "token-elsewhere");
  EXPECT_EQ(a.entries["elsewhere"].state.conversation, "");
}

TEST(LiveActivity, TheFirstEventFillsTheStartFromTheRegistration) {
  Activities a;
  a.follow("phone", a.followed);
  a.event(messages::TextDelta{"t"});
  EXPECT_TRUE(a.sent.empty());
  EXPECT_EQ(a.entries["phone"].state.started_unix, 500u);
  EXPECT_EQ(a.entries["phone"].state.title, "Fix the login\u2026");
  EXPECT_EQ(a.entries["phone"].state.conversation, text::hex(a.followed));
}

// A device's lock screen, as the rules for live activities say it is to be
// told: the model's sends, in order, and every entry's state after each
// event, checked against the Server's over events, registrations, waiting
// Prompts and gaps of time drawn from a fixed seed.
TEST(LiveActivity, EverySendMatchesAModelOfTheRules) {
  struct Ref {
    std::string token;
    std::uint32_t platform = 1;
    ConversationId conversation{};
    ActivityState state;
    std::optional<std::chrono::steady_clock::time_point> last_sent;
  };
  Activities a;
  std::map<std::string, Ref> model;
  std::vector<Sent> expected;
  std::mt19937 random(4105);
  auto pick = [&](std::size_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::string> devices{"one", "two", "three"};
  const std::vector<std::string> titles{"Fix the login form now", "", "  spaced\tout \n text "};

  for (int step = 0; step < 3000; ++step) {
    const auto conversation = pick(4) == 0 ? a.other : a.followed;
    const auto gaps = std::array{0ms, 300ms, 1000ms, 4999ms, 5000ms, 5001ms, 7000ms};
    a.now += gaps[pick(gaps.size())];
    a.now_unix += pick(3);
    a.prompts_waiting = pick(3) == 0;
    std::string title = titles[pick(titles.size())];
    if (pick(8) == 0) {
      auto device = devices[pick(devices.size())];
      auto follows = pick(3) == 0 ? a.other : a.followed;
      auto platform = 1 + pick(2);
      a.follow(device, follows, platform);
      model[device] = Ref{"token-" + device, platform, follows, {}, std::nullopt};
      continue;
    }
    messages::AgentEvent event;
    switch (pick(11)) {
      case 0: event = messages::PromptAccepted{"p", 1, 0}; break;
      case 1: event = messages::ToolStarted{"Bash", "npm run build --watch"}; break;
      case 2: event = messages::ToolStarted{"Read", ""}; break;
      case 3: event = messages::ApprovalRequest{1 + pick(9), "Edit: src/main.cpp now please", 0}; break;
      case 4: event = messages::ApprovalResolved{1, true}; break;
      case 5: event = messages::TurnFinished{}; break;
      case 6: event = messages::TurnFinished{"", std::nullopt, messages::TurnChanges{"a", "b", 1 + pick(3), pick(50), pick(9)}}; break;
      case 7: event = messages::Interrupted{}; break;
      case 8: event = messages::AgentError{11, "pryč"}; break;
      case 9: event = messages::ToolFinished{0, "ok"}; break;
      default: event = messages::TextDelta{"t"}; break;
    }

    // The model.
    for (auto& [_, r] : model) {
      if (r.conversation != conversation) continue;
      r.state.conversation = text::hex(conversation);
      r.state.title = service::first_words(title);
      if (r.state.started_unix == 0) r.state.started_unix = 500;
    }
    std::function<void(ActivityState&)> change;
    bool urgent = true, end = false;
    if (std::holds_alternative<messages::PromptAccepted>(event)) {
      change = [&](ActivityState& s) {
        s.phase = ActivityPhase::Working;
        s.action.clear();
        s.approval_id = 0;
        s.files = s.added = s.removed = 0;
        s.started_unix = a.now_unix;
      };
    } else if (auto* tool = std::get_if<messages::ToolStarted>(&event)) {
      auto text = tool->detail.empty() ? tool->name : tool->name + ": " + tool->detail;
      change = [text](ActivityState& s) {
        s.phase = ActivityPhase::Working;
        s.action = service::short_action(text);
        s.approval_id = 0;
      };
      urgent = false;
    } else if (auto* request = std::get_if<messages::ApprovalRequest>(&event)) {
      change = [request](ActivityState& s) {
        s.phase = ActivityPhase::Approval;
        s.action = service::short_action(request->description);
        s.approval_id = request->approval_id;
      };
    } else if (std::holds_alternative<messages::ApprovalResolved>(event)) {
      change = [](ActivityState& s) {
        s.phase = ActivityPhase::Working;
        s.approval_id = 0;
      };
    } else if (auto* finished = std::get_if<messages::TurnFinished>(&event)) {
      change = [finished](ActivityState& s) {
        s.phase = ActivityPhase::Done;
        s.action.clear();
        s.approval_id = 0;
        if (finished->changes) {
          s.files += finished->changes->files;
          s.added += finished->changes->added;
          s.removed += finished->changes->removed;
        }
      };
      end = !a.prompts_waiting;
    } else if (std::holds_alternative<messages::Interrupted>(event) ||
               std::holds_alternative<messages::AgentError>(event)) {
      change = [](ActivityState& s) {
        s.phase = ActivityPhase::Failed;
        s.approval_id = 0;
      };
      end = true;
    }
    if (change) {
      for (auto it = model.begin(); it != model.end();) {
        auto& r = it->second;
        if (r.conversation != conversation) {
          ++it;
          continue;
        }
        change(r.state);
        if (!urgent && r.last_sent && std::chrono::floor<std::chrono::seconds>(a.now - *r.last_sent).count() <= 4) {
          ++it;
          continue;
        }
        r.last_sent = a.now;
        expected.push_back({r.token, r.platform, r.state, end});
        it = end ? model.erase(it) : std::next(it);
      }
    }

    const auto before = a.sent.size();
    ActivityMoment moment{title, a.prompts_waiting, a.now_unix, a.now};
    apply_activity(a.entries, conversation, event, moment,
                   [&](const std::string& token, std::uint32_t platform, const ActivityState& state, bool ends) {
                     a.sent.push_back({token, platform, state, ends});
                   });
    ASSERT_EQ(a.sent.size(), expected.size()) << "step " << step << ": " << messages::describe(event);
    for (auto i = before; i < a.sent.size(); ++i) {
      EXPECT_EQ(a.sent[i].token, expected[i].token) << "step " << step;
      EXPECT_EQ(a.sent[i].platform, expected[i].platform) << "step " << step;
      ASSERT_EQ(a.sent[i].state, expected[i].state) << "step " << step << ": " << messages::describe(event);
      EXPECT_EQ(a.sent[i].end, expected[i].end) << "step " << step;
    }
    ASSERT_EQ(a.entries.size(), model.size()) << "step " << step;
    for (const auto& [device, r] : model) {
      ASSERT_TRUE(a.entries.contains(device)) << "step " << step;
      ASSERT_EQ(a.entries[device].state, r.state) << "step " << step << ": " << device;
    }
  }
}

// A device's LiveActivity may be handled only after the device was revoked
// (its handler waited for room on a stream the revocation closed): the
// revoked phone then follows nothing, as the revocation meant, and is sent
// no update of the turn.
TEST(LiveActivity, ARegistrationHandledAfterItsDeviceWasRevokedFollowsNothing) {
  const std::string phone(64, 'a'), kept(64, 'b');
  testing::SessionFixture state{std::vector<std::string>{}};
  auto id = state.create_conversation();
  {
    auto store = state.shared->store.try_lock();
    ASSERT_TRUE((*store)->authorize_client(phone, "Telefon", 1));
    ASSERT_TRUE((*store)->authorize_client(kept, "Tablet", 1));
    ASSERT_TRUE((*store)->revoke_client(phone));
  }
  state.run(forget_revoked(state.shared, phone));
  state.run(register_live_activity(state.shared, phone, messages::LiveActivity{id, "token-revoked", 1}));
  state.run(register_live_activity(state.shared, kept, messages::LiveActivity{id, "token-kept", 1}));
  auto entries = state.shared->live_activities.try_lock();
  ASSERT_TRUE(entries);
  EXPECT_FALSE((*entries)->contains(phone));
  EXPECT_TRUE((*entries)->contains(kept));
}

}  // namespace
}  // namespace vemor::session
