// A complete Prompt for one Conversation, from whichever source: a phone's
// Conversation stream, the task list's start button, the turn end's next
// tasks, a schedule. In demo mode the built-in guide answers it; when the
// Agent cannot work or the disk is nearly full it is refused (every phone is
// told why); otherwise it joins the Conversation's queue and its turn starts
// when none runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

struct SubmitOutcome {
  enum class Kind { queued, guide_answered, refused } kind;
  // Why it was refused: the text the Clients were sent.
  std::string refusal_text;
};

// Who wrote a Prompt: a phone, or the Server itself (a scheduled run, tasks
// handed over), whose Prompts no phone's cancel takes back.
enum class PromptSource { phone, server };

// An error only when the Conversation is gone or recording or starting the
// turn fails; a refusal is an outcome. `tasks` are those the text hands
// over: they wait with the Prompt and go to review when its turn ends.
asio::awaitable<Result<SubmitOutcome>> submit_prompt(std::shared_ptr<SessionShared> shared,
                                                     ConversationId conversation, std::string text,
                                                     std::vector<std::string> attachments, std::uint32_t request_id,
                                                     bool plan, std::vector<TaskQueueEntry> tasks = {},
                                                     PromptSource source = PromptSource::phone);

// The pieces of a text between blank lines, each followed by "\n\n" but the
// last, which is trimmed at its end.
std::vector<std::string> split_paragraphs(std::string_view text);

// The refusal for the free bytes on the state directory's volume (none when
// unknown or at least 256 MiB).
std::optional<std::string> disk_refusal(std::optional<std::uint64_t> free_bytes);

// Waits as the guide's answer paces itself; tests pass one that only notes.
using Pause = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// The guide's answer to the Prompt in the Conversation, paragraph by
// paragraph, as if an Agent wrote it.
asio::awaitable<Result<void>> guide_answer(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                           std::string text, std::uint32_t request_id, std::string answer,
                                           Pause pause);

}  // namespace vemor::session
