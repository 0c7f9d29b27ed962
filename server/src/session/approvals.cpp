#include "server/src/session/approvals.h"

#include "server/src/agent/protocol.h"
#include "server/src/session/recording.h"

namespace vemor::session {

asio::awaitable<Result<void>> decide_approval(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                              std::uint32_t approval_id, bool allow, bool remember) {
  messages::AgentEvent resolved = messages::ApprovalResolved{approval_id, allow};
  auto recorded = co_await record_event(shared, conversation, std::move(resolved));
  if (!recorded) co_return fail(std::move(recorded.error()));
  auto host = co_await shared->agent_host.lock();
  co_return host->send(agent::to_agent::Approval{approval_id, allow, remember});
}

asio::awaitable<Result<void>> decide_pending_approval(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, std::uint32_t approval_id,
                                                      bool allow, bool remember, bool from_notification) {
  bool pending = false;
  {
    auto store = co_await shared->store.lock();
    const auto* c = store->conversation(conversation);
    pending = c && c->approvals.contains(approval_id);
  }
  if (!pending) {
    logger().info("approvals: decision on {} that is no longer pending, ignored", approval_id);
    co_return Result<void>();
  }
  if (from_notification) {
    logger().info("approvals: {} from a notification ({})", allow ? "allowed" : "denied", approval_id);
  }
  auto decided = co_await decide_approval(shared, conversation, approval_id, allow, remember);
  co_return decided;
}

}  // namespace vemor::session
