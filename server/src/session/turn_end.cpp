#include "server/src/session/turn_end.h"

#include "server/src/git/snapshot.h"
#include "server/src/session/agent_pump.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/recording.h"
#include "server/src/session/task_handover.h"

namespace vemor::session {

asio::awaitable<Result<void>> finish_agent_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                std::string summary, std::optional<messages::TurnUsage> usage,
                                                std::uint64_t start) {
  if (usage) usage->finished_unix = unix_now();
  auto changes = co_await git::turn_end(shared->turn_snapshots, shared->settings->working_dir, conversation);
  // Taken before the steps' lock: a turn end that holds that lock may not
  // wait for the hold behind the end of a replaced host's turns.
  auto hold = co_await hold_host_start(shared, start);
  if (!hold) co_return Result<void>();
  auto one_at_a_time = co_await shared->turn_end_steps.lock();
  messages::AgentEvent finished = messages::TurnFinished{std::move(summary), std::move(usage), std::move(changes)};
  auto recorded = co_await record_event(shared, conversation, std::move(finished));
  if (!recorded) co_return fail(std::move(recorded.error()));
  bool ours = false;
  auto ended = co_await end_turn(shared, conversation, recorded->seq, &ours);
  if (!ended) co_return ended;
  // Another end came first and started the next turn: its plan and tasks
  // belong to that turn, not to the one that finished.
  if (!ours) co_return Result<void>();
  auto followed = co_await tasks_after_turn(shared, conversation);
  co_return followed;
}

}  // namespace vemor::session
