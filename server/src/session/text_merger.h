// How the event pump merges the Agent's streamed text: a burst of small
// pieces becomes one TextDelta event. The merger lives in the session, so
// that an end of a turn the Server records itself can write the text first.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/messages/common.h"
#include "platform/rt/time.h"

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

}  // namespace vemor::session
