#include "server/src/session/live_activity.h"

#include <optional>

#include "platform/text.h"
#include "server/src/session/pairing_offer.h"

namespace vemor::session {

namespace {

using service::ActivityPhase;
using service::ActivityState;

// Tool starts come in bursts: one send per entry in this time at most.
constexpr auto kToolThrottle = std::chrono::seconds(5);

struct ActivityUpdate {
  std::function<void(ActivityState&)> change;
  bool important = true;
  bool end = false;
};

std::string tool_text(const messages::ToolStarted& tool) {
  if (tool.detail.empty()) return service::short_action(tool.name);
  return service::short_action(fmt::format("{}: {}", tool.name, tool.detail));
}

std::optional<ActivityUpdate> update_for(const messages::AgentEvent& event, const ActivityMoment& moment) {
  using namespace messages;
  if (std::holds_alternative<PromptAccepted>(event)) {
    auto now = moment.now_unix;
    return ActivityUpdate{[now](ActivityState& s) {
      s.action.clear();
      s.started_unix = now;
      s.approval_id = 0;
      s.files = s.added = s.removed = 0;
      s.phase = ActivityPhase::Working;
    }};
  }
  if (auto* tool = std::get_if<ToolStarted>(&event)) {
    auto action = tool_text(*tool);
    return ActivityUpdate{[action](ActivityState& s) {
                            s.action = action;
                            s.approval_id = 0;
                            s.phase = ActivityPhase::Working;
                          },
                          false};
  }
  if (auto* request = std::get_if<ApprovalRequest>(&event)) {
    auto action = service::short_action(request->description);
    auto id = request->approval_id;
    return ActivityUpdate{[action, id](ActivityState& s) {
      s.action = action;
      s.approval_id = id;
      s.phase = ActivityPhase::Approval;
    }};
  }
  if (std::holds_alternative<ApprovalResolved>(event)) {
    return ActivityUpdate{[](ActivityState& s) {
      s.approval_id = 0;
      s.phase = ActivityPhase::Working;
    }};
  }
  if (auto* finished = std::get_if<TurnFinished>(&event)) {
    auto changes = finished->changes.value_or(TurnChanges{});
    // Recorded before the turn is cleared: a waiting Prompt is what keeps
    // the activity going.
    return ActivityUpdate{[changes](ActivityState& s) {
                            s.action.clear();
                            s.approval_id = 0;
                            s.phase = ActivityPhase::Done;
                            s.files += changes.files;
                            s.added += changes.added;
                            s.removed += changes.removed;
                          },
                          true, !moment.prompts_waiting};
  }
  if (std::holds_alternative<Interrupted>(event) || std::holds_alternative<AgentError>(event)) {
    return ActivityUpdate{[](ActivityState& s) {
                            s.approval_id = 0;
                            s.phase = ActivityPhase::Failed;
                          },
                          true, true};
  }
  return std::nullopt;
}

}  // namespace

void apply_activity(LiveActivities& entries, const ConversationId& conversation, const messages::AgentEvent& event,
                    const ActivityMoment& moment, const ActivitySender& send) {
  auto hex = text::hex(conversation);
  auto title = service::first_words(moment.title);
  for (auto& [_, entry] : entries) {
    if (entry.conversation != conversation) continue;
    entry.state.conversation = hex;
    entry.state.title = title;
    if (entry.state.started_unix == 0) entry.state.started_unix = entry.registered_unix;
  }
  auto update = update_for(event, moment);
  if (!update) return;
  for (auto it = entries.begin(); it != entries.end();) {
    auto& entry = it->second;
    if (entry.conversation != conversation) {
      ++it;
      continue;
    }
    update->change(entry.state);
    // Fewer than 5 whole seconds since the last send: the change waits for
    // the next one that goes out.
    if (!update->important && entry.last_sent &&
        std::chrono::duration_cast<std::chrono::seconds>(moment.now - *entry.last_sent) < kToolThrottle) {
      ++it;
      continue;
    }
    entry.last_sent = moment.now;
    send(entry.token, entry.platform, entry.state, update->end);
    it = update->end ? entries.erase(it) : std::next(it);
  }
}

asio::awaitable<void> publish_activity(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                       messages::Event event) {
  {
    auto entries = co_await shared->live_activities.lock();
    bool followed = std::any_of(entries->begin(), entries->end(),
                                [&](const auto& e) { return e.second.conversation == conversation; });
    if (!followed) co_return;
  }
  ActivityMoment moment;
  {
    auto store = co_await shared->store.lock();
    if (const auto* c = store->conversation(conversation)) {
      moment.title = c->topic.empty() ? c->name : c->topic;
      moment.prompts_waiting = !c->queue.empty();
    }
  }
  moment.now_unix = unix_now();
  moment.now = std::chrono::steady_clock::now();
  auto entries = co_await shared->live_activities.lock();
  apply_activity(*entries, conversation, event.kind, moment,
                 [](const std::string& token, std::uint32_t platform, const service::ActivityState& state, bool end) {
                   service::update_activity(token, platform, state, end);
                 });
}

asio::awaitable<void> register_live_activity(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                             messages::LiveActivity request) {
  auto entries = co_await shared->live_activities.lock();
  if (request.token.empty()) {
    entries->erase(fingerprint);
    co_return;
  }
  logger().info("live activity: {} follows a turn", request.platform == 2 ? "Android" : "iOS");
  bool working = false;
  {
    // The one place `store` is taken inside `live_activities`.
    auto store = co_await shared->store.lock();
    // The message may be handled only after its device was revoked, and
    // with that its entry removed: a revoked phone is sent no more updates.
    if (!store->clients().contains(fingerprint)) co_return;
    const auto* c = store->conversation(request.conversation);
    working = c && c->running;
  }
  LiveActivityEntry entry;
  entry.key = fingerprint;
  entry.token = std::move(request.token);
  entry.platform = request.platform;
  entry.conversation = request.conversation;
  entry.registered_unix = unix_now();
  entry.state.phase = working ? service::ActivityPhase::Working : service::ActivityPhase::Done;
  entries->insert_or_assign(std::move(fingerprint), std::move(entry));
}

}  // namespace vemor::session
