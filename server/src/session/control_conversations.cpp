#include "server/src/session/control_conversations.h"

#include "kernel/src/messages/fit.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/approvals.h"
#include "server/src/session/live_activity.h"
#include "server/src/session/server_state.h"
#include "server/src/state/usage.h"

namespace vemor::session {

namespace {

constexpr std::uint32_t kNotDeletedCode = 12;
constexpr std::string_view kNoService = "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat";

template <class T, class... Kinds>
constexpr bool is_any_of = (std::is_same_v<T, Kinds> || ...);


asio::awaitable<void> delete_conversation(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                                          ConversationId conversation, bool hears_broadcasts) {
  Result<void> removed;
  {
    auto store = co_await shared->store.lock();
    store::Store* held = &*store;
    auto remove = [held, &conversation] { return held->remove_conversation(conversation); };
    removed = co_await rt::blocking(std::move(remove));
  }
  if (!removed) {
    send_control(outgoing, messages::Error{kNotDeletedCode, removed.error().joined()});
    co_return;
  }
  logger().info("conversation {} deleted", text::hex(conversation));
  {
    // The mark that tasks were made from its Prompt waits for the end of a
    // turn that will not come now.
    auto plans = co_await shared->turn_plans.lock();
    plans->erase(conversation);
  }
  {
    // Nor will a person's Prompt end its run of automatic turns.
    auto runs = co_await shared->watchdog_runs.lock();
    runs->erase(conversation);
  }
  {
    // Nor will a turn end move its last batch to review or take its queue.
    auto batch = co_await shared->turn_tasks.lock();
    batch->erase(conversation);
  }
  {
    auto queue = co_await shared->task_queue.lock();
    queue->erase(conversation);
  }
  // Nor will a turn end or the next turn's hand-over take out the snapshot
  // of a turn that was interrupted or failed.
  (void)shared->turn_snapshots->take(conversation);
  auto frame = messages::encode_control(messages::ControlMessage(messages::ConversationDeleted{conversation}));
  // Every phone hears of it, the asking one on the stream it asked on even
  // when that stream takes no broadcasts (it said no Hello).
  if (shared->server_messages.send(frame) == 0 || !hears_broadcasts) queue_frame(outgoing, std::move(frame));
  // Its open approvals went with it: the phones still count them and point
  // at it until they hear otherwise, and no later event of it will tell them.
  co_await publish_server_state(shared);
}

asio::awaitable<void> usage(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                            messages::UsageRequest request) {
  AgentLimits limits;
  {
    auto stored = co_await shared->agent_limits.lock();
    limits = *stored;
  }
  messages::UsageSummary summary;
  {
    auto store = co_await shared->store.lock();
    summary = store::build_usage_summary(store->conversations(), limits.five_hour, limits.seven_day, unix_now(),
                                         request.utc_offset_min);
  }
  queue_frame(outgoing, usage_state_frame(std::move(summary)));
}

asio::awaitable<void> push_token(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                 OutgoingSender outgoing, messages::PushToken request) {
  Result<void> saved;
  {
    auto store = co_await shared->store.lock();
    store::Store* held = &*store;
    auto save = [held, &fingerprint, &request] { return held->set_push_token(fingerprint, request.token, request.platform); };
    saved = co_await rt::blocking(std::move(save));
  }
  if (!saved) logger().warn("notifications: the token could not be saved — {}", saved.error().joined());
  bool supported = service::is_configured();
  send_control(outgoing, messages::PushState{supported, supported ? std::string() : std::string(kNoService)});
}

asio::awaitable<void> client_state(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                   messages::ClientState request) {
  auto sessions = co_await shared->live_sessions.lock();
  auto it = std::find_if(sessions->begin(), sessions->end(),
                         [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
  if (it != sessions->end() && it->foreground) it->foreground->store(request.foreground);
}

}  // namespace

bool is_conversation_request(const messages::ControlMessage& message) {
  using namespace messages;
  return std::holds_alternative<ConversationDelete>(message) || std::holds_alternative<UsageRequest>(message) ||
         std::holds_alternative<ApprovalDecide>(message) || std::holds_alternative<LiveActivity>(message) ||
         std::holds_alternative<PushToken>(message) || std::holds_alternative<ClientState>(message);
}

asio::awaitable<Result<void>> handle_conversation_request(std::shared_ptr<SessionShared> shared,
                                                          std::string fingerprint, OutgoingSender outgoing,
                                                          messages::ControlMessage message, bool hears_broadcasts) {
  using namespace messages;
  Result<void> handled;
  if (auto* request = std::get_if<ConversationDelete>(&message)) {
    co_await delete_conversation(shared, outgoing, request->conversation, hears_broadcasts);
  } else if (auto* request = std::get_if<UsageRequest>(&message)) {
    co_await usage(shared, outgoing, *request);
  } else if (auto* request = std::get_if<ApprovalDecide>(&message)) {
    handled = co_await decide_pending_approval(shared, request->conversation, request->approval_id, request->allow,
                                               false, true);
  } else if (auto* request = std::get_if<LiveActivity>(&message)) {
    co_await register_live_activity(shared, fingerprint, std::move(*request));
  } else if (auto* request = std::get_if<PushToken>(&message)) {
    co_await push_token(shared, fingerprint, outgoing, std::move(*request));
  } else if (auto* request = std::get_if<ClientState>(&message)) {
    co_await client_state(shared, fingerprint, *request);
  }
  co_return handled;
}

Bytes usage_state_frame(messages::UsageSummary summary) {
  auto models = std::move(summary.models);
  messages::UsageState state{std::move(summary)};
  auto with_models = [&](std::size_t n) {
    state.summary.models.assign(models.begin(), models.begin() + static_cast<std::ptrdiff_t>(n));
    return messages::encode_control(messages::ControlMessage(state));
  };
  auto fitted = messages::fit_frame(models.size(), with_models);
  if (fitted.kept < models.size()) {
    logger().warn("usage: {} of {} models fit the summary's frame", fitted.kept, models.size());
  }
  return std::move(fitted.frame);
}

bool is_server_only(const messages::ControlMessage& message) {
  using namespace messages;
  return std::visit(
      []<class T>(const T&) {
        return is_any_of<T, Welcome, Reject, ServerState, ConnectionInfo, messages::Error, Shutdown, GitLog,
                         GitBranches, GitCommit, GitDiff, GitOperationResult, TasksPage, AgentLogin, AgentInfo,
                         TerminalOutput, TerminalExit, CommandOutput, CommandDone, CommandCompletions,
                         ConversationDeleted, UsageState, SchedulesState, TaskComments, TasksChanged, TaskHistory,
                         SkillsState, PushState>;
      },
      message);
}

}  // namespace vemor::session
