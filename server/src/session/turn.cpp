#include "server/src/session/turn.h"

#include <asio/this_coro.hpp>

#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/agent/protocol.h"
#include "server/src/git/snapshot.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/live_activity.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

asio::awaitable<Result<void>> start_next_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation) {
  HandOver hand_over;
  messages::Event accepted;
  {
    auto store = co_await shared->store.lock();
    if (!store->conversation(conversation)) co_return fail("Konverzace zmizela");
    store::Store* held = &*store;
    auto start = [held, &conversation] { return held->start_next_prompt(conversation, unix_now()); };
    auto started = co_await rt::blocking(std::move(start));
    if (!started) co_return fail(std::move(started.error()));
    if (!*started) co_return Result<void>();
    accepted = std::move((*started)->first);
    hand_over.prompt = std::move((*started)->second);
    hand_over.context = store->conversation(conversation)->context;
    // Before anyone can see the turn: an Interrupt for it from now on waits
    // for its Prompt.
    hand_over.number = shared->hand_overs.begin(conversation);
    // Under the same hold: the streams see the events in their order.
    shared->conversation_events.send({conversation, accepted});
  }
  hand_over.working_dir = shared->settings->working_dir;
  hand_over.conversation = conversation;
  co_await publish_activity(shared, conversation, accepted);
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, snapshot_and_hand_over(shared, std::move(hand_over)), "hand-over");
  co_await publish_server_state(shared);
  co_return Result<void>();
}

asio::awaitable<void> snapshot_and_hand_over(std::shared_ptr<SessionShared> shared, HandOver hand_over) {
  // Before the Agent may change anything: the turn's end lists its changes
  // against this, unless the Server ended the turn while it was taken.
  std::function<bool()> current = [shared, conversation = hand_over.conversation, number = hand_over.number] {
    return !shared->hand_overs.withdrawn(conversation, number);
  };
  co_await git::before_turn(shared->turn_snapshots, hand_over.working_dir, hand_over.conversation,
                            std::move(current));
  ModelChoice choice;
  {
    auto selected = co_await shared->model_choice.lock();
    choice = *selected;
  }
  agent::to_agent::Prompt prompt{text::hex(hand_over.conversation),
                                 hand_over.prompt.request_id,
                                 std::move(hand_over.prompt.text),
                                 std::move(hand_over.prompt.attachments),
                                 hand_over.prompt.plan,
                                 std::move(choice.model),
                                 std::move(choice.effort),
                                 hand_over.context};
  auto host = co_await shared->agent_host.lock();
  if (shared->hand_overs.withdrawn(hand_over.conversation, hand_over.number)) {
    logger().info("agent: the turn of {} ended before its Prompt reached the host; the Prompt stays here",
                  text::hex(hand_over.conversation));
  } else {
    auto sent = host->send(std::move(prompt));
    if (!sent) {
      logger().warn("agent: the Prompt could not be handed over — {}", sent.error().joined());
      // Its child is gone and nothing started in its place yet: the turn
      // ends with those the child left, when its end is handled.
      if (host->has_input() && host->gone() && !host->stopped()) {
        shared->hand_overs.lost(hand_over.conversation, hand_over.number);
      }
    }
  }
  // An Interrupt pressed while the snapshot was taken goes right behind its
  // Prompt, under the same hold of the host.
  if (shared->hand_overs.end(hand_over.conversation, hand_over.number)) {
    (void)host->send(agent::to_agent::Interrupt{text::hex(hand_over.conversation)});
  }
}

}  // namespace vemor::session
