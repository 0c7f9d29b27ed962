#include "server/src/session/agent_pump.h"

#include "platform/text.h"
#include "server/src/session/agent_handler.h"
#include "server/src/session/approvals.h"
#include "server/src/session/recording.h"

namespace vemor::session {

std::vector<PendingText> TextMerger::add(const messages::ConversationId& conversation, std::string text,
                                         rt::Clock::time_point now) {
  std::vector<PendingText> due;
  if (buffer_ && buffer_->conversation == conversation) {
    buffer_->text += text;
    if (buffer_->text.size() >= kFlushBytes) due.push_back(*take());
    return due;
  }
  if (auto other = take()) due.push_back(std::move(*other));
  buffer_ = PendingText{conversation, std::move(text)};
  deadline_ = now + kWindow;
  return due;
}

std::optional<PendingText> TextMerger::take() { return std::exchange(buffer_, std::nullopt); }

std::optional<rt::Clock::time_point> TextMerger::deadline() const {
  if (!buffer_) return std::nullopt;
  return deadline_;
}

asio::awaitable<void> flush_agent_text(std::shared_ptr<SessionShared> shared, PendingText pending) {
  std::string_view rest = pending.text;
  while (!rest.empty()) {
    // Text too large for one event goes on in the next, cut between
    // characters.
    auto piece = text::first_bytes(rest, kMaxEventText);
    if (piece.empty()) piece = rest.substr(0, kMaxEventText);
    rest.remove_prefix(piece.size());
    messages::AgentEvent event = messages::TextDelta{std::string(piece)};
    auto recorded = co_await record_event(shared, pending.conversation, std::move(event));
    if (!recorded) {
      logger().warn("agent: text se nepodařilo zapsat: {}", recorded.error().joined());
      co_return;
    }
  }
}

namespace {

asio::awaitable<void> handle_and_log(std::shared_ptr<SessionShared> shared, agent::FromAgent message) {
  auto handled = co_await handle_agent_event(shared, std::move(message));
  if (!handled) logger().warn("agent: the message cannot be processed: {}", handled.error().joined());
}

// The most events of the host recorded as one group.
constexpr std::size_t kPumpGroup = 256;

using PlainEvent = std::pair<messages::ConversationId, messages::AgentEvent>;

// The host's start that sent an approval request; 0 for any other message.
std::uint64_t request_start(const agent::FromAgent& message) {
  const auto* request = std::get_if<agent::from_agent::ApprovalRequest>(&message);
  return request ? request->start : 0;
}

// Events that came in together are recorded together (one flush), then each
// is announced and published as a single one would be.
asio::awaitable<void> record_group(std::shared_ptr<SessionShared> shared, std::vector<PlainEvent> group) {
  std::vector<messages::ConversationId> ids;
  ids.reserve(group.size());
  for (const auto& event : group) ids.push_back(event.first);
  auto recorded = co_await record_events(shared, std::move(group));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (!recorded[i]) {
      logger().warn("agent: the message cannot be processed: {}", recorded[i].error().joined());
      continue;
    }
    co_await after_recorded(shared, ids[i], *recorded[i]);
  }
}

}  // namespace

asio::awaitable<void> flush_merged_text(std::shared_ptr<SessionShared> shared) {
  auto merger = co_await shared->agent_text.lock();
  if (auto pending = merger->take()) co_await flush_agent_text(shared, std::move(*pending));
}

asio::awaitable<void> agent_event_pump(std::shared_ptr<SessionShared> shared, agent::FromAgentReceiver messages,
                                       PumpClock clock) {
  // A message taken while a group was gathered, handled next.
  std::optional<agent::FromAgent> carried;
  while (true) {
    // A waiting message is taken first, even when the buffer is already due.
    std::optional<agent::FromAgent> message = std::exchange(carried, std::nullopt);
    if (!message) message = messages.try_recv();
    if (!message) {
      std::optional<rt::Clock::time_point> deadline;
      {
        auto merger = co_await shared->agent_text.lock();
        deadline = merger->deadline();
      }
      if (!deadline) {
        message = co_await messages.recv();
        if (!message) co_return;
      } else {
        // An end of its turn may write the buffer while its window runs:
        // then nothing is left to write when it passes.
        auto now = clock();
        if (now < *deadline) {
          auto waited = co_await rt::timeout(*deadline - now, messages.recv());
          if (waited) {
            message = std::move(*waited);
            if (!message) {
              co_await flush_merged_text(shared);
              co_return;
            }
          }
        }
        if (!message) {
          co_await flush_merged_text(shared);
          continue;
        }
      }
    }

    if (auto* text = std::get_if<agent::from_agent::Text>(&*message)) {
      if (auto id = optional_conversation_id(text->conversation)) {
        auto merger = co_await shared->agent_text.lock();
        std::vector<PendingText> due = merger->add(*id, std::move(text->text), clock());
        for (auto& pending : due) co_await flush_agent_text(shared, std::move(pending));
        continue;
      }
    }
    co_await flush_merged_text(shared);
    // What the host wrote while the last group was flushed is in the queue
    // now: the events among it that only need recording go in one group.
    if (auto first = plain_event(*message)) {
      std::vector<PlainEvent> group;
      std::vector<std::uint64_t> starts;
      group.push_back(std::move(*first));
      starts.push_back(request_start(*message));
      while (group.size() < kPumpGroup) {
        auto next = messages.try_recv();
        if (!next) break;
        auto event = plain_event(*next);
        if (!event) {
          carried = std::move(next);
          break;
        }
        group.push_back(std::move(*event));
        starts.push_back(request_start(*next));
      }
      // In their order: a request's id may depend on the one before it.
      for (std::size_t i = 0; i < group.size(); ++i) {
        auto& event = group[i];
        if (!std::holds_alternative<messages::ApprovalRequest>(event.second)) continue;
        messages::AgentEvent shown = co_await shown_event(shared, event.first, std::move(event.second), starts[i]);
        event.second = std::move(shown);
      }
      co_await record_group(shared, std::move(group));
      continue;
    }
    agent::FromAgent current = std::move(*message);
    co_await handle_and_log(shared, std::move(current));
  }
}

}  // namespace vemor::session
