#include "kernel/src/conversation.h"

#include <algorithm>

#include "kernel/src/topic.h"
#include "platform/text.h"

namespace vemor::conversation {

namespace {

// The first line of a Prompt, trimmed and cut to kNameLength characters.
std::string name_from_prompt(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.size() != text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return cut_chars(text::trim(line), kNameLength);
}

}  // namespace

void Conversation::apply(const AgentEvent& event) {
  if (auto* p = std::get_if<messages::PromptAccepted>(&event)) {
    if (name.empty()) name = name_from_prompt(p->text);
  } else if (auto* r = std::get_if<messages::ApprovalRequest>(&event)) {
    approvals.insert(r->approval_id);
  } else if (auto* d = std::get_if<messages::ApprovalResolved>(&event)) {
    approvals.erase(d->approval_id);
  } else if (auto* t = std::get_if<messages::ConversationTopic>(&event)) {
    topic = cut_topic(t->topic);
    if (name.empty()) name = topic;
  } else if (std::holds_alternative<messages::ContextReset>(event)) {
    ++context;
  }
  if (auto* started = std::get_if<messages::ToolStarted>(&event)) {
    tool = started->name;
  } else if (std::holds_alternative<messages::ToolFinished>(event) ||
             std::holds_alternative<messages::TurnFinished>(event) ||
             std::holds_alternative<messages::Interrupted>(event) || std::holds_alternative<messages::AgentError>(event)) {
    tool.reset();
  }
}

Event Conversation::push_event(AgentEvent event, std::uint64_t now) {
  apply(event);
  updated = now;
  events.push_back(Event{events.size() + 1, std::move(event)});
  return events.back();
}

std::vector<Event> Conversation::queue_prompt(QueuedPrompt prompt, std::uint64_t now) {
  std::vector<Event> recorded;
  if (queue.size() >= kMaxQueued) {
    auto dropped = std::move(queue.front());
    queue.pop_front();
    recorded.push_back(push_event(messages::PromptDropped{std::move(dropped.text)}, now));
  }
  queue.push_back(std::move(prompt));
  return recorded;
}

std::optional<std::pair<Event, RunningTurn>> Conversation::start_next_prompt(std::uint64_t now) {
  if (running || queue.empty()) return std::nullopt;
  auto prompt = std::move(queue.front());
  queue.pop_front();
  auto event = push_event(
      messages::PromptAccepted{prompt.text, prompt.request_id, static_cast<std::uint32_t>(prompt.attachments.size())},
      now);
  running = prompt;
  running_since = now;
  return std::pair{std::move(event), std::move(prompt)};
}

bool Conversation::cancel_queued(std::uint32_t request_id) {
  return std::erase_if(queue, [&](const auto& p) { return !p.from_server && p.request_id == request_id; }) > 0;
}

void Conversation::finish_turn() {
  running.reset();
  running_since.reset();
}

std::vector<std::uint32_t> Conversation::pending_approvals() const {
  return std::vector<std::uint32_t>(approvals.begin(), approvals.end());
}

messages::ConversationSummary Conversation::summary() const {
  return messages::ConversationSummary{id, name, events.size(), updated, topic, running_since.value_or(0)};
}

std::expected<Conversation, std::uint64_t> Conversation::from_events(ConversationId id, std::vector<Event> events,
                                                                     std::uint64_t time) {
  Conversation c(id, time);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].seq != i + 1) return std::unexpected(i + 1);
    c.apply(events[i].kind);
  }
  c.events = std::move(events);
  return c;
}

std::size_t Conversation::turn_start_before(std::size_t n) const {
  for (std::size_t i = std::min(n, events.size()); i > 0; --i) {
    if (std::holds_alternative<messages::PromptAccepted>(events[i - 1].kind)) return i - 1;
  }
  return 0;
}

std::span<const Event> Conversation::events_from(std::size_t position) const {
  if (position >= events.size()) return {};
  return std::span<const Event>(events).subspan(position);
}

std::span<const Event> Conversation::events_before(std::size_t position, std::uint64_t before_seq) const {
  std::size_t c = before_seq == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(events.size(), before_seq - 1));
  std::size_t start = std::min(position, c);
  return std::span<const Event>(events).subspan(start, c - start);
}

Conversation::Checkpoint Conversation::checkpoint() const {
  return Checkpoint{events.size(), static_cast<const ConversationState&>(*this)};
}

void Conversation::roll_back(Checkpoint cp) {
  if (cp.events < events.size()) events.erase(events.begin() + static_cast<std::ptrdiff_t>(cp.events), events.end());
  static_cast<ConversationState&>(*this) = std::move(cp.state);
}

}  // namespace vemor::conversation
