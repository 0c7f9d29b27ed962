#include "server/src/session/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/session/prompt.h"
#include "server/src/session/turn_end.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
namespace m = messages;

asio::awaitable<Result<m::Event>> record_note(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  m::AgentEvent note = m::SystemNote{"zapsáno"};
  auto recorded = co_await record_event(shared, id, std::move(note));
  co_return recorded;
}

// Runs beside the recording: once the store is held (the group is being
// written) it tells the test thread. On a runtime whose thread were stuck in
// the write, it would never get that far.
asio::awaitable<void> notice_the_write(std::shared_ptr<SessionShared> shared, std::shared_ptr<std::promise<void>> seen) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!shared->store.try_lock()) {
      seen->set_value();
      co_return;
    }
    co_await rt::sleep(1ms);
  }
}

TEST(Recording, AGroupWaitingOnTheDiskHoldsUpNothingElse) {
  testing::SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  // A log that is a FIFO: opening it for writing waits until a reader comes.
  auto log = f.state_dir() / "conversations" / text::hex(id) / "events.frames";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

  auto seen = std::make_shared<std::promise<void>>();
  auto noticed = seen->get_future();
  auto recording = rt::spawn(f.runtime.executor(), record_note(f.shared, id), "record");
  rt::spawn(f.runtime.executor(), notice_the_write(f.shared, seen), "notice");
  const bool went_on = noticed.wait_for(60s) == std::future_status::ready;

  // The writer is let go either way; a FIFO is no log, so the event fails.
  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto outcome = f.run(recording.join());
  ::close(reader);
  EXPECT_TRUE(went_on) << "the runtime stood still while the event was written";
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(f.events(id).empty());
}

asio::awaitable<bool> tasks_made_in_turn(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  auto plans = co_await shared->turn_plans.lock();
  auto found = plans->find(id);
  co_return found != plans->end() && found->second.tasks_made;
}

asio::awaitable<void> make_tasks_in_turn(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  auto plans = co_await shared->turn_plans.lock();
  (*plans)[id].tasks_made = true;
}

// A running turn with a Prompt waiting behind it.
void queue_behind_a_running_turn(testing::SessionFixture& f, m::ConversationId id) {
  f.start_turn(id);
  auto waiting = f.run(submit_prompt(f.shared, id, "hang", {}, 2, false));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().joined();
  ASSERT_EQ(waiting->kind, SubmitOutcome::Kind::queued);
}

// Two ends of one turn, the Agent's error and an Interrupt: the first to end
// it starts the Prompt waiting behind it, and the phone makes tasks of that
// Prompt. The later end, written before that turn began, leaves the turn
// running, and its plan's record with it: otherwise the plan the Agent
// reports next makes tasks a second time.
TEST(Recording, AnEndOfAnEarlierTurnLeavesTheRunningTurnsPlan) {
  testing::SessionFixture f(testing::stand_in_command());
  auto id = f.create_conversation();
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_running_turn(f, id));
  auto error = f.record(id, m::AgentError{kAgentFailed, "no credits"});
  auto interrupted = f.record(id, m::Interrupted{});
  auto first = f.run(end_turn(f.shared, id, interrupted.seq));
  ASSERT_TRUE(first) << first.error().joined();
  ASSERT_TRUE(f.turn_running(id));
  f.run(make_tasks_in_turn(f.shared, id));

  auto late = f.run(end_cut_short_turn(f.shared, id, error.seq));
  ASSERT_TRUE(late) << late.error().joined();
  EXPECT_TRUE(f.turn_running(id));
  EXPECT_TRUE(f.run(tasks_made_in_turn(f.shared, id)));
}

// The Agent's "turn_end" and another end of the same turn (a switch of Agent
// ends it with an error) come together: the other end ends the turn and
// starts the Prompt waiting behind it while the finish is recorded, not yet
// carried out. That turn is not the one that finished: the phone's tasks of
// its Prompt stay marked, or the plan the Agent reports next makes them
// again.
TEST(Recording, AFinishThatAnotherEndCameBeforeLeavesTheRunningTurnsPlan) {
  testing::SessionFixture f(testing::stand_in_command());
  auto id = f.create_conversation();
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_running_turn(f, id));
  // Once its TurnFinished is recorded, the finish waits to tell the phones.
  auto sessions = f.shared->live_sessions.try_lock();
  ASSERT_TRUE(sessions);
  auto finishing = rt::spawn(f.runtime.executor(), finish_agent_turn(f.shared, id, "hotovo", std::nullopt), "finish");
  auto finished_recorded = [&] {
    auto events = f.events(id);
    return std::any_of(events.begin(), events.end(),
                       [](const m::Event& e) { return std::holds_alternative<m::TurnFinished>(e.kind); });
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!finished_recorded() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(finished_recorded());

  auto error = f.record(id, m::AgentError{kAgentFailed, "Agent byl přepnut"});
  auto other = f.run(end_cut_short_turn(f.shared, id, error.seq));
  ASSERT_TRUE(other) << other.error().joined();
  ASSERT_TRUE(f.turn_running(id));
  f.run(make_tasks_in_turn(f.shared, id));

  sessions.reset();
  auto finished = f.run(finishing.join());
  ASSERT_TRUE(finished) << finished.error().joined();
  EXPECT_TRUE(f.turn_running(id));
  EXPECT_TRUE(f.run(tasks_made_in_turn(f.shared, id)));
}

}  // namespace
}  // namespace vemor::session
