#include "server/src/session/recording.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel/src/frame.h"
#include "platform/text.h"
#include "server/src/session/live_activity.h"
#include "server/src/session/notifications.h"
#include "server/src/session/server_state.h"
#include "server/src/session/turn.h"

namespace vemor::session {

namespace {

namespace m = messages;

// The texts of an event, each of which may be shortened.
struct TextsOf {
  std::vector<std::string*> out;
  void operator()(m::PromptAccepted& e) { out = {&e.text}; }
  void operator()(m::TextDelta& e) { out = {&e.text}; }
  void operator()(m::ToolStarted& e) { out = {&e.name, &e.detail}; }
  void operator()(m::ToolFinished& e) { out = {&e.output}; }
  void operator()(m::ApprovalRequest& e) { out = {&e.description}; }
  void operator()(m::TurnFinished& e) {
    out = {&e.summary};
    if (e.usage) out.push_back(&e.usage->model);
    if (e.changes) {
      out.push_back(&e.changes->before);
      out.push_back(&e.changes->after);
    }
  }
  void operator()(m::PromptDropped& e) { out = {&e.text}; }
  void operator()(m::SystemNote& e) { out = {&e.text}; }
  void operator()(m::AgentError& e) { out = {&e.description}; }
  void operator()(m::ConversationTopic& e) { out = {&e.topic}; }
  void operator()(m::ScheduledRun& e) { out = {&e.name, &e.command, &e.output}; }
  template <class Other>
  void operator()(Other&) {}
};

std::vector<std::string*> texts_of(m::AgentEvent& event) {
  TextsOf texts;
  std::visit(texts, event);
  return std::move(texts.out);
}

// The body's size with the largest sequence number a log may reach.
std::size_t body_size(const m::AgentEvent& event) {
  return m::encode_event_body(m::Event{std::numeric_limits<std::uint64_t>::max(), event}).size();
}

}  // namespace

std::size_t fit_event(m::AgentEvent& event) {
  constexpr std::string_view kEllipsis = "…";
  std::size_t left_out = 0;
  while (true) {
    std::size_t size = body_size(event);
    if (size <= frame::kMaxBody) return left_out;
    auto texts = texts_of(event);
    auto longest = std::max_element(texts.begin(), texts.end(),
                                    [](const std::string* a, const std::string* b) { return a->size() < b->size(); });
    if (longest == texts.end() || (*longest)->size() <= kEllipsis.size()) return left_out;
    std::string& text = **longest;
    std::size_t excess = size - frame::kMaxBody + kEllipsis.size();
    std::size_t keep = text.size() > excess ? text.size() - excess : 0;
    std::size_t kept = text::first_bytes(text, keep).size();
    left_out += text.size() - kept;
    text.resize(kept);
    text += kEllipsis;
  }
}

asio::awaitable<Result<m::Event>> record_event(std::shared_ptr<SessionShared> shared, m::ConversationId conversation,
                                               m::AgentEvent event) {
  if (std::size_t left_out = fit_event(event)) {
    logger().warn("session: the event is too large for the Conversation's log; {} B of its text were left out",
                  left_out);
  }
  m::Event stored;
  {
    auto store = co_await shared->store.lock();
    auto recorded = store->record_event(conversation, std::move(event), unix_now());
    if (!recorded) co_return fail(std::move(recorded.error()));
    stored = std::move(*recorded);
    // Sent before the store is let go, so streams get events in their order.
    shared->conversation_events.send(ConversationEvent{conversation, stored});
  }
  co_await after_recorded(shared, conversation, stored);
  co_return stored;
}

asio::awaitable<void> after_recorded(std::shared_ptr<SessionShared> shared, m::ConversationId conversation,
                                     m::Event event) {
  co_await announce(shared, conversation, event);
  co_await publish_activity(shared, conversation, event);
  co_await publish_server_state(shared);
}

asio::awaitable<Result<void>> end_turn(std::shared_ptr<SessionShared> shared, m::ConversationId conversation) {
  {
    auto store = co_await shared->store.lock();
    if (auto* c = store->conversation(conversation)) c->finish_turn();
  }
  // Gone: "Konverzace zmizela".
  auto started = co_await start_next_turn(shared, conversation);
  co_await publish_server_state(shared);
  co_return started;
}

}  // namespace vemor::session
