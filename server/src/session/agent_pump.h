// The Agent event pump: the one task that takes the agent host's messages,
// in their order. Streamed text is merged per Conversation so that a burst
// of small pieces becomes one TextDelta event; every other message goes, after
// the merged text, to the Agent event handler. The end of a turn, which waits
// for a snapshot of the working tree, is handled in a task of its own, with
// what comes for its Conversation meanwhile after it: the other
// Conversations' messages do not wait for that snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/rt/time.h"
#include "server/src/agent/io.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Text collected for one Conversation.
struct PendingText {
  messages::ConversationId conversation{};
  std::string text;
  bool operator==(const PendingText&) const = default;
};

// The merge rules, on a clock the caller reads: at most one Conversation is
// collected at a time; its text is written 60 ms after its first piece, when
// another Conversation's piece or any other message arrives, or at once when
// an added piece brings it to 2048 bytes.
class TextMerger {
 public:
  static constexpr std::chrono::milliseconds kWindow{60};
  static constexpr std::size_t kFlushBytes = 2048;

  // A piece of text: the buffers to write now, in order.
  std::vector<PendingText> add(const messages::ConversationId& conversation, std::string text,
                               rt::Clock::time_point now);
  // The buffer, to write it now (nothing when empty).
  std::optional<PendingText> take();
  // When the buffer is due; nothing while it is empty.
  std::optional<rt::Clock::time_point> deadline() const;

 private:
  std::optional<PendingText> buffer_;
  rt::Clock::time_point deadline_{};
};

using PumpClock = std::function<rt::Clock::time_point()>;

// Runs until the queue's last sender is gone (not while the Server runs).
asio::awaitable<void> agent_event_pump(std::shared_ptr<SessionShared> shared, agent::FromAgentReceiver messages,
                                       PumpClock clock = rt::Clock::now);

// Records the collected text as TextDelta events (several when it is too
// large for one); a failure is logged and the text is lost.
asio::awaitable<void> flush_agent_text(std::shared_ptr<SessionShared> shared, PendingText pending);

}  // namespace vemor::session
