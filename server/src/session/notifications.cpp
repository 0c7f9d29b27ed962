#include "server/src/session/notifications.h"

#include "platform/text.h"

namespace vemor::session {

asio::awaitable<void> announce(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                               messages::Event event) {
  service::NotifyKind kind;
  std::optional<service::ApprovalNote> note;
  if (auto* request = std::get_if<messages::ApprovalRequest>(&event.kind)) {
    kind = service::NotifyKind::Approval;
    note = service::ApprovalNote{text::hex(conversation), request->approval_id,
                                 service::short_action(request->description)};
  } else if (std::holds_alternative<messages::TurnFinished>(event.kind)) {
    kind = service::NotifyKind::Completed;
  } else {
    co_return;
  }
  auto name = service::kind_name(kind);

  std::vector<std::string> looking;
  {
    auto sessions = co_await shared->live_sessions.lock();
    for (const auto& s : *sessions) {
      if (s.foreground && s.foreground->load()) looking.push_back(s.fingerprint);
    }
  }
  std::vector<store::PushTarget> targets;
  {
    auto store = co_await shared->store.lock();
    targets = store->clients().push_targets(looking);
  }
  if (targets.empty() && !looking.empty()) {
    logger().info("notifications: {} is not sent, the user is looking", name);
    co_return;
  }
  {
    // An Android device following this Conversation on its lock screen sees
    // the turn there instead.
    auto activities = co_await shared->live_activities.lock();
    std::erase_if(targets, [&](const store::PushTarget& target) {
      if (target.platform != 2) return false;
      return std::any_of(activities->begin(), activities->end(), [&](const auto& entry) {
        const auto& e = entry.second;
        return e.platform == 2 && e.conversation == conversation && e.token == target.token;
      });
    });
  }
  if (targets.empty()) {
    logger().info("notifications: {} has nobody to go to — no device reported a token", name);
    co_return;
  }
  logger().info("notifications: sending {} to {} devices", name, targets.size());
  for (const auto& target : targets) service::notify(target.token, target.platform, kind, note);
}

}  // namespace vemor::session
