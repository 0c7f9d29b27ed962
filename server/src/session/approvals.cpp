#include "server/src/session/approvals.h"

#include "server/src/agent/protocol.h"
#include "server/src/session/recording.h"

namespace vemor::session {

namespace {

asio::awaitable<Result<void>> tell_host(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                        std::uint32_t approval_id, bool allow, bool remember) {
  auto host = co_await shared->agent_host.lock();
  auto route = shared->approval_routes.take(conversation, approval_id);
  // The host that asked has ended, or the request's turn has: the host may
  // wait for a request of its own under the same number.
  if (!route || route->start != host->generation()) {
    logger().info("approvals: {} no longer waits at the agent host; the answer is only recorded", approval_id);
    co_return Result<void>();
  }
  co_return host->send(agent::to_agent::Approval{route->host_id, allow, remember});
}

}  // namespace

asio::awaitable<std::uint32_t> shown_approval_id(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                 std::uint32_t host_id, std::uint64_t start) {
  std::uint64_t current = 0;
  {
    auto host = co_await shared->agent_host.lock();
    current = host->generation();
  }
  if (start == 0) start = current;
  std::set<std::uint32_t> shown;
  {
    auto store = co_await shared->store.lock();
    auto* c = store->conversation(conversation);
    // A request of a Conversation that does not exist is not recorded, and
    // its route would be kept until the host's next start: no route.
    if (!c) co_return host_id;
    for (const auto& event : c->events) {
      if (auto* request = std::get_if<messages::ApprovalRequest>(&event.kind)) shown.insert(request->approval_id);
    }
  }
  co_return shared->approval_routes.add(conversation, start, current, host_id, std::move(shown));
}

asio::awaitable<messages::AgentEvent> shown_event(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                                  messages::AgentEvent event, std::uint64_t start) {
  auto* request = std::get_if<messages::ApprovalRequest>(&event);
  if (!request) co_return event;
  std::uint32_t host_id = request->approval_id;
  std::uint32_t shown = co_await shown_approval_id(shared, conversation, host_id, start);
  std::get<messages::ApprovalRequest>(event).approval_id = shown;
  co_return event;
}

asio::awaitable<Result<void>> decide_approval(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                              std::uint32_t approval_id, bool allow, bool remember) {
  messages::AgentEvent resolved = messages::ApprovalResolved{approval_id, allow};
  auto recorded = co_await record_event(shared, conversation, std::move(resolved));
  if (!recorded) co_return fail(std::move(recorded.error()));
  auto told = co_await tell_host(shared, conversation, approval_id, allow, remember);
  co_return told;
}

asio::awaitable<Result<void>> decide_pending_approval(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, std::uint32_t approval_id,
                                                      bool allow, bool remember, bool from_notification) {
  bool pending = false;
  {
    auto store = co_await shared->store.lock();
    auto* c = store->conversation(conversation);
    // Taken as decided at once: an answer from another phone that comes
    // before this one is in the log must not be recorded and sent as well.
    pending = c && c->approvals.erase(approval_id) > 0;
  }
  if (!pending) {
    logger().info("approvals: decision on {} that is no longer pending, ignored", approval_id);
    co_return Result<void>();
  }
  if (from_notification) {
    logger().info("approvals: {} from a notification ({})", allow ? "allowed" : "denied", approval_id);
  }
  messages::AgentEvent resolved = messages::ApprovalResolved{approval_id, allow};
  auto recorded = co_await record_event(shared, conversation, std::move(resolved));
  if (!recorded) {
    // Not decided after all: the request stays open, as its log says.
    auto store = co_await shared->store.lock();
    auto* c = store->conversation(conversation);
    if (!c) {
      // Deleted meanwhile, and its request with it: an answer to a request
      // that no longer waits, which fails nothing of the answering phone's.
      logger().info("approvals: decision on {} that is no longer pending, ignored", approval_id);
      co_return Result<void>();
    }
    c->approvals.insert(approval_id);
    co_return fail(std::move(recorded.error()));
  }
  auto told = co_await tell_host(shared, conversation, approval_id, allow, remember);
  co_return told;
}

}  // namespace vemor::session
