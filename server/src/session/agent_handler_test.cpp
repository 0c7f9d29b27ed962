#include "server/src/session/agent_handler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/control_conversations.h"
#include "server/src/session/prompt.h"
#include "server/src/session/recording.h"
#include "tests/support/children.h"
#include "tests/support/git_gate.h"
#include "tests/support/git_repo.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
namespace fa = agent::from_agent;
namespace m = messages;

using testing::eventually;
using testing::ServerMessages;
using testing::SessionFixture;

Result<void> handle(SessionFixture& f, agent::FromAgent message) {
  return f.run(handle_agent_event(f.shared, std::move(message)));
}

template <class T>
const T* as(const std::optional<m::ControlMessage>& message) {
  return message ? std::get_if<T>(&*message) : nullptr;
}

asio::awaitable<std::optional<std::string>> host_status(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return host->status;
}

asio::awaitable<int> host_pid(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return host->pid().value_or(0);
}

asio::awaitable<void> supervise_times(std::shared_ptr<SessionShared> shared, int times) {
  auto host = co_await shared->agent_host.lock();
  for (int i = 0; i < times; ++i) (void)agent::supervise_agent_host(*host);
}

TEST(AgentEventHandler, ReadyTellsEveryClientTheOfferThenTheState) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  ServerMessages sent(f);
  ASSERT_TRUE(handle(f, fa::Ready{"2.1", {{"m1", "Model"}}, {"low"}}).has_value());
  auto info = sent.next();
  ASSERT_TRUE(as<m::AgentInfo>(info));
  EXPECT_EQ(as<m::AgentInfo>(info)->version, "2.1");
  EXPECT_TRUE(as<m::AgentInfo>(info)->available);
  // Claude Code's offer is fixed, whatever the host reported.
  EXPECT_EQ(as<m::AgentInfo>(info)->models.size(), 4u);
  auto state = sent.next();
  ASSERT_TRUE(as<m::ServerState>(state));
  EXPECT_EQ(as<m::ServerState>(state)->agent_state, m::AgentState::Idle);

  // After a sign-in restarted the host: the sign-in is reported done once.
  f.shared->login_awaits_ready = true;
  ASSERT_TRUE(handle(f, fa::Ready{"2.2", {}, {}}).has_value());
  EXPECT_TRUE(as<m::AgentInfo>(sent.next()));
  auto login = sent.next();
  ASSERT_TRUE(as<m::AgentLogin>(login));
  EXPECT_EQ(as<m::AgentLogin>(login)->phase, 3u);
  EXPECT_TRUE(as<m::ServerState>(sent.next()));
  ASSERT_TRUE(handle(f, fa::Ready{"2.3", {}, {}}).has_value());
  EXPECT_TRUE(as<m::AgentInfo>(sent.next()));
  EXPECT_TRUE(as<m::ServerState>(sent.next()));
}

TEST(AgentEventHandler, UnavailableEndsTheRunningTurnsWithoutARestartWhileTheHostRuns) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto a = f.create_conversation(), b = f.create_conversation(), idle = f.create_conversation();
  f.start_turn(a);
  f.start_turn(b);
  ServerMessages sent(f);
  f.shared->login_awaits_ready = true;
  ASSERT_TRUE(handle(f, fa::Unavailable{"no credits"}).has_value());
  for (const auto& id : {a, b}) {
    auto events = f.events(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, (m::AgentEvent{m::AgentError{11, "no credits"}}));
    EXPECT_FALSE(f.turn_running(id));
  }
  EXPECT_TRUE(f.events(idle).empty());
  EXPECT_EQ(f.run(host_status(f.shared)), "no credits");
  auto info = sent.next();
  ASSERT_TRUE(as<m::AgentInfo>(info));
  EXPECT_FALSE(as<m::AgentInfo>(info)->available);
  EXPECT_EQ(as<m::AgentInfo>(info)->reason, "no credits");
  auto login = sent.next();
  ASSERT_TRUE(as<m::AgentLogin>(login));
  EXPECT_EQ(*as<m::AgentLogin>(login), (m::AgentLogin{4, "", "no credits"}));
}

TEST(AgentEventHandler, AHostThatDiedIsStartedAgainAndEveryConversationToldUntilItGivesUp) {
  testing::LogCapture log({"server::agent", "server::session"}, spdlog::level::info);
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto a = f.create_conversation(), idle = f.create_conversation();
  f.start_turn(a);
  auto first = f.run(host_pid(f.shared));
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // The error first, then the note of the new start, then the turn's end.
  ASSERT_TRUE(eventually([&] { return f.events(idle).size() == 1 && f.events(a).size() == 2; }));
  auto events = f.events(a);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, (m::AgentEvent{m::AgentError{11, "hostitel Agenta skončil"}}));
  EXPECT_EQ(events[1].kind, (m::AgentEvent{m::SystemNote{"Agent spadl; Server ho spustil znovu."}}));
  EXPECT_EQ(f.events(idle)[0].kind, events[1].kind);
  EXPECT_TRUE(eventually([&] { return !f.turn_running(a); }));
  EXPECT_EQ(log.count("agent: the host was started again (attempt 1)"), 1u);
  EXPECT_EQ(log.count("warning agent: the host ended with status signal: 9"), 1u);

  // Three crashes in all since the last reset: the next one gives up.
  f.run(supervise_times(f.shared, 2));
  ::kill(f.run(host_pid(f.shared)), SIGKILL);
  EXPECT_TRUE(log.wait_for_count("warning agent: the host keeps crashing, giving up", 1));
  EXPECT_TRUE(eventually([&] { return log.count("warning agent: unavailable — hostitel Agenta skončil") == 2; }));
  EXPECT_EQ(f.events(idle).size(), 1u);
  EXPECT_EQ(f.run(host_status(f.shared)), "hostitel Agenta skončil");
}

// The note of the new start cannot be written in one Conversation (its log
// is no file): the turns the dead host left are ended all the same, or
// their Conversations would stay working and their waiting Prompts never
// start.
TEST(AgentEventHandler, ANoteThatCannotBeWrittenLeavesNoTurnOfTheDeadHostRunning) {
  testing::LogCapture log({"server::agent", "server::session"}, spdlog::level::info);
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto a = f.create_conversation(), broken = f.create_conversation();
  std::filesystem::create_directories(f.state_dir() / "conversations" / text::hex(broken) / "events.frames");
  f.start_turn(a);
  ::kill(f.run(host_pid(f.shared)), SIGKILL);
  EXPECT_TRUE(log.wait_for_count("agent: the host was started again (attempt 1)", 1));
  EXPECT_TRUE(eventually([&] { return !f.turn_running(a); }));
  auto events = f.events(a);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, (m::AgentEvent{m::AgentError{11, "hostitel Agenta skončil"}}));
  EXPECT_TRUE(f.events(broken).empty());
}

TEST(AgentEventHandler, ConversationMessagesBecomeEvents) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto a = f.create_conversation();
  auto hex = text::hex(a);
  auto before = unix_now();
  ASSERT_TRUE(handle(f, fa::ToolStart{hex, "Bash", "ls"}).has_value());
  ASSERT_TRUE(handle(f, fa::ToolEnd{hex, -1, "out"}).has_value());
  ASSERT_TRUE(handle(f, fa::ApprovalRequest{hex, 4, "rm -rf build", 0}).has_value());
  ASSERT_TRUE(handle(f, fa::ApprovalRequest{hex, 5, "push", 300}).has_value());
  ASSERT_TRUE(handle(f, fa::Port{hex, 3000, true}).has_value());
  ASSERT_TRUE(handle(f, fa::Port{hex, 5173, false}).has_value());
  ASSERT_TRUE(handle(f, fa::TurnEnd{hex, "done", std::nullopt}).has_value());
  // Names of no Conversation: nothing happens, and no error.
  for (const std::string& bad : {hex.substr(2), hex.substr(0, 31) + "g", std::string()}) {
    ASSERT_TRUE(handle(f, fa::ToolStart{bad, "Bash", ""}).has_value());
    ASSERT_TRUE(handle(f, fa::Error{bad, 3, "failed"}).has_value());
  }
  auto after = unix_now();
  auto events = f.events(a);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].kind, (m::AgentEvent{m::ToolStarted{"Bash", "ls"}}));
  EXPECT_EQ(events[1].kind, (m::AgentEvent{m::ToolFinished{-1, "out"}}));
  auto* quick = std::get_if<m::ApprovalRequest>(&events[2].kind);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->expires_unix >= before + 1 && quick->expires_unix <= after + 1);
  auto* slow = std::get_if<m::ApprovalRequest>(&events[3].kind);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->expires_unix >= before + 300 && slow->expires_unix <= after + 300);
  EXPECT_EQ(events[4].kind, (m::AgentEvent{m::SystemNote{"Aplikace naslouchá na portu 3000"}}));
  EXPECT_EQ(events[5].kind, (m::AgentEvent{m::SystemNote{"Aplikace na portu 5173 skončila"}}));
  // Outside a git repository a turn has no list of changes.
  EXPECT_EQ(events[6].kind, (m::AgentEvent{m::TurnFinished{"done", std::nullopt, std::nullopt}}));
  EXPECT_EQ(approval_expiry(std::numeric_limits<std::uint64_t>::max() - 5, 300),
            std::numeric_limits<std::uint64_t>::max());
}

asio::awaitable<std::optional<PlanRecord>> plan_of(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  auto plans = co_await shared->turn_plans.lock();
  auto it = plans->find(id);
  if (it == plans->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<bool> has_task_queue(std::shared_ptr<SessionShared> shared, m::ConversationId id, bool fill) {
  auto queue = co_await shared->task_queue.lock();
  if (fill) (*queue)[id] = {TaskQueueEntry{1, m::TaskState::Todo}};
  co_return queue->contains(id);
}

asio::awaitable<AgentLimits> limits_of(std::shared_ptr<SessionShared> shared) {
  auto limits = co_await shared->agent_limits.lock();
  co_return *limits;
}

TEST(AgentEventHandler, PlansLimitsAndTheEndsOfTurns) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto a = f.create_conversation();
  auto hex = text::hex(a);

  ASSERT_TRUE(handle(f, fa::Plan{hex, {"one", "two"}}).has_value());
  ASSERT_TRUE(handle(f, fa::Plan{hex, {"three"}}).has_value());
  auto plan = f.run(plan_of(f.shared, a));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->items, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(f.events(a).empty());

  ASSERT_TRUE(handle(f, fa::Limits{agent::AgentLimit{0.0625, 9}, agent::AgentLimit{1.7, 10}}).has_value());
  auto limits = f.run(limits_of(f.shared));
  EXPECT_EQ(limits.five_hour, (m::LimitWindow{63, 9}));
  EXPECT_EQ(limits.seven_day, (m::LimitWindow{1000, 10}));
  ASSERT_TRUE(handle(f, fa::Limits{agent::AgentLimit{0.1234, 0}, std::nullopt}).has_value());
  limits = f.run(limits_of(f.shared));
  EXPECT_EQ(limits.five_hour, (m::LimitWindow{123, 0}));
  EXPECT_FALSE(limits.seven_day);
  EXPECT_EQ(limit_window({-0.2, 0}).permille, 0u);
  EXPECT_EQ(limit_window({std::nan(""), 0}).permille, 0u);

  // An interruption and an error end the turn and drop the queued tasks.
  for (const agent::FromAgent& end : {agent::FromAgent{fa::Interrupted{hex}}, agent::FromAgent{fa::Error{hex, 7, "x"}}}) {
    f.start_turn(a);
    ASSERT_TRUE(f.run(has_task_queue(f.shared, a, true)));
    ASSERT_TRUE(handle(f, end).has_value());
    EXPECT_FALSE(f.turn_running(a));
    EXPECT_FALSE(f.run(has_task_queue(f.shared, a, false)));
  }
  auto events = f.events(a);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, (m::AgentEvent{m::Interrupted{}}));
  EXPECT_EQ(events[1].kind, (m::AgentEvent{m::AgentError{7, "x"}}));

  // A message for a Conversation that does not exist fails with its name.
  auto missing = std::string(32, '0');
  auto failed = handle(f, fa::ToolStart{missing, "Bash", ""});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().joined(), "Konverzace " + missing + " neexistuje");
}

asio::awaitable<std::size_t> plans_kept(std::shared_ptr<SessionShared> shared) {
  auto plans = co_await shared->turn_plans.lock();
  co_return plans->size();
}

// A host that names Conversations the Server does not have (a stale or a
// broken host, or one that makes ids up) leaves no plan and no approval
// route behind for them: nothing would ever take them out again, so each
// such message would stay in memory for good.
TEST(AgentEventHandler, PlansAndApprovalsOfConversationsThatDoNotExistAreNotKept) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto kept = f.create_conversation();
  auto kept_hex = text::hex(kept);
  for (int i = 1; i <= 500; ++i) {
    auto missing = fmt::format("{:032x}", i);
    // Each fails as every message of a missing Conversation does.
    EXPECT_FALSE(handle(f, fa::Plan{missing, {"step"}}).has_value());
    EXPECT_FALSE(handle(f, fa::ApprovalRequest{missing, 1, "rm", 0}).has_value());
  }
  EXPECT_EQ(f.run(plans_kept(f.shared)), 0u);
  EXPECT_EQ(f.shared->approval_routes.size(), 0u);

  // Those of a Conversation that exists are kept as before.
  ASSERT_TRUE(handle(f, fa::Plan{kept_hex, {"step"}}).has_value());
  ASSERT_TRUE(handle(f, fa::ApprovalRequest{kept_hex, 1, "rm", 0}).has_value());
  EXPECT_EQ(f.run(plans_kept(f.shared)), 1u);
  EXPECT_EQ(f.shared->approval_routes.size(), 1u);
}

TEST(AgentEventHandler, ALateEndOfAnEndedTurnLeavesTheNextOneRunning) {
  // A second "turn_end", an "interrupted" or an error of the turn before,
  // coming while the next turn's Prompt is still at the Server.
  const struct {
    const char* name;
    agent::FromAgent (*late)(const std::string& hex);
  } cases[] = {
      {"interrupted", [](const std::string& hex) { return agent::FromAgent{fa::Interrupted{hex}}; }},
      {"turn_end", [](const std::string& hex) { return agent::FromAgent{fa::TurnEnd{hex, "again", std::nullopt}}; }},
      {"error", [](const std::string& hex) { return agent::FromAgent{fa::Error{hex, 7, "late"}}; }},
  };
  // A failed assertion ends only its own case.
  auto check = [](auto late) {
    // The next turn's snapshot is held: its Prompt stays at the Server while
    // the host's late message about the turn before comes.
    testing::GitGate gate;
    testing::ScopedEnv env;
    for (const auto& [name, value] : gate.env()) env.set(name, value);
    SessionFixture f(testing::stand_in_command());
    auto a = f.create_conversation();
    auto hex = text::hex(a);
    f.start_turn(a);
    auto queued = f.run(submit_prompt(f.shared, a, "text:next", {}, 2, false));
    ASSERT_TRUE(queued.has_value()) << queued.error().joined();
    ASSERT_EQ(queued->kind, SubmitOutcome::Kind::queued);

    ASSERT_TRUE(handle(f, fa::TurnEnd{hex, "done", std::nullopt}).has_value());
    ASSERT_TRUE(handle(f, late(hex)).has_value());
    EXPECT_TRUE(f.turn_running(a));
    auto events = f.events(a);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<m::TurnFinished>(events[0].kind));
    EXPECT_EQ(events[1].kind, (m::AgentEvent{m::PromptAccepted{"text:next", 2, 0}}));

    // Its Prompt then reaches the host and the turn runs to its own end.
    gate.open();
    ASSERT_TRUE(eventually([&] { return !f.turn_running(a); }));
    events = f.events(a);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, (m::AgentEvent{m::TextDelta{"next"}}));
    EXPECT_TRUE(std::holds_alternative<m::TurnFinished>(events[3].kind));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.late);
  }
}

// A turn the Server ends while its Prompt is still on its way to the host
// (its snapshot is being taken) is over: that Prompt must not reach the host
// afterwards, beside the next one the end of the turn started.
TEST(AgentEventHandler, APromptOfATurnEndedOnItsWayNeverReachesTheHost) {
  const struct {
    const char* name;
    // Ends the running turn without its Prompt having reached the host.
    void (*end)(SessionFixture& f);
  } cases[] = {
      {"the host died", [](SessionFixture& f) { ::kill(f.run(host_pid(f.shared)), SIGKILL); }},
      {"the Agent became unavailable",
       [](SessionFixture& f) { ASSERT_TRUE(handle(f, fa::Unavailable{"no credits"}).has_value()); }},
  };
  auto check = [](auto end) {
    testing::GitGate gate;
    testing::ScopedEnv env;
    for (const auto& [name, value] : gate.env()) env.set(name, value);
    testing::LogCapture log({"server::session"}, spdlog::level::info);
    testing::TempDir logs;
    auto received = logs.path() / "host.log";
    SessionFixture f(testing::stand_in_command({"log=" + received.string()}));
    auto a = f.create_conversation();
    for (const auto& [text, request] : {std::pair{"text:first", 1u}, std::pair{"text:second", 2u}}) {
      auto submitted = f.run(submit_prompt(f.shared, a, text, {}, request, false));
      ASSERT_TRUE(submitted.has_value()) << submitted.error().joined();
      ASSERT_EQ(submitted->kind, SubmitOutcome::Kind::queued);
    }
    end(f);
    // The first turn ended and the second started, its Prompt held as well.
    ASSERT_TRUE(eventually([&] {
      auto events = f.events(a);
      return !events.empty() && events.back().kind == m::AgentEvent{m::PromptAccepted{"text:second", 2, 0}};
    }));

    gate.open();
    EXPECT_TRUE(log.wait_for_count("agent: the turn of " + text::hex(a) +
                                       " ended before its Prompt reached the host; the Prompt stays here",
                                   1));
    ASSERT_TRUE(eventually([&] {
      auto events = f.events(a);
      return !f.turn_running(a) && std::holds_alternative<m::TurnFinished>(events.back().kind);
    }));
    std::ifstream in(received);
    std::string host_log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(host_log.find("text:second"), std::string::npos);
    EXPECT_EQ(host_log.find("text:first"), std::string::npos);
    auto events = f.events(a);
    EXPECT_EQ(events.back().kind, (m::AgentEvent{m::TurnFinished{"done", std::nullopt, std::nullopt}}));
    EXPECT_EQ(events[events.size() - 2].kind, (m::AgentEvent{m::TextDelta{"second"}}));
    for (const auto& event : events) EXPECT_NE(event.kind, (m::AgentEvent{m::TextDelta{"first"}}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.end);
  }
}

asio::awaitable<void> nothing() { co_return; }

// A Prompt that passed the check that the Agent can work just before the
// host died starts its turn after the dead host's running turns were read,
// and its Prompt goes to the dead host before a new one is started. That
// turn is the dead host's as much as those read: it ends as theirs do, or
// its Conversation shows the Agent at work for good, with a Stop going to a
// host that never heard of the turn and every later Prompt queued behind it.
TEST(AgentEventHandler, APromptHandedToTheDeadHostBeforeItIsStartedAgainEndsItsTurn) {
  testing::LogCapture log({"server::agent", "server::session"}, spdlog::level::info);
  SessionFixture f(testing::stand_in_command({"silent"}));
  // `running` has a turn of the dead host: the pump writes its error while
  // the Prompt of `a` goes out.
  auto a = f.create_conversation(), running = f.create_conversation();
  f.start_turn(running);
  ServerMessages sent(f);

  // The Prompt is past the check and waits for the store, held here.
  auto store = f.shared->store.try_lock();
  ASSERT_TRUE(store);
  auto submitted = rt::spawn(f.runtime.executor(), submit_prompt(f.shared, a, "text:late", {}, 1, false), "submit");
  // Run after it on the runtime's one thread: it is at that wait now.
  f.run(nothing());
  // The host dies; once the phones are told, the pump waits for the store
  // to read the running turns, behind the Prompt.
  f.hold_recording(true);
  ::kill(f.run(host_pid(f.shared)), SIGKILL);
  bool told = false;
  while (auto message = sent.next()) {
    auto* info = as<m::AgentInfo>(message);
    if (info && !info->available) {
      told = true;
      break;
    }
  }
  store.reset();
  auto outcome = f.run(submitted.join());
  ASSERT_TRUE(told) << "the phones were not told that the Agent is unavailable";
  ASSERT_TRUE(outcome && *outcome) << "the Prompt failed";
  ASSERT_EQ((*outcome)->kind, SubmitOutcome::Kind::queued) << "the Prompt came after the Agent was unavailable";
  // Its turn started after the running turns were read, and its Prompt went
  // to the dead host while the error of `running` waited to be written.
  EXPECT_TRUE(log.wait_for_count("agent: the Prompt could not be handed over", 1));
  f.hold_recording(false);
  auto idle = f.create_conversation();
  f.record(idle, m::SystemNote{"zapsáno"});

  ASSERT_TRUE(log.wait_for_count("agent: the host was started again (attempt 1)", 1));
  EXPECT_TRUE(eventually([&] { return !f.turn_running(running); }));
  EXPECT_TRUE(eventually([&] { return !f.turn_running(a); })) << "the turn was left running";
  auto events = f.events(a);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, (m::AgentEvent{m::PromptAccepted{"text:late", 1, 0}}));
  EXPECT_EQ(events[1].kind, (m::AgentEvent{m::AgentError{11, "hostitel Agenta skončil"}}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const m::Event& e) { return std::holds_alternative<m::AgentError>(e.kind); }),
            1);
}

// The Server ends a turn (withdraws its hand-over) on one thread while the
// hand-over's failed send to the dead host is noted on another: a mark
// made after the withdrawal would end the Conversation's next turn when the
// dead host's end is handled.
TEST(HandOvers, AHandOverWithdrawnBeforeItsSendFailedMarksNothing) {
  HandOvers hand_overs;
  m::ConversationId a{}, b{};
  b[0] = 1;
  auto withdrawn = hand_overs.begin(a);
  hand_overs.withdraw(a);
  hand_overs.lost(a, withdrawn);
  auto current = hand_overs.begin(b);
  hand_overs.lost(b, current);
  EXPECT_EQ(hand_overs.take_lost(), std::vector<m::ConversationId>{b});
  EXPECT_TRUE(hand_overs.take_lost().empty());
}

asio::awaitable<int> restart_host(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  host->restart_with(host->spec().command);
  co_return host->pid().value_or(0);
}

// An Agent switch or a sign-in starts a host of its own while the end of
// the dead one is still handled (its turns' errors wait to be written).
// That host runs: starting yet another would end it, and with it every
// Prompt already handed to it.
TEST(AgentEventHandler, AHostStartedElsewhereWhileTheDeadOneIsHandledKeepsRunning) {
  testing::LogCapture log({"server::agent", "server::session"}, spdlog::level::info);
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto running = f.create_conversation(), idle = f.create_conversation();
  f.start_turn(running);

  f.hold_recording(true);
  ::kill(f.run(host_pid(f.shared)), SIGKILL);
  ASSERT_TRUE(eventually([&] { return f.waiting_events() == 1; })) << "the error of the dead host's turn";
  // As the switch does it, under the hold of the host.
  auto switched = f.run(restart_host(f.shared));
  ASSERT_GT(switched, 0);
  f.hold_recording(false);
  f.record(idle, m::SystemNote{"zapsáno"});

  EXPECT_TRUE(eventually([&] { return !f.turn_running(running); }));
  EXPECT_EQ(f.run(host_pid(f.shared)), switched) << "the switched host was replaced";
  // The switch's own start alone.
  EXPECT_EQ(log.count("agent: the host was started again"), 1u);
}

// The snapshot of a turn the Server ended on the Prompt's way may come in
// after the next turn's own, taken while that turn's Agent was at work: the
// next turn's changes are counted against its own snapshot all the same.
TEST(AgentEventHandler, ALateSnapshotOfAnEndedTurnLeavesTheNextTurnsChanges) {
  testing::use_git_options_here();
  testing::GitGate gate;
  gate.hold_first_only();
  testing::ScopedEnv env;
  for (const auto& [name, value] : gate.env()) env.set(name, value);
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  testing::TempDir logs;
  auto received = logs.path() / "host.log";
  auto go = logs.path() / "go";
  SessionFixture f(testing::stand_in_command({"log=" + received.string()}));
  testing::GitRepo repo(f.project_dir());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  auto a = f.create_conversation();
  for (const auto& [text, request] : {std::pair{std::string("text:first"), 1u}, std::pair{"await:" + go.string(), 2u}}) {
    auto submitted = f.run(submit_prompt(f.shared, a, text, {}, request, false));
    ASSERT_TRUE(submitted.has_value()) << submitted.error().joined();
  }
  // The first turn's snapshot is held (it must reach the gate before the
  // second turn's, which would be held instead); the host dies and the second
  // turn starts, its snapshot taken and its Prompt at the host started again.
  ASSERT_TRUE(eventually([&] { return gate.holds_first(); }));
  ::kill(f.run(host_pid(f.shared)), SIGKILL);
  auto host_got = [&](std::string_view part) {
    std::ifstream in(received);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(part) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return host_got("await:"); }));

  // The Agent changes a file; then the first turn's snapshot is taken.
  repo.write("a.txt", "two\n");
  gate.open();
  EXPECT_TRUE(log.wait_for_count("agent: the turn of " + text::hex(a) +
                                     " ended before its Prompt reached the host; the Prompt stays here",
                                 1));
  ASSERT_TRUE(fs::write_file(go, ""));
  ASSERT_TRUE(eventually([&] {
    auto events = f.events(a);
    return !f.turn_running(a) && std::holds_alternative<m::TurnFinished>(events.back().kind);
  }));
  auto events = f.events(a);
  auto* finished = std::get_if<m::TurnFinished>(&events.back().kind);
  ASSERT_TRUE(finished && finished->changes);
  EXPECT_EQ(finished->changes->files, 1u);
  EXPECT_EQ(finished->changes->added, 1u);
  EXPECT_EQ(finished->changes->removed, 1u);
  EXPECT_FALSE(host_got("text:first"));
}

// Only a finished turn takes its before-snapshot out; the next turn's
// replaces that of a turn interrupted. A Conversation deleted after such a
// turn has no next one: its snapshot must go with it, or each deleted one
// leaves its entry behind for good.
TEST(AgentEventHandler, ADeletedConversationKeepsNoSnapshotOfItsInterruptedTurn) {
  testing::use_git_options_here();
  testing::TempDir logs;
  auto received = logs.path() / "host.log";
  SessionFixture f(testing::stand_in_command({"log=" + received.string()}));
  testing::GitRepo repo(f.project_dir());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  auto a = f.create_conversation();
  auto submitted = f.run(submit_prompt(f.shared, a, "hang", {}, 1, false));
  ASSERT_TRUE(submitted.has_value()) << submitted.error().joined();
  ASSERT_TRUE(eventually([&] {
    auto text = fs::read_file(received);
    return text && text->find("\\\"hang\\\"") != std::string::npos;
  }));
  auto taken = f.shared->turn_snapshots->take(a);
  ASSERT_TRUE(taken);
  f.shared->turn_snapshots->put(a, taken);
  auto interrupted = f.run(handle_agent_event(f.shared, agent::from_agent::Interrupted{text::hex(a)}));
  ASSERT_TRUE(interrupted) << interrupted.error().joined();
  ASSERT_FALSE(f.turn_running(a));

  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  m::ControlMessage remove = m::ConversationDelete{a};
  auto deleted = f.run(handle_conversation_request(f.shared, std::string(64, 'a'), sender, remove));
  ASSERT_TRUE(deleted) << deleted.error().joined();
  ASSERT_EQ((*f.shared->store.try_lock())->conversation(a), nullptr);
  EXPECT_EQ(f.shared->turn_snapshots->take(a), std::nullopt);
}

TEST(EventRecording, AnEventTooLargeForTheLogIsShortenedNotLost) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  auto a = f.create_conversation();
  std::string output;
  while (output.size() < 2 * 1024 * 1024) output += "řádek výstupu\n";
  m::AgentEvent event = m::ToolFinished{1, output};
  auto stored = f.run(record_event(f.shared, a, std::move(event)));
  ASSERT_TRUE(stored.has_value()) << stored.error().joined();
  auto* finished = std::get_if<m::ToolFinished>(&stored->kind);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->output.ends_with("…"));
  EXPECT_TRUE(text::is_utf8(finished->output));
  EXPECT_TRUE(output.starts_with(finished->output.substr(0, finished->output.size() - 3)));
  EXPECT_LE(m::encode_event_body(*stored).size(), std::size_t{1} << 20);
  EXPECT_GT(finished->output.size(), (std::size_t{1} << 20) - 100);
  EXPECT_EQ(log.count("warning session: the event is too large for the Conversation's log; " +
                      std::to_string(output.size() - finished->output.size() + 3) + " B of its text were left out"),
            1u);
  // It is in the log as stored.
  EXPECT_EQ(f.events(a).back(), *stored);
}

}  // namespace
}  // namespace vemor::session
