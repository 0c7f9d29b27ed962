#include "server/src/session/recording.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <asio/strand.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/fit.h"
#include "platform/rt/task.h"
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

// The body of the largest frame that carries the event: an OlderPage that
// holds it alone, beside the Conversation's id, with the largest sequence
// number a log may reach. The log and a live Event take less; an event
// only the log takes could never be paged back to, and the Client would see
// its Conversation begin after it.
std::size_t body_size(const m::AgentEvent& event) {
  std::vector<m::Event> alone;
  alone.push_back(m::Event{std::numeric_limits<std::uint64_t>::max(), event});
  auto page = m::encode_conversation(m::OlderPage{m::ConversationId{}, std::move(alone)});
  return m::body_size_or_max(page);
}

}  // namespace

std::size_t fit_event(m::AgentEvent& event) {
  return m::shorten_longest(texts_of(event), frame::kMaxBody, [&] { return body_size(event); });
}

namespace {

// One Conversation's share of a group: its events in their order, where
// each one stands in the group, and what the store made of them.
struct GroupPart {
  m::ConversationId conversation{};
  std::vector<m::AgentEvent> events;
  std::vector<std::size_t> places;
  Result<std::vector<m::Event>> stored;
};

// Numbers, appends and flushes the group, one append and one flush for each
// Conversation in it, then sends the stored events to the streams before
// the store is let go, and tells each waiting caller its event.
asio::awaitable<void> write_group(std::shared_ptr<SessionShared> shared, std::vector<WaitingEvent> group) {
  std::vector<GroupPart> parts;
  for (std::size_t i = 0; i < group.size(); ++i) {
    auto part = std::find_if(parts.begin(), parts.end(),
                             [&](const GroupPart& p) { return p.conversation == group[i].conversation; });
    if (part == parts.end()) {
      parts.emplace_back();
      part = std::prev(parts.end());
      part->conversation = group[i].conversation;
    }
    part->events.push_back(std::move(group[i].event));
    part->places.push_back(i);
  }
  {
    auto store = co_await shared->store.lock();
    store::Store* held = &*store;
    auto now = unix_now();
    // Flushed on the blocking pool with the store held: the runtime thread
    // goes on serving every connection and taking the agent's lines, which
    // go together in the next group.
    auto write = [held, &parts, now] {
      for (auto& part : parts) part.stored = held->record_events(part.conversation, std::move(part.events), now);
    };
    co_await rt::blocking(std::move(write));
    for (const auto& part : parts) {
      if (!part.stored) continue;
      for (const auto& event : *part.stored) shared->conversation_events.send(ConversationEvent{part.conversation, event});
    }
  }
  for (auto& part : parts) {
    for (std::size_t k = 0; k < part.places.size(); ++k) {
      auto& waiting = group[part.places[k]];
      if (part.stored) {
        waiting.done.send((*part.stored)[k]);
      } else {
        waiting.done.send(fail(part.stored.error()));
      }
    }
  }
}

// Writes groups until nothing waits; only one of these runs at a time.
asio::awaitable<void> write_waiting(std::shared_ptr<SessionShared> shared) {
  while (true) {
    std::vector<WaitingEvent> group;
    {
      std::lock_guard lock(shared->recording.lock);
      group.swap(shared->recording.waiting);
      if (group.empty()) shared->recording.writing = false;
    }
    if (group.empty()) co_return;
    co_await write_group(shared, std::move(group));
  }
}

}  // namespace

asio::awaitable<std::vector<Result<m::Event>>> record_events(
    std::shared_ptr<SessionShared> shared, std::vector<std::pair<m::ConversationId, m::AgentEvent>> events) {
  std::vector<Result<m::Event>> out(events.size());
  std::vector<std::pair<std::size_t, rt::Oneshot<Result<m::Event>>::Receiver>> pending;
  std::vector<WaitingEvent> ready;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& [conversation, event] = events[i];
    if (std::size_t left_out = fit_event(event)) {
      logger().warn("session: the event is too large for the Conversation's log; {} B of its text were left out",
                    left_out);
    }
    // An event that cannot be made to fit is refused alone, not with its group.
    if (std::size_t size = body_size(event); size > frame::kMaxBody) {
      out[i] = failf("the event is too large for the log ({} B, the limit is {} B)", size, frame::kMaxBody);
      continue;
    }
    auto [done, result] = rt::Oneshot<Result<m::Event>>::make();
    ready.push_back(WaitingEvent{conversation, std::move(event), std::move(done)});
    pending.emplace_back(i, std::move(result));
  }
  bool start = false;
  {
    std::lock_guard lock(shared->recording.lock);
    for (auto& waiting : ready) shared->recording.waiting.push_back(std::move(waiting));
    start = !ready.empty() && !std::exchange(shared->recording.writing, true);
  }
  // A quiet Conversation's event is written at once; those that come while a
  // group is written wait for it and go together in the next.
  if (start) {
    // Not on the caller's strand (the agent host's): the host's reader
    // goes on taking lines while a group is flushed, and they go together
    // in the next.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) executor = strand->get_inner_executor();
    (void)rt::spawn(executor, write_waiting(shared), "recording");
  }
  for (std::size_t k = 0; k < pending.size(); ++k) {
    auto got = co_await pending[k].second.recv();
    auto& slot = out[pending[k].first];
    if (got) {
      slot = std::move(*got);
    } else {
      slot = fail("the event was not recorded: the Server is ending");
    }
  }
  co_return out;
}

asio::awaitable<Result<m::Event>> record_event(std::shared_ptr<SessionShared> shared, m::ConversationId conversation,
                                               m::AgentEvent event) {
  std::vector<std::pair<m::ConversationId, m::AgentEvent>> one;
  one.emplace_back(conversation, std::move(event));
  auto recorded = co_await record_events(shared, std::move(one));
  if (!recorded.front()) co_return fail(std::move(recorded.front().error()));
  m::Event stored = std::move(*recorded.front());
  co_await after_recorded(shared, conversation, stored);
  co_return stored;
}

asio::awaitable<void> after_recorded(std::shared_ptr<SessionShared> shared, m::ConversationId conversation,
                                     m::Event event) {
  co_await announce(shared, conversation, event);
  co_await publish_activity(shared, conversation, event);
  co_await publish_server_state(shared);
}

asio::awaitable<std::vector<messages::ConversationId>> conversation_ids(std::shared_ptr<SessionShared> shared,
                                                                        bool running) {
  std::vector<messages::ConversationId> ids;
  auto store = co_await shared->store.lock();
  for (const auto& [id, conversation] : store->conversations()) {
    if (!running || conversation.running) ids.push_back(id);
  }
  co_return ids;
}

asio::awaitable<Result<messages::ConversationId>> current_conversation(store::Store* store) {
  // Only the first one touches the disk.
  if (!store->conversations().empty()) co_return store->current_conversation(unix_now());
  auto make = [store] { return store->current_conversation(unix_now()); };
  auto made = co_await rt::blocking(std::move(make));
  co_return made;
}

bool ends_running_turn(const conversation::Conversation* conversation, std::uint64_t seq) {
  if (!conversation || !conversation->running) return true;
  auto start = conversation->turn_start_before(conversation->events.size());
  if (start >= conversation->events.size()) return true;
  const auto& accepted = conversation->events[start];
  return !std::holds_alternative<m::PromptAccepted>(accepted.kind) || accepted.seq <= seq;
}

asio::awaitable<Result<void>> end_turn(std::shared_ptr<SessionShared> shared, m::ConversationId conversation,
                                       std::uint64_t ended_by, bool* ended) {
  {
    auto store = co_await shared->store.lock();
    auto* c = store->conversation(conversation);
    const bool ours = ends_running_turn(c, ended_by);
    if (ended) *ended = ours;
    if (ours) {
      if (c && c->running && !c->running->tasks.empty()) {
        // The next end of a turn moves them to review: this one's, or, when
        // it was cut short, a later one's. Taken before the Prompt waiting
        // behind starts, whose tasks are its own.
        auto batch = co_await shared->turn_tasks.lock();
        auto& ended_tasks = (*batch)[conversation];
        for (auto& task : c->running->tasks) ended_tasks.push_back(task);
      }
      if (c) c->finish_turn();
      // Under the same hold: the next turn's hand-over starts after this.
      shared->hand_overs.withdraw(conversation);
      // Its requests left unanswered wait no more: an answer to one of them
      // must not decide what the host asks next under the same number.
      shared->approval_routes.forget(conversation);
    }
  }
  // Gone: "Konverzace zmizela".
  auto started = co_await start_next_turn(shared, conversation);
  co_await publish_server_state(shared);
  co_return started;
}

asio::awaitable<Result<void>> end_cut_short_turn(std::shared_ptr<SessionShared> shared,
                                                 m::ConversationId conversation, std::uint64_t ended_by) {
  // Before the next waiting Prompt starts: its turn's plan is its own. A
  // turn that began after this end (another end came first) keeps its plan.
  {
    auto store = co_await shared->store.lock();
    if (ends_running_turn(store->conversation(conversation), ended_by)) {
      auto plans = co_await shared->turn_plans.lock();
      plans->erase(conversation);
    }
  }
  auto ended = co_await end_turn(std::move(shared), conversation, ended_by);
  co_return ended;
}

}  // namespace vemor::session
