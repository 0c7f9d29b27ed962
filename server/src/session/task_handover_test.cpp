#include "server/src/session/task_handover.h"
#include "server/src/session/control_conversations.h"
#include "server/src/session/task_requests.h"
#include "server/src/session/prompt.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "kernel/src/frame.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/cli/settings.h"
#include "server/src/session/turn_end.h"
#include "server/src/tasks/store.h"
#include "tests/support/children.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

namespace m = messages;
using m::TaskState;
using Entries = std::vector<TaskQueueEntry>;

// A session whose Agent cannot take Prompts (no agent host): every hand-over
// is refused.
struct Refusing {
  explicit Refusing(bool watchdog = false)
      : state(std::vector<std::string>{}, [watchdog](main::Settings& settings) {
          settings.watchdog = watchdog;
          settings.watchdog_max_runs = 1;
        }) {}
  testing::SessionFixture state;
  ConversationId id = state.create_conversation();
  OutgoingReceiver phone = state.add_live_session(std::string(64, 'a'), "cs");

  std::int64_t add(std::string text) {
    auto db = tasks::open_task_db(state.project_dir()).value();
    tasks::NewTask task;
    task.text = std::move(text);
    return tasks::insert_task(db, task, 1).value().id;
  }
  std::optional<Entries> entry(rt::Mutex<PerConversation<Entries>> SessionShared::*table) {
    auto entries = (state.shared.get()->*table).try_lock();
    auto found = (*entries)->find(id);
    if (found == (*entries)->end()) return std::nullopt;
    return found->second;
  }
  // The Control messages queued for the phone so far.
  std::vector<m::ControlMessage> received() {
    std::vector<m::ControlMessage> out;
    while (true) {
      auto frame = state.run(rt::timeout(std::chrono::milliseconds(200), phone.recv()));
      if (!frame || !*frame) break;
      auto parsed = frame::parse(**frame).value().value();
      out.push_back(m::decode_control(parsed.frame.type, parsed.frame.body).value());
    }
    return out;
  }
};

TEST(TaskHandover, ARefusedDispatchLeavesTheBatchAndQueueAsTheyWere) {
  Refusing s;
  for (int i = 0; i < 7; ++i) s.add("úkol");
  {
    auto queue = s.state.shared->task_queue.try_lock();
    (**queue)[s.id] = {{99, TaskState::Todo}};
    auto batch = s.state.shared->turn_tasks.try_lock();
    (**batch)[s.id] = {{98, TaskState::Todo}};
  }
  auto dispatched =
      s.state.run(dispatch_tasks(s.state.shared, std::string(64, 'a'), m::TasksDispatch{text::hex(s.id), 0, {}}));
  ASSERT_TRUE(dispatched) << dispatched.error().joined();
  EXPECT_EQ(s.entry(&SessionShared::task_queue), (Entries{{99, TaskState::Todo}}));
  EXPECT_EQ(s.entry(&SessionShared::turn_tasks), (Entries{{98, TaskState::Todo}}));
  auto told = s.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<m::Error>(told[0]).code, 10u);

  // Nothing to hand over: no answer at all.
  auto none = s.state.run(dispatch_tasks(s.state.shared, std::string(64, 'a'), m::TasksDispatch{"", 77, {}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(s.received().empty());
}

TEST(TaskHandover, TurnEndMakesThePlanIntoTasksMovesTheBatchAndTakesTheQueue) {
  Refusing s;
  auto handed = s.add("předaný");
  auto queued = s.add("ve frontě");
  {
    auto plans = s.state.shared->turn_plans.try_lock();
    (**plans)[s.id] = PlanRecord{{"krok 1", "krok 2"}, false};
    auto batch = s.state.shared->turn_tasks.try_lock();
    (**batch)[s.id] = {{handed, TaskState::Todo}};
    auto queue = s.state.shared->task_queue.try_lock();
    (**queue)[s.id] = {{queued, TaskState::Todo}};
  }
  auto ended = s.state.run(tasks_after_turn(s.state.shared, s.id));
  ASSERT_TRUE(ended) << ended.error().joined();

  auto db = tasks::open_task_db(s.state.project_dir()).value();
  auto review = tasks::list_tasks_page(db, {TaskState::Review}, 10, std::nullopt).value();
  ASSERT_EQ(review.size(), 3u);
  EXPECT_EQ(review[0].text, "krok 2");
  EXPECT_EQ(review[0].origin, m::TaskOrigin::Plan);
  EXPECT_EQ(review[0].conversation, text::hex(s.id));
  EXPECT_EQ(review[2].id, handed);
  // Two announcements, then the queue's Prompt is refused: nothing stays.
  auto told = s.received();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<m::TasksChanged>(told[0]));
  EXPECT_TRUE(std::holds_alternative<m::TasksChanged>(told[1]));
  EXPECT_EQ(std::get<m::Error>(told[2]).code, 10u);
  EXPECT_FALSE(s.entry(&SessionShared::task_queue));
  EXPECT_FALSE(s.entry(&SessionShared::turn_tasks));
  EXPECT_TRUE(s.state.shared->turn_plans.try_lock().value()->empty());

  // A plan of a turn whose Prompt became tasks makes none.
  {
    auto plans = s.state.shared->turn_plans.try_lock();
    (**plans)[s.id] = PlanRecord{{"krok 3"}, true};
  }
  ASSERT_TRUE(s.state.run(tasks_after_turn(s.state.shared, s.id)));
  EXPECT_EQ(tasks::list_tasks_page(db, {TaskState::Review}, 10, std::nullopt).value().size(), 3u);
  EXPECT_TRUE(s.received().empty());
}

TEST(TaskHandover, ARefusedWatchdogRunLeavesNoBatchAndCountsTheRun) {
  Refusing s(true);
  for (int i = 0; i < 2; ++i) s.add("úkol");
  ASSERT_TRUE(s.state.run(tasks_after_turn(s.state.shared, s.id)));
  EXPECT_FALSE(s.entry(&SessionShared::turn_tasks));
  auto told = s.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<m::Error>(told[0]).code, 10u);
  auto runs = [&] {
    auto counts = s.state.shared->watchdog_runs.try_lock();
    auto found = (*counts)->find(s.id);
    return found == (*counts)->end() ? 0u : found->second;
  };
  EXPECT_EQ(runs(), 1u);

  // Past the limit: the stop note, in the first phone's language, and no Prompt.
  ASSERT_TRUE(s.state.run(tasks_after_turn(s.state.shared, s.id)));
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(s.received().empty());
  auto events = s.state.events(s.id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<m::TextDelta>(events.back().kind).text,
            "Hlídač se po 1 bězích zastavil. Zbývající úkoly čekají na tebe.");
  auto db = tasks::open_task_db(s.state.project_dir()).value();
  EXPECT_EQ(tasks::list_tasks_page(db, {TaskState::Todo}, 10, std::nullopt).value().size(), 2u);
}

// The watchdog's count of a Conversation's automatic runs goes with the
// Conversation: one deleted after its turns keeps no count behind.
TEST(TaskHandover, ADeletedConversationKeepsNoWatchdogCount) {
  Refusing s(true);
  s.add("úkol");
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  for (int i = 0; i < 20; ++i) {
    auto id = s.state.create_conversation();
    ASSERT_TRUE(s.state.run(tasks_after_turn(s.state.shared, id)));
    ASSERT_TRUE((*s.state.shared->watchdog_runs.try_lock())->contains(id));
    m::ControlMessage remove = m::ConversationDelete{id};
    auto deleted = s.state.run(handle_conversation_request(s.state.shared, std::string(64, 'a'), sender, remove));
    ASSERT_TRUE(deleted) << deleted.error().joined();
    ASSERT_EQ((*s.state.shared->store.try_lock())->conversation(id), nullptr);
  }
  EXPECT_EQ((*s.state.shared->watchdog_runs.try_lock())->size(), 0u);
}

// Nor one deleted while its finished turn is still going through the task
// steps (here held where the tasks it was handed are moved on): the
// watchdog's run that follows must not count for it.
TEST(TaskHandover, AConversationDeletedWhileItsTurnEndsKeepsNoWatchdogCount) {
  Refusing s(true);
  s.add("úkol");
  s.state.start_turn(s.id);
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  auto held = s.state.shared->turn_tasks.try_lock();
  ASSERT_TRUE(held);
  auto ended = asio::co_spawn(s.state.runtime.context(),
                              finish_agent_turn(s.state.shared, s.id, "hotovo", std::nullopt), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return !s.state.turn_running(s.id); }));
  // The deletion takes the turn's tasks out too: it waits for the held
  // lock, behind the turn's end, once the Conversation is gone.
  m::ControlMessage remove = m::ConversationDelete{s.id};
  auto deleted = asio::co_spawn(s.state.runtime.context(),
                                handle_conversation_request(s.state.shared, std::string(64, 'a'), sender, remove),
                                asio::use_future);
  ASSERT_TRUE(testing::eventually([&] {
    auto store = s.state.shared->store.try_lock();
    return store && (*store)->conversation(s.id) == nullptr;
  }));
  held.reset();
  (void)ended.get();
  auto removed = deleted.get();
  ASSERT_TRUE(removed) << removed.error().joined();
  EXPECT_EQ((*s.state.shared->watchdog_runs.try_lock())->size(), 0u);
}

// A Conversation is deleted only between turns, and may still have tasks
// then: the batch of a turn that was interrupted, or what is left of its
// queue when the next batch's hand-over was refused. No later turn end will
// take them: they go with the Conversation.
TEST(TaskHandover, ADeletedConversationKeepsNoBatchNorQueue) {
  Refusing s;
  std::vector<std::int64_t> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(s.add("úkol"));
  {
    auto queue = s.state.shared->task_queue.try_lock();
    for (auto task : tasks) (**queue)[s.id].push_back({task, TaskState::Todo});
  }
  ASSERT_TRUE(s.state.run(tasks_after_turn(s.state.shared, s.id)));
  ASSERT_EQ(s.entry(&SessionShared::task_queue), (Entries{{tasks[5], TaskState::Todo}}));
  {
    auto batch = s.state.shared->turn_tasks.try_lock();
    (**batch)[s.id] = {{tasks[0], TaskState::Todo}};
  }
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  m::ControlMessage remove = m::ConversationDelete{s.id};
  auto deleted = s.state.run(handle_conversation_request(s.state.shared, std::string(64, 'a'), sender, remove));
  ASSERT_TRUE(deleted) << deleted.error().joined();
  ASSERT_EQ((*s.state.shared->store.try_lock())->conversation(s.id), nullptr);
  EXPECT_FALSE(s.entry(&SessionShared::task_queue));
  EXPECT_FALSE(s.entry(&SessionShared::turn_tasks));
}

// Nor does one deleted while its finished turn takes the next batch from
// its queue (here held once the queue is taken, before the batch's text is
// made) get back what is left of the queue.
TEST(TaskHandover, AConversationDeletedWhileItsQueueIsTakenGetsNoQueueBack) {
  Refusing s;
  {
    std::vector<std::int64_t> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(s.add("úkol"));
    auto queue = s.state.shared->task_queue.try_lock();
    for (auto task : tasks) (**queue)[s.id].push_back({task, TaskState::Todo});
  }
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  auto held = s.state.shared->live_sessions.try_lock();
  ASSERT_TRUE(held);
  auto ended = asio::co_spawn(s.state.runtime.context(), tasks_after_turn(s.state.shared, s.id), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] {
    auto queue = s.state.shared->task_queue.try_lock();
    return queue && !(*queue)->contains(s.id);
  }));
  m::ControlMessage remove = m::ConversationDelete{s.id};
  auto deleted = s.state.run(handle_conversation_request(s.state.shared, std::string(64, 'a'), sender, remove));
  ASSERT_TRUE(deleted) << deleted.error().joined();
  ASSERT_EQ((*s.state.shared->store.try_lock())->conversation(s.id), nullptr);
  held.reset();
  (void)ended.get();
  EXPECT_EQ((*s.state.shared->task_queue.try_lock())->size(), 0u);
  EXPECT_EQ((*s.state.shared->turn_tasks.try_lock())->size(), 0u);
}

// Tasks made from a Prompt keep that Conversation's plan from becoming tasks
// too. A Conversation that does not exist has no turn whose end would take
// the mark again: none is kept for it, however many ids a phone makes up.
TEST(TaskHandover, TasksFromAPromptMarkOnlyAConversationThatExists) {
  Refusing s;
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  auto create = [&](std::string conversation) {
    m::TasksCreate message{conversation, "", {}, m::TaskOrigin::Prompt};
    auto served = s.state.run(serve_task_request(s.state.shared, std::string(64, 'a'), sender, message));
    ASSERT_TRUE(served) << served.error().joined();
  };
  for (int i = 0; i < 100; ++i) create(fmt::format("{:032x}", i + 1));
  create(text::hex(s.id));
  auto plans = s.state.shared->turn_plans.try_lock();
  ASSERT_EQ((*plans)->size(), 1u);
  EXPECT_TRUE((*plans)->at(s.id).tasks_made);
}

// Nor is one kept for a Conversation deleted after its Prompt became tasks:
// a phone that makes Conversations, tasks of their Prompts and deletes them
// again, over and over, leaves no mark behind.
TEST(TaskHandover, TasksFromAPromptLeaveNoMarkOnceTheConversationIsDeleted) {
  Refusing s;
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  for (int i = 0; i < 20; ++i) {
    auto id = s.state.create_conversation();
    m::ControlMessage create = m::TasksCreate{text::hex(id), "", {}, m::TaskOrigin::Prompt};
    auto served = s.state.run(serve_task_request(s.state.shared, std::string(64, 'a'), sender, create));
    ASSERT_TRUE(served) << served.error().joined();
    m::ControlMessage remove = m::ConversationDelete{id};
    auto deleted = s.state.run(handle_conversation_request(s.state.shared, std::string(64, 'a'), sender, remove));
    ASSERT_TRUE(deleted) << deleted.error().joined();
    ASSERT_EQ((*s.state.shared->store.try_lock())->conversation(id), nullptr);
  }
  EXPECT_EQ((*s.state.shared->turn_plans.try_lock())->size(), 0u);
}

// A phone may hand tasks over to a Conversation that is gone (another phone
// deleted it meanwhile): the hand-over fails and is logged, and the phone's
// Control stream goes on with its next message instead of ending.
TEST(TaskHandover, ADispatchToAGoneConversationEndsNoStream) {
  testing::SessionFixture f(testing::stand_in_command({"silent"}));
  auto gone = f.create_conversation();
  std::int64_t task = 0;
  {
    auto db = tasks::open_task_db(f.project_dir()).value();
    tasks::NewTask made;
    made.text = "úkol";
    task = tasks::insert_task(db, made, 1).value().id;
  }
  auto [sender, receiver] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  m::ControlMessage remove = m::ConversationDelete{gone};
  auto deleted = f.run(handle_conversation_request(f.shared, std::string(64, 'a'), sender, remove));
  ASSERT_TRUE(deleted) << deleted.error().joined();

  for (std::uint64_t chosen : {static_cast<std::uint64_t>(task), std::uint64_t{0}}) {
    m::ControlMessage dispatch = m::TasksDispatch{text::hex(gone), chosen, {}};
    auto served = f.run(serve_task_request(f.shared, std::string(64, 'a'), sender, dispatch));
    EXPECT_TRUE(served) << served.error().joined();
  }
  EXPECT_FALSE((*f.shared->turn_tasks.try_lock())->contains(gone));
  EXPECT_FALSE((*f.shared->task_queue.try_lock())->contains(gone));
}

// The Agent answers tasks with comments, which may be long reports; the
// Prompt made of a task and its thread is one event of the Conversation's
// log. Too long for it, it would fail the hand-over and, left at the head of
// the Conversation's queue, every Prompt after it: it is cut to fit instead.
TEST(TaskHandover, ATaskWithLongCommentsGoesOutCutToFitTheLog) {
  testing::SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  std::int64_t task = 0;
  {
    auto db = tasks::open_task_db(f.project_dir()).value();
    tasks::NewTask made;
    made.text = "úkol";
    task = tasks::insert_task(db, made, 1).value().id;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(tasks::add_comment(db, task, tasks::CommentAuthor::Agent, std::string(128 * 1024, 'x'), {}, 2));
    }
  }
  auto dispatched = f.run(
      dispatch_tasks(f.shared, std::string(64, 'a'), m::TasksDispatch{text::hex(id), static_cast<std::uint64_t>(task), {}}));
  ASSERT_TRUE(dispatched) << dispatched.error().joined();
  auto later = f.run(submit_prompt(f.shared, id, "další", {}, 5, false));
  ASSERT_TRUE(later) << later.error().joined();
  EXPECT_EQ(later->kind, SubmitOutcome::Kind::queued);
  // The Agent may be answering the task's Prompt already: it is the first
  // accepted, not necessarily the last event.
  const m::PromptAccepted* accepted = nullptr;
  auto events = f.events(id);
  for (const auto& event : events) {
    if ((accepted = std::get_if<m::PromptAccepted>(&event.kind))) break;
  }
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->text.starts_with("Solve this task:\n\n- [1] úkol\n  - agent: "));
  EXPECT_TRUE(accepted->text.ends_with("`vemor-server comment <number> \"text\"`.\n"));
}

}  // namespace
}  // namespace vemor::session
