#include "server/src/session/approvals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>

#include "platform/rt/notify.h"
#include "platform/rt/task.h"
#include "platform/fs.h"
#include "server/src/session/control_conversations.h"
#include "server/src/session/prompt.h"
#include "tests/support/children.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

namespace m = messages;

using testing::eventually;
using testing::SessionFixture;

asio::awaitable<Result<void>> decide_and_note(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                              std::uint32_t approval_id, bool allow, bool from_notification,
                                              std::shared_ptr<std::atomic<bool>> done) {
  auto decided =
      co_await decide_pending_approval(std::move(shared), conversation, approval_id, allow, false, from_notification);
  done->store(true);
  co_return decided;
}

// Two phones answer the same request while the log is busy: one on the
// Conversation screen, the other from its push notification. The second
// comes before the first answer is in the log.
TEST(Approvals, ARequestAnsweredTwiceBeforeTheFirstAnswerIsWrittenIsDecidedOnce) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  f.record(id, m::ApprovalRequest{7, "rm -rf build", 0});

  f.hold_recording(true);
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  auto second_done = std::make_shared<std::atomic<bool>>(false);
  auto first = rt::spawn(f.runtime.executor(), decide_and_note(f.shared, id, 7, true, false, first_done));
  ASSERT_TRUE(eventually([&] { return f.waiting_events() == 1; }));
  auto second = rt::spawn(f.runtime.executor(), decide_and_note(f.shared, id, 7, false, true, second_done));
  ASSERT_TRUE(eventually([&] { return second_done->load() || f.waiting_events() == 2; }));
  f.hold_recording(false);
  // The next event starts the writer, which takes everything that waits.
  f.record(id, m::SystemNote{"zapsáno"});

  auto a = f.run(first.join());
  auto b = f.run(second.join());
  ASSERT_TRUE(a && *a) << (a ? a->error().joined() : a.error().joined());
  ASSERT_TRUE(b && *b) << (b ? b->error().joined() : b.error().joined());
  auto events = f.events(id);
  auto resolved = std::count_if(events.begin(), events.end(),
                                [](const m::Event& e) { return std::holds_alternative<m::ApprovalResolved>(e.kind); });
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(events[1].kind, (m::AgentEvent{m::ApprovalResolved{7, true}}));
}

TEST(Approvals, AnAnswerForAnotherConversationsRequestChangesNothing) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto asking = f.create_conversation(), other = f.create_conversation();
  f.record(asking, m::ApprovalRequest{4, "push", 0});
  ASSERT_TRUE(f.run(decide_pending_approval(f.shared, other, 4, true, false)).has_value());
  EXPECT_TRUE(f.events(other).empty());
  EXPECT_EQ(f.events(asking).size(), 1u);
}

asio::awaitable<std::pair<int, bool>> host_pid_and_ready(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return std::pair{host->pid().value_or(0), !host->status.has_value()};
}

std::vector<m::ApprovalRequest> approval_requests(const std::vector<m::Event>& events) {
  std::vector<m::ApprovalRequest> out;
  for (const auto& event : events) {
    if (auto* request = std::get_if<m::ApprovalRequest>(&event.kind)) out.push_back(*request);
  }
  return out;
}

// A request nobody answered outlives the agent host that asked: the host was
// started again, or the Server itself (the request is then only in the
// log). The new host numbers its requests anew and asks "1" again. A phone's
// answer to the old request (a late push notification, a second phone) must
// not decide the new one, which the user may not have seen yet, and the
// phone must be able to tell the two apart.
TEST(Approvals, AnAnswerToARequestOfAnEndedHostNeverDecidesANewRequest) {
  const struct {
    const char* name;
    bool host_restarted;  // else the old request was left by an earlier run
    bool same_conversation;
  } cases[] = {
      {"host started again, new request in the same Conversation", true, true},
      {"host started again, new request in another Conversation", true, false},
      {"request left by an earlier run of the Server", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f(testing::stand_in_command());
    auto old = f.create_conversation(), other = f.create_conversation();
    ASSERT_TRUE(eventually([&] { return f.run(host_pid_and_ready(f.shared)).second; }));
    if (c.host_restarted) {
      auto asked = f.run(submit_prompt(f.shared, old, "approval:1", {}, 1, false));
      ASSERT_TRUE(asked.has_value()) << asked.error().joined();
      ASSERT_TRUE(eventually([&] { return approval_requests(f.events(old)).size() == 1; }));
      auto first = f.run(host_pid_and_ready(f.shared)).first;
      ::kill(first, SIGKILL);
      ASSERT_TRUE(eventually([&] {
        auto [pid, ready] = f.run(host_pid_and_ready(f.shared));
        return pid != first && ready && !f.turn_running(old);
      }));
    } else {
      f.record(old, m::ApprovalRequest{1, "step 1", 0});
    }
    auto target = c.same_conversation ? old : other;
    auto asked = f.run(submit_prompt(f.shared, target, "approval:1", {}, 2, false));
    ASSERT_TRUE(asked.has_value()) << asked.error().joined();
    std::size_t requests = c.same_conversation ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return approval_requests(f.events(target)).size() == requests; }));
    auto shown = approval_requests(f.events(target)).back().approval_id;
    if (c.same_conversation) {
      EXPECT_NE(shown, 1u) << "the phone cannot tell the two requests apart";
    }

    // The stale answer allows, the answer to the request shown denies: the
    // host must see only the denial.
    auto stale = f.run(decide_pending_approval(f.shared, old, 1, true, false, true));
    ASSERT_TRUE(stale.has_value()) << stale.error().joined();
    auto answered = f.run(decide_pending_approval(f.shared, target, shown, false, false));
    ASSERT_TRUE(answered.has_value()) << answered.error().joined();
    auto said = [&](const char* word) {
      auto events = f.events(target);
      return std::any_of(events.begin(), events.end(),
                         [&](const m::Event& e) { return e.kind == m::AgentEvent{m::TextDelta{word}}; });
    };
    ASSERT_TRUE(eventually([&] { return said("allowed") || said("denied"); }));
    EXPECT_TRUE(said("denied"));
    EXPECT_FALSE(said("allowed"));
    EXPECT_TRUE(f.run(host_pid_and_ready(f.shared)).second);
    // Nothing is waiting any more: the old request was answered too.
    EXPECT_TRUE(eventually([&] { return !f.turn_running(target); }));
    for (const auto& id : {old, other}) {
      auto events = f.events(id);
      std::set<std::uint32_t> open;
      for (const auto& r : approval_requests(events)) open.insert(r.approval_id);
      for (const auto& e : events) {
        if (auto* resolved = std::get_if<m::ApprovalResolved>(&e.kind)) open.erase(resolved->approval_id);
      }
      EXPECT_TRUE(open.empty());
    }
  }
}

// A host that numbers its requests from 0: the phones are never shown 0,
// which a lock screen's activity reads as no open approval at all, and the
// answer to the id they are shown reaches the host under its own 0.
TEST(Approvals, AHostsRequestNumberedZeroIsShownUnderAnotherId) {
  SessionFixture f(testing::stand_in_command());
  auto id = f.create_conversation();
  ASSERT_TRUE(eventually([&] { return f.run(host_pid_and_ready(f.shared)).second; }));
  auto asked = f.run(submit_prompt(f.shared, id, "approval:0", {}, 1, false));
  ASSERT_TRUE(asked.has_value()) << asked.error().joined();
  ASSERT_TRUE(eventually([&] { return approval_requests(f.events(id)).size() == 1; }));
  auto shown = approval_requests(f.events(id)).front().approval_id;
  EXPECT_NE(shown, 0u);
  auto answered = f.run(decide_pending_approval(f.shared, id, shown, true, false));
  ASSERT_TRUE(answered.has_value()) << answered.error().joined();
  ASSERT_TRUE(eventually([&] { return !f.turn_running(id); }));
  auto events = f.events(id);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const m::Event& e) { return e.kind == m::AgentEvent{m::TextDelta{"allowed"}}; }));
}

// Starts the agent host again; the start that ran before.
asio::awaitable<std::uint64_t> start_host_again(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  std::uint64_t before = host->generation();
  (void)host->restart();
  co_return before;
}

// The pump shows the requests that came in together before it records them:
// a request of the start that ended and one of the new start, both numbered
// 1 by their host, may wait side by side. The phone must tell them apart.
TEST(Approvals, RequestsOfTwoStartsShownBeforeEitherIsRecordedGetTwoIds) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  auto ended = f.run(start_host_again(f.shared));
  auto old_request = f.run(shown_approval_id(f.shared, id, 1, ended));
  auto new_request = f.run(shown_approval_id(f.shared, id, 1));
  EXPECT_NE(old_request, new_request);
}

// Holds the agent host until `go_on`, then starts it again, as a new command
// or a new sign-in does: meanwhile the pump waits for the host too.
asio::awaitable<void> hold_host_then_restart(std::shared_ptr<SessionShared> shared,
                                             std::shared_ptr<std::promise<void>> held,
                                             std::shared_ptr<rt::Notify> go_on) {
  auto host = co_await shared->agent_host.lock();
  held->set_value();
  co_await go_on->wait();
  (void)host->restart();
}

// The host is started again while a request it sent still waits for the
// pump: the request is the old start's all the same. An answer to it must
// not reach the new start, whose own request may carry the same number.
TEST(Approvals, ARequestStillOnItsWayWhenTheHostStartsAgainIsNeverAnsweredToTheNewStart) {
  testing::TempDir scratch;
  auto log = scratch / "host.log";
  auto go = scratch / "go";
  SessionFixture f(testing::stand_in_command({"log=" + log.string()}));
  auto asking = f.create_conversation(), other = f.create_conversation();
  ASSERT_TRUE(eventually([&] { return f.run(host_pid_and_ready(f.shared)).second; }));
  auto first = f.run(host_pid_and_ready(f.shared)).first;
  auto asked = f.run(submit_prompt(f.shared, asking, "await:" + go.string() + " approval:1", {}, 1, false));
  ASSERT_TRUE(asked.has_value()) << asked.error().joined();
  // The first start has the Prompt before anything holds the host.
  ASSERT_TRUE(eventually([&] {
    auto written = fs::read_file(log);
    return written && written->find(R"(\"type\":\"prompt\")") != std::string::npos;
  }));

  auto held = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<rt::Notify>();
  auto holder = rt::spawn(f.runtime.executor(), hold_host_then_restart(f.shared, held, go_on));
  held->get_future().wait();
  std::ofstream(go).put('\n');
  // The request's line is read and queued for the pump at once; the pump
  // then waits for the host. (Started again too early, the old host's line
  // would be dropped, and the request below never shows.)
  std::this_thread::sleep_for(std::chrono::seconds(1));
  go_on->notify();
  (void)f.run(holder.join());
  ASSERT_TRUE(eventually([&] { return approval_requests(f.events(asking)).size() == 1; }))
      << "the request did not reach the pump before the host was started again";
  ASSERT_TRUE(eventually([&] { return f.run(host_pid_and_ready(f.shared)).first != first; }));

  auto again = f.run(submit_prompt(f.shared, other, "approval:1", {}, 2, false));
  ASSERT_TRUE(again.has_value()) << again.error().joined();
  ASSERT_TRUE(eventually([&] { return approval_requests(f.events(other)).size() == 1; }));
  auto shown = approval_requests(f.events(other)).back().approval_id;

  // The old request allowed, the new one denied: the new start sees only the denial.
  auto stale = f.run(decide_pending_approval(f.shared, asking, 1, true, false, true));
  ASSERT_TRUE(stale.has_value()) << stale.error().joined();
  auto answered = f.run(decide_pending_approval(f.shared, other, shown, false, false));
  ASSERT_TRUE(answered.has_value()) << answered.error().joined();
  auto said = [&](const char* word) {
    auto events = f.events(other);
    return std::any_of(events.begin(), events.end(),
                       [&](const m::Event& e) { return e.kind == m::AgentEvent{m::TextDelta{word}}; });
  };
  ASSERT_TRUE(eventually([&] { return said("allowed") || said("denied"); }));
  EXPECT_TRUE(said("denied"));
  EXPECT_FALSE(said("allowed"));
}

// The next ServerState sent to every Client; nothing when none comes in time.
std::optional<m::ServerState> next_server_state(testing::ServerMessages& messages) {
  while (auto message = messages.next()) {
    if (auto* state = std::get_if<m::ServerState>(&*message)) return *state;
  }
  return std::nullopt;
}

// A request left open (its turn was interrupted, say) goes with its
// Conversation: the phones must not keep showing it as waiting.
TEST(Approvals, DeletingAConversationWithAnOpenRequestClearsItFromTheServerState) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  testing::ServerMessages messages(f);
  f.record(id, m::ApprovalRequest{3, "git push", 0});
  std::optional<m::ServerState> state;
  do {
    state = next_server_state(messages);
    ASSERT_TRUE(state);
  } while (state->pending_approvals != 1);

  // The deleting phone's own queue; kept open while the request runs.
  auto control = make_outgoing("ab", stream::StreamKind::Control, [] {});
  auto handled = f.run(
      handle_conversation_request(f.shared, "ab", control.first, m::ControlMessage(m::ConversationDelete{id})));
  ASSERT_TRUE(handled) << handled.error().joined();
  bool deleted = false;
  while (auto message = messages.next()) {
    if (auto* gone = std::get_if<m::ConversationDeleted>(&*message)) {
      deleted = gone->conversation == id;
      break;
    }
  }
  ASSERT_TRUE(deleted);
  state = next_server_state(messages);
  ASSERT_TRUE(state) << "no ServerState after the deletion";
  EXPECT_EQ(state->pending_approvals, 0u);
  EXPECT_EQ(state->pending_conversation, "");
  EXPECT_NE(state->agent_state, m::AgentState::WaitingForApproval);
}

// A phone answers an open request from its notification while another
// phone deletes the request's Conversation: the answer was taken as pending,
// and the Conversation is gone before it is written. That is an answer to a
// request that no longer waits: it must not end the answering phone's
// Control stream.
TEST(Approvals, AnAnswerWhoseConversationIsDeletedBeforeItIsWrittenIsIgnored) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  auto other = f.create_conversation();
  f.record(id, m::ApprovalRequest{3, "git push", 0});
  auto control = make_outgoing("ab", stream::StreamKind::Control, [] {});

  f.hold_recording(true);
  auto decide = rt::spawn(
      f.runtime.executor(),
      handle_conversation_request(f.shared, "ab", control.first, m::ControlMessage(m::ApprovalDecide{id, 3, true})));
  ASSERT_TRUE(eventually([&] { return f.waiting_events() == 1; }));
  auto deleting = make_outgoing("cd", stream::StreamKind::Control, [] {});
  auto deleted = f.run(
      handle_conversation_request(f.shared, "cd", deleting.first, m::ControlMessage(m::ConversationDelete{id})));
  ASSERT_TRUE(deleted) << deleted.error().joined();
  f.hold_recording(false);
  // The next event starts the writer, which takes everything that waits.
  f.record(other, m::SystemNote{"zapsáno"});

  auto decided = f.run(decide.join());
  ASSERT_TRUE(decided);
  EXPECT_TRUE(*decided) << decided->error().joined();
}

}  // namespace
}  // namespace vemor::session
