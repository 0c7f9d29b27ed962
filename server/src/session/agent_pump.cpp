#include "server/src/session/agent_pump.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <asio/this_coro.hpp>

#include "platform/rt/notify.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/agent/host.h"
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

asio::awaitable<void> handle_and_log(std::shared_ptr<SessionShared> shared, agent::HostMessage message) {
  auto handled = co_await handle_agent_event(shared, std::move(message.message), message.start);
  if (!handled) logger().warn("agent: the message cannot be processed: {}", handled.error().joined());
}

// The most events of the host recorded as one group.
constexpr std::size_t kPumpGroup = 256;

using PlainEvent = std::pair<messages::ConversationId, messages::AgentEvent>;

// Whether `hold` counts the host's start `start` as replaced.
bool replaced_start(const StartHold& hold, std::uint64_t start) { return start != 0 && start < *hold; }

// The host's start that sent an approval request; 0 for any other message.
std::uint64_t request_start(const agent::FromAgent& message) {
  const auto* request = std::get_if<agent::from_agent::ApprovalRequest>(&message);
  return request ? request->start : 0;
}

// The Conversations whose turn end is handled in a task of its own: the
// snapshot of the working tree it waits for may take minutes (a huge tree,
// git waiting on a remote for what a partial clone left out), and the other
// Conversations' messages go on meanwhile. What the host sends for such a
// Conversation waits in its lane, and its task handles that next, in order.
class Lanes {
 public:
  // As many messages as the host's queue holds.
  static constexpr std::size_t kLaneRoom = agent::kEventQueue;

  // Opens the Conversation's lane: its task has its turn end to handle.
  void open(const messages::ConversationId& id) {
    std::lock_guard guard(lock_);
    waiting_.try_emplace(id);
  }
  // Queues the message in the Conversation's lane; false (the message left
  // as it was) when it has none.
  bool join(const messages::ConversationId& id, agent::HostMessage& message) {
    std::lock_guard guard(lock_);
    auto lane = waiting_.find(id);
    if (lane == waiting_.end()) return false;
    lane->second.push_back(std::move(message));
    return true;
  }
  // The lane's next message; with none the lane is closed, and what comes for
  // the Conversation from now on is the pump's again.
  std::optional<agent::HostMessage> next(const messages::ConversationId& id) {
    {
      std::lock_guard guard(lock_);
      auto lane = waiting_.find(id);
      if (lane == waiting_.end()) return std::nullopt;
      if (!lane->second.empty()) {
        auto message = std::move(lane->second.front());
        lane->second.pop_front();
        return message;
      }
      waiting_.erase(lane);
    }
    closed_.notify();
    return std::nullopt;
  }
  // The text of the host's start `start` that waits at the front of the
  // lane, taken out.
  std::string next_text(const messages::ConversationId& id, std::uint64_t start) {
    std::string text;
    std::lock_guard guard(lock_);
    auto lane = waiting_.find(id);
    if (lane == waiting_.end()) return text;
    auto& queue = lane->second;
    while (!queue.empty() && queue.front().start == start) {
      auto* piece = std::get_if<agent::from_agent::Text>(&queue.front().message);
      if (!piece) break;
      text += piece->text;
      queue.pop_front();
    }
    return text;
  }
  // Whether the lanes hold as many messages as the host's queue does: the
  // pump then takes no more until they are handled, so that the host waits
  // for room as it does while the pump is busy.
  bool full() {
    std::lock_guard guard(lock_);
    std::size_t held = 0;
    for (const auto& [id, queue] : waiting_) held += queue.size();
    return held >= kLaneRoom;
  }
  // Waits until every lane is closed.
  asio::awaitable<void> drained() {
    while (true) {
      {
        std::lock_guard guard(lock_);
        if (waiting_.empty()) co_return;
      }
      co_await closed_.wait();
    }
  }

 private:
  std::mutex lock_;
  std::map<messages::ConversationId, std::deque<agent::HostMessage>> waiting_;
  rt::Notify closed_;
};

// The Conversation a message is for, when it names one.
std::optional<messages::ConversationId> conversation_of_message(const agent::FromAgent& message) {
  const std::string* named = conversation_of(message);
  if (!named) return std::nullopt;
  return optional_conversation_id(*named);
}

// A Conversation's turn end, then what came for it meanwhile, until its
// lane is empty. Consecutive text is recorded together, as the pump merges
// it. What a host replaced meanwhile said is dropped: the Server ended its
// turns.
asio::awaitable<void> run_lane(std::shared_ptr<SessionShared> shared, std::shared_ptr<Lanes> lanes,
                               messages::ConversationId id, agent::HostMessage turn_end) {
  co_await handle_and_log(shared, std::move(turn_end));
  while (auto message = lanes->next(id)) {
    auto hold = co_await hold_host_start(shared, message->start);
    if (!hold) continue;
    if (auto* text = std::get_if<agent::from_agent::Text>(&message->message)) {
      PendingText pending{id, std::move(text->text)};
      pending.text += lanes->next_text(id, message->start);
      co_await flush_agent_text(shared, std::move(pending));
      continue;
    }
    // An end of a turn takes its own hold once its snapshot is in, as the
    // lane's first one does: this one, kept over the snapshot, would hold a
    // switch of the Agent off, and the switch waiting would hold that one
    // off, for good.
    if (std::holds_alternative<agent::from_agent::TurnEnd>(message->message)) hold.reset();
    co_await handle_and_log(shared, std::move(*message));
  }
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

asio::awaitable<std::optional<StartHold>> hold_host_start(std::shared_ptr<SessionShared> shared,
                                                          std::uint64_t start) {
  auto hold = co_await shared->replaced_starts.read();
  if (replaced_start(hold, start)) co_return std::nullopt;
  co_return std::optional<StartHold>(std::move(hold));
}

asio::awaitable<StartsReplacing> hold_host_messages(std::shared_ptr<SessionShared> shared) {
  co_return co_await shared->replaced_starts.write();
}

void retire_host_starts(StartsReplacing& replacing, std::uint64_t current) {
  *replacing = std::max(*replacing, current);
}

asio::awaitable<void> flush_merged_text(std::shared_ptr<SessionShared> shared) {
  auto merger = co_await shared->agent_text.lock();
  if (auto pending = merger->take()) co_await flush_agent_text(shared, std::move(*pending));
}

asio::awaitable<void> agent_event_pump(std::shared_ptr<SessionShared> shared, agent::FromAgentReceiver messages,
                                       PumpClock clock) {
  auto lanes = std::make_shared<Lanes>();
  auto executor = co_await asio::this_coro::executor;
  // A message taken while a group was gathered, handled next.
  std::optional<agent::HostMessage> carried;
  while (true) {
    if (lanes->full()) {
      co_await flush_merged_text(shared);
      co_await lanes->drained();
    }
    // A waiting message is taken first, even when the buffer is already due.
    std::optional<agent::HostMessage> message = std::exchange(carried, std::nullopt);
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

    // The host that is gone ended those turns before it went: their ends
    // come first, then its errors in the Conversations still running.
    // (Waited for before the hold: a lane takes one for each message.)
    if (std::holds_alternative<agent::from_agent::Unavailable>(message->message)) co_await lanes->drained();
    // Held until the message is recorded, handed to its lane or merged.
    auto hold = co_await hold_host_start(shared, message->start);
    if (!hold) continue;

    auto conversation = conversation_of_message(message->message);
    if (conversation && lanes->join(*conversation, *message)) continue;
    if (auto* text = std::get_if<agent::from_agent::Text>(&message->message)) {
      if (auto id = conversation) {
        auto merger = co_await shared->agent_text.lock();
        std::vector<PendingText> due = merger->add(*id, std::move(text->text), clock());
        for (auto& pending : due) co_await flush_agent_text(shared, std::move(pending));
        continue;
      }
    }
    co_await flush_merged_text(shared);
    // What the host wrote while the last group was flushed is in the queue
    // now: the events among it that only need recording go in one group.
    if (auto first = plain_event(message->message)) {
      std::vector<PlainEvent> group;
      std::vector<std::uint64_t> starts;
      group.push_back(std::move(*first));
      starts.push_back(request_start(message->message));
      while (group.size() < kPumpGroup && !lanes->full()) {
        auto next = messages.try_recv();
        if (!next) break;
        if (replaced_start(*hold, next->start)) continue;
        auto next_conversation = conversation_of_message(next->message);
        if (next_conversation && lanes->join(*next_conversation, *next)) continue;
        auto event = plain_event(next->message);
        if (!event) {
          carried = std::move(next);
          break;
        }
        group.push_back(std::move(*event));
        starts.push_back(request_start(next->message));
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
    agent::HostMessage current = std::move(*message);
    if (conversation && std::holds_alternative<agent::from_agent::TurnEnd>(current.message)) {
      lanes->open(*conversation);
      rt::spawn(executor, run_lane(shared, lanes, *conversation, std::move(current)), "turn end");
      continue;
    }
    co_await handle_and_log(shared, std::move(current));
  }
}

}  // namespace vemor::session
