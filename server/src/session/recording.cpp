#include "server/src/session/recording.h"

#include "server/src/pairing_offer.h"
#include "server/src/session/live_activity.h"
#include "server/src/session/notifications.h"
#include "server/src/session/server_state.h"
#include "server/src/session/turn.h"

namespace vemor::session {

asio::awaitable<Result<messages::Event>> record_event(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, messages::AgentEvent event) {
  Result<messages::Event> stored = std::unexpected(Error());
  {
    auto store = co_await shared->store.lock();
    stored = store->record_event(conversation, std::move(event), unix_now());
    if (!stored) co_return stored;
    // Under the same hold: the streams see the events in their order.
    shared->conversation_events.send({conversation, *stored});
  }
  co_await after_recorded(shared, conversation, *stored);
  co_return stored;
}

asio::awaitable<void> after_recorded(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                     messages::Event event) {
  co_await announce(shared, conversation, event);
  co_await publish_activity(shared, conversation, event);
  co_await publish_server_state(shared);
}

asio::awaitable<Result<void>> end_turn(std::shared_ptr<SessionShared> shared, ConversationId conversation) {
  {
    auto store = co_await shared->store.lock();
    if (auto* c = store->conversation(conversation)) c->finish_turn();
  }
  auto started = co_await start_next_turn(shared, conversation);
  co_await publish_server_state(shared);
  co_return started;
}

}  // namespace vemor::session
