#include "server/src/session/prompt.h"

#include "kernel/src/guide/guide.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/recording.h"
#include "server/src/session/server_state.h"
#include "server/src/session/turn.h"

namespace vemor::session {

namespace {

constexpr std::uint32_t kUnavailableCode = 10;
constexpr std::uint32_t kDiskFullCode = 13;
constexpr std::uint64_t kLeastFree = std::uint64_t{256} << 20;
constexpr auto kGuideThinks = std::chrono::milliseconds(2500);
constexpr auto kGuideParagraphPause = std::chrono::milliseconds(220);

// The text without the Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  std::size_t pos = 0, end = 0;
  while (pos < text.size()) {
    auto c = text::next_code_point(text, pos);
    if (!text::is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

asio::awaitable<void> real_pause(std::chrono::milliseconds duration) { co_await rt::sleep(duration); }

asio::awaitable<Result<void>> record(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                     messages::AgentEvent event) {
  auto recorded = co_await record_event(shared, conversation, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return Result<void>();
}

// Forgets the attachments noted for Conversations that are gone, all but
// `kept`'s: a phone that makes Conversations and deletes them again would
// otherwise leave an entry of each behind for good. The locks are taken one
// at a time.
asio::awaitable<void> forget_gone_attachments(std::shared_ptr<SessionShared> shared, ConversationId kept) {
  std::vector<ConversationId> gone;
  {
    auto entries = co_await shared->prompt_attachments.lock();
    for (const auto& [id, paths] : *entries) {
      if (id != kept) gone.push_back(id);
    }
  }
  if (gone.empty()) co_return;
  {
    auto store = co_await shared->store.lock();
    std::erase_if(gone, [&](const ConversationId& id) { return store->conversation(id) != nullptr; });
  }
  if (gone.empty()) co_return;
  auto entries = co_await shared->prompt_attachments.lock();
  for (const auto& id : gone) entries->erase(id);
}

}  // namespace

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = text.find("\n\n", start);
    auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    pieces.push_back(std::string(piece) + "\n\n");
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  pieces.back() = std::string(trim_end(pieces.back()));
  return pieces;
}

std::optional<std::string> disk_refusal(std::optional<std::uint64_t> free_bytes) {
  if (!free_bytes || *free_bytes >= kLeastFree) return std::nullopt;
  return fmt::format("na disku zbývá {} MB", *free_bytes / (1 << 20));
}

asio::awaitable<Result<void>> guide_answer(std::shared_ptr<SessionShared> shared, ConversationId conversation,
                                           std::string text, std::uint32_t request_id, std::string answer,
                                           Pause pause) {
  // The guide reads no attachment: the Prompt is accepted without any.
  messages::AgentEvent accepted = messages::PromptAccepted{std::move(text), request_id, 0};
  auto done = co_await record(shared, conversation, std::move(accepted));
  if (!done) co_return done;
  co_await pause(kGuideThinks);
  for (auto& piece : split_paragraphs(answer)) {
    messages::AgentEvent delta = messages::TextDelta{std::move(piece)};
    done = co_await record(shared, conversation, std::move(delta));
    if (!done) co_return done;
    co_await pause(kGuideParagraphPause);
  }
  messages::AgentEvent finished = messages::TurnFinished{"Ukázkový režim", std::nullopt, std::nullopt};
  done = co_await record(shared, conversation, std::move(finished));
  co_return done;
}

asio::awaitable<Result<SubmitOutcome>> submit_prompt(std::shared_ptr<SessionShared> shared,
                                                     ConversationId conversation, std::string text,
                                                     std::vector<std::string> attachments, std::uint32_t request_id,
                                                     bool plan, std::vector<TaskQueueEntry> tasks,
                                                     PromptSource source) {
  if (request_id != 0) {
    // A person's Prompt ends a run of automatic turns.
    auto runs = co_await shared->watchdog_runs.lock();
    runs->erase(conversation);
  }

  if (shared->settings->demo && !shared->agent_set_up.load()) {
    // The start-up's language named the welcome Conversation; an answer
    // follows the environment as it is now.
    auto answer = guide::answer(text, false, guide::language_from_env());
    auto answered =
        co_await guide_answer(shared, conversation, std::move(text), request_id, std::move(answer), real_pause);
    if (!answered) co_return fail(std::move(answered.error()));
    co_return SubmitOutcome{SubmitOutcome::Kind::guide_answered, {}};
  }

  bool can_work = false;
  {
    auto host = co_await shared->agent_host.lock();
    can_work = agent_can_work(*host);
  }
  if (!can_work) {
    auto reason = co_await agent_unavailable_reason(shared);
    auto refusal = reason.value_or("Agent není k dispozici");
    co_await send_error(shared, kUnavailableCode, refusal);
    co_return SubmitOutcome{SubmitOutcome::Kind::refused, std::move(refusal)};
  }

  if (auto refusal = disk_refusal(free_disk_space(shared->settings->state_dir))) {
    co_await send_error(shared, kDiskFullCode, *refusal);
    co_return SubmitOutcome{SubmitOutcome::Kind::refused, std::move(*refusal)};
  }

  {
    auto entries = co_await shared->prompt_attachments.lock();
    (*entries)[conversation] = attachments;
  }
  co_await forget_gone_attachments(shared, conversation);

  {
    // The queued Prompt becomes an event of the log when its turn starts.
    // A text too long for one is shortened now: refused there, it would stay
    // at the head of the queue and fail every Prompt behind it.
    messages::AgentEvent as_accepted =
        messages::PromptAccepted{std::move(text), request_id, static_cast<std::uint32_t>(attachments.size())};
    if (std::size_t left_out = fit_event(as_accepted)) {
      logger().warn("session: the Prompt is too large for the Conversation's log; {} B of its text were left out",
                    left_out);
    }
    text = std::move(std::get<messages::PromptAccepted>(as_accepted).text);
  }

  std::vector<messages::Event> dropped;
  {
    auto store = co_await shared->store.lock();
    if (!store->conversation(conversation)) co_return fail("Konverzace zmizela");
    store::Store* held = &*store;
    auto queue = [&] {
      return held->queue_prompt(conversation,
                                {std::move(text), std::move(attachments), request_id, plan, std::move(tasks),
                                 source == PromptSource::server},
                                unix_now());
    };
    auto queued = co_await rt::blocking(std::move(queue));
    if (!queued) co_return fail(std::move(queued.error()));
    dropped = std::move(*queued);
    // Under the same hold: the streams see the events in their order.
    for (const auto& event : dropped) shared->conversation_events.send({conversation, event});
  }
  for (auto& event : dropped) co_await after_recorded(shared, conversation, std::move(event));

  auto started = co_await start_next_turn(shared, conversation);
  if (!started) co_return fail(std::move(started.error()));
  co_return SubmitOutcome{SubmitOutcome::Kind::queued, {}};
}

}  // namespace vemor::session
