#include "server/src/session/conversation_stream.h"

#include <algorithm>
#include <functional>
#include <variant>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel/src/topic.h"
#include "kernel/src/frame.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/fit.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/agent/protocol.h"
#include "server/src/tasks/attachments.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/approvals.h"
#include "server/src/session/prompt.h"
#include "server/src/session/recording.h"
#include "server/src/session/server_state.h"
#include "server/src/session/outgoing.h"
#include "server/src/session/room.h"
#include "server/src/session/summaries.h"

namespace vemor::session {

namespace {

using messages::ConversationMessage;
using messages::Event;

constexpr std::uint32_t kOutOfOrderCode = 90;
constexpr std::uint32_t kNotPictureCode = 22;
constexpr std::uint32_t kOlderLimit = 2000;
// Stored events copied under one hold of the store when a history or an
// older page is sent.
constexpr std::uint64_t kAttachPiece = 64;
// Events taken from the broadcast, and the one frame asked for, wait here
// for the handler; a stream that is not served falls behind the broadcast
// and catches up later.
constexpr std::size_t kInputRoom = 8;
constexpr auto kEventsPoll = std::chrono::seconds(1);
// Stored events are queued for the Client while less than this share of the
// queue's bound waits unsent: live events and the largest frame fit beside.
constexpr std::size_t kPaceShare = 4;

using FrameRead = Result<std::optional<frame::Frame>>;
using BroadcastItem = std::expected<ConversationEvent, rt::BroadcastError>;
using Input = std::variant<FrameRead, BroadcastItem>;
using InputQueue = rt::Queue<Input>;

// The Client's frames, in order, until the stream ends or fails: each one
// only once the handler asks for it, so that what the Client sends while
// the handler is busy (a history the Client does not read, say) stays in
// the stream and counts against the connection's window, instead of
// piling up here stream by stream.
asio::awaitable<void> read_frames_task(stream::FrameReader reader, rt::Queue<bool>::Receiver asked,
                                       InputQueue::Sender input) {
  while (true) {
    auto ask = co_await asked.recv();
    if (!ask) break;
    auto frame = co_await stream::read_frame(reader);
    bool last = !frame || !*frame;
    bool taken = co_await input.send(Input(std::move(frame)));
    if (!taken || last) break;
  }
}

// The broadcast of recorded events, until it ends or the handler is gone.
asio::awaitable<void> forward_events_task(rt::Broadcast<ConversationEvent>::Receiver subscription,
                                          InputQueue::Sender input) {
  while (!input.is_closed()) {
    auto waited = co_await rt::timeout(kEventsPoll, subscription.recv());
    if (!waited) {
      if (waited.error().kind() == ErrorKind::timed_out) continue;
      break;
    }
    bool ended = !*waited && waited->error().kind == rt::BroadcastError::closed;
    bool taken = co_await input.send(Input(std::move(*waited)));
    if (!taken || ended) break;
  }
}

class ConversationStream {
 public:
  ConversationStream(std::shared_ptr<SessionShared> shared, std::string fingerprint, OutgoingSender outgoing,
                     std::function<void(std::uint64_t)> reset)
      : shared_(std::move(shared)),
        fingerprint_(std::move(fingerprint)),
        outgoing_(std::move(outgoing)),
        reset_(std::move(reset)),
        attachments_(attachments::attachment_path(shared_->settings->state_dir)) {}

  // Waits for the Client's next frame or the next recorded event, handling
  // each in turn until the stream ends.
  asio::awaitable<Result<void>> serve(InputQueue::Receiver input, rt::Queue<bool>::Sender ask);

 private:
  // Whether the stream goes on: an error ends it, false ends it in order.
  asio::awaitable<Result<bool>> on_input(Input input);
  asio::awaitable<Result<bool>> on_frame(FrameRead read);
  asio::awaitable<Result<bool>> on_event(BroadcastItem item);
  asio::awaitable<Result<void>> on_message(ConversationMessage message);

  asio::awaitable<Result<void>> on_attach(messages::Attach attach);
  asio::awaitable<Result<void>> on_older(messages::Older older);
  asio::awaitable<Result<void>> on_prompt(messages::Prompt prompt);
  asio::awaitable<Result<void>> on_chunk(messages::PromptChunk chunk);
  asio::awaitable<Result<void>> on_interrupt();
  asio::awaitable<Result<void>> on_new_conversation(messages::NewConversation request);
  asio::awaitable<Result<void>> on_list(messages::ListConversations request);
  asio::awaitable<void> on_cancel(messages::CancelQueuedPrompt request);
  asio::awaitable<Result<void>> on_new_context();
  asio::awaitable<Result<void>> submit(attachments::CompletePrompt prompt);
  asio::awaitable<Result<void>> unless_gone(Result<void> done);
  void send(const ConversationMessage& message) { queue_frame(outgoing_, messages::encode_conversation(message)); }
  asio::awaitable<Result<void>> send_paced(std::vector<Bytes> frames);
  asio::awaitable<Result<void>> send_attached(AttachedEvents attached);

  std::shared_ptr<SessionShared> shared_;
  std::string fingerprint_;
  OutgoingSender outgoing_;
  // Abandons the stream towards the Client.
  std::function<void(std::uint64_t)> reset_;
  attachments::AttachmentStore attachments_;
  std::optional<ConversationId> attached_;
  std::uint64_t cursor_ = 0;
};

// A long history goes out as the Client reads it: its frames would
// overflow the stream's queue (which resets the stream) if queued at once.
// A Client that stops reading meanwhile loses the stream after the patience.
asio::awaitable<Result<void>> ConversationStream::send_paced(std::vector<Bytes> frames) {
  const std::size_t pace_above = shared_->limits.conversation_unsent / kPaceShare;
  for (auto& frame : frames) {
    auto room = co_await wait_for_room(outgoing_, pace_above, kUnreadPatience);
    if (room == Room::closed) break;
    if (room == Room::stalled) {
      warn_stalled(fingerprint_, stream::StreamKind::Conversation, kUnreadPatience);
      reset_(kNotReadCode);
      co_return fail("the Client reads nothing of the history");
    }
    queue_frame(outgoing_, std::move(frame));
  }
  co_return Result<void>();
}

// Attached, then the history it announces, copied a piece at a time as the
// Client reads the one before. A Conversation removed meanwhile has no more
// of it to send: the Client hears of the removal on its Control stream.
asio::awaitable<Result<void>> ConversationStream::send_attached(AttachedEvents attached) {
  std::vector<Bytes> frames;
  frames.push_back(std::move(attached.attached));
  std::uint64_t next = attached.after;
  while (true) {
    auto sent = co_await send_paced(std::move(frames));
    if (!sent) co_return sent;
    if (next >= attached.last_seq || outgoing_.is_closed()) break;
    auto piece = co_await attached_piece(shared_, attached.conversation, next, attached.last_seq);
    if (!piece) break;
    next += piece->size();
    frames = std::move(*piece);
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> ConversationStream::on_input(Input input) {
  if (auto* read = std::get_if<FrameRead>(&input)) {
    auto going = co_await on_frame(std::move(*read));
    co_return going;
  }
  auto going = co_await on_event(std::move(std::get<BroadcastItem>(input)));
  co_return going;
}

asio::awaitable<Result<bool>> ConversationStream::on_frame(FrameRead read) {
  if (!read) co_return fail(std::move(read.error()));
  if (!*read) co_return false;
  auto decoded = messages::decode_conversation((*read)->type, (*read)->body);
  if (!decoded) {
    logger().debug("conversation: {}", decoded.error().joined());
    co_return true;
  }
  bool is_attach = std::holds_alternative<messages::Attach>(*decoded);
  auto before = attached_;
  auto handled = co_await on_message(std::move(*decoded));
  if (!handled) co_return fail(std::move(handled.error()));
  if (!is_attach && attached_ != before) cursor_ = 0;
  co_return true;
}

asio::awaitable<Result<bool>> ConversationStream::on_event(BroadcastItem item) {
  if (item) {
    if (attached_ != item->conversation || item->event.seq <= cursor_) co_return true;
    cursor_ = item->event.seq;
    // A closed queue: the writer has stopped, or the Client read too little.
    bool sent = outgoing_.try_send(item->frame()) == rt::TrySend::sent;
    co_return sent;
  }
  if (item.error().kind == rt::BroadcastError::closed) co_return false;
  logger().warn("conversation: the stream fell behind by {} events, catching up", item.error().skipped);
  if (!attached_) co_return true;
  auto caught_up = co_await attach_events(shared_, attached_, cursor_, 0);
  if (!caught_up) co_return fail(std::move(caught_up.error()));
  // A Conversation removed meanwhile is caught up as the current one, and
  // the Client is told so: the stream follows that one from now on.
  attached_ = caught_up->conversation;
  cursor_ = caught_up->last_seq;
  auto sent = co_await send_attached(std::move(*caught_up));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return true;
}

asio::awaitable<Result<void>> ConversationStream::on_message(ConversationMessage message) {
  using namespace messages;
  Result<void> handled;
  if (auto* attach = std::get_if<Attach>(&message)) {
    handled = co_await on_attach(std::move(*attach));
  } else if (auto* prompt = std::get_if<Prompt>(&message)) {
    handled = co_await on_prompt(std::move(*prompt));
  } else if (auto* chunk = std::get_if<PromptChunk>(&message)) {
    handled = co_await on_chunk(std::move(*chunk));
  } else if (auto* request = std::get_if<NewConversation>(&message)) {
    handled = co_await on_new_conversation(std::move(*request));
  } else if (auto* list = std::get_if<ListConversations>(&message)) {
    handled = co_await on_list(*list);
  } else if (std::holds_alternative<Attached>(message) || std::holds_alternative<OlderPage>(message) ||
             std::holds_alternative<Event>(message) || std::holds_alternative<ConversationList>(message)) {
    logger().debug("conversation: {} does not belong here from the Client", describe(message));
  } else if (!attached_) {
    // The rest concern the attached Conversation and are ignored without one.
  } else if (auto* older = std::get_if<Older>(&message)) {
    handled = co_await on_older(*older);
  } else if (auto* decision = std::get_if<ApprovalDecision>(&message)) {
    handled = co_await decide_pending_approval(shared_, *attached_, decision->approval_id, decision->allow,
                                               decision->remember);
  } else if (std::holds_alternative<Interrupt>(message)) {
    handled = co_await unless_gone(co_await on_interrupt());
  } else if (auto* cancel = std::get_if<CancelQueuedPrompt>(&message)) {
    co_await on_cancel(*cancel);
  } else if (std::holds_alternative<NewContext>(message)) {
    handled = co_await unless_gone(co_await on_new_context());
  }
  co_return handled;
}

// Another phone may delete the attached Conversation (one without a turn)
// at any time: what this stream then asks of it fails for that reason
// alone, and the stream goes on as it does for an approval of a deleted
// Conversation. Every other failure ends the stream.
asio::awaitable<Result<void>> ConversationStream::unless_gone(Result<void> done) {
  if (done || !attached_) co_return done;
  {
    auto store = co_await shared_->store.lock();
    if (store->conversation(*attached_)) co_return done;
  }
  logger().warn("conversation: {} was deleted, what was asked of it is dropped — {}", text::hex(*attached_),
                done.error().joined());
  co_return Result<void>();
}

asio::awaitable<Result<void>> ConversationStream::on_attach(messages::Attach attach) {
  auto attached = co_await attach_events(shared_, attach.conversation, attach.after_seq, attach.tail);
  if (!attached) co_return fail(std::move(attached.error()));
  attached_ = attached->conversation;
  cursor_ = attached->last_seq;
  auto sent = co_await send_attached(std::move(*attached));
  co_return sent;
}

// A page may be as large as a frame: like a history, it waits for room, so
// that pages asked for in a burst do not pass the queue's bound.
asio::awaitable<Result<void>> ConversationStream::on_older(messages::Older older) {
  auto frame = co_await older_page_frame(shared_, *attached_, older);
  if (!frame) co_return Result<void>();
  std::vector<Bytes> page;
  page.push_back(std::move(*frame));
  auto sent = co_await send_paced(std::move(page));
  co_return sent;
}

// Answers from other Parts say when the Prompt failed for good.
asio::awaitable<Result<void>> ConversationStream::submit(attachments::CompletePrompt prompt) {
  auto submitted = co_await submit_prompt(shared_, *attached_, std::move(prompt.text), std::move(prompt.attachments),
                                          prompt.request_id, prompt.plan);
  if (!submitted) co_return co_await unless_gone(fail(std::move(submitted.error())));
  co_return Result<void>();
}

asio::awaitable<Result<void>> ConversationStream::on_prompt(messages::Prompt prompt) {
  std::string model, effort;
  {
    auto info = co_await shared_->agent_info.lock();
    std::vector<std::string> models;
    for (const auto& m : model_choices(*info)) models.push_back(m.id);
    model = check_choice(prompt.model, models, "model");
    effort = check_choice(prompt.effort, effort_choices(*info), "stupeň úsilí");
  }
  {
    // Every Prompt sets the choice, also one refused below: the hand-over of
    // each turn reads what is current then.
    auto choice = co_await shared_->model_choice.lock();
    choice->model = std::move(model);
    choice->effort = std::move(effort);
  }
  if (!attached_) {
    co_await send_error(shared_, kOutOfOrderCode, "Prompt před Attach");
    co_return Result<void>();
  }
  if (prompt.conversation && *prompt.conversation != *attached_) {
    logger().warn("session: a Prompt for {} while attached to {} — refused", text::hex(*prompt.conversation),
                  text::hex(*attached_));
    co_await send_error(shared_, kOutOfOrderCode,
                        "Prompt patří do jiné Konverzace, než je otevřená. Pošli ho znovu.");
    co_return Result<void>();
  }
  auto complete =
      attachments_.begin_attachment(prompt.request_id, std::move(prompt.text), prompt.plan, prompt.attachment_count);
  if (!complete) co_return Result<void>();
  auto submitted = co_await submit(std::move(*complete));
  co_return submitted;
}

asio::awaitable<Result<void>> ConversationStream::on_chunk(messages::PromptChunk chunk) {
  if (!attached_) {
    co_await send_error(shared_, kOutOfOrderCode, "část přílohy před Attach");
    co_return Result<void>();
  }
  // The piece (up to a frame's body, as many as the Client sends) goes to
  // its file on the blocking pool: a disk slow to take it holds up this
  // stream only. The store is this stream's and waits meanwhile.
  attachments::AttachmentStore* store = &attachments_;
  auto write = [store, &chunk] {
    return store->store_attachment_part(chunk.request_id, chunk.order, chunk.data, chunk.end);
  };
  auto stored = co_await rt::blocking(std::move(write));
  if (!stored) co_return fail(std::move(stored.error()));
  if (auto* refusal = std::get_if<attachments::Refusal>(&*stored)) {
    auto text = attachments::refusal_text(*refusal);
    logger().warn("attachment: {}", text);
    auto code = *refusal == attachments::Refusal::not_image ? kNotPictureCode : kOutOfOrderCode;
    co_await send_error(shared_, code, std::string(text));
    co_return Result<void>();
  }
  auto* complete = std::get_if<attachments::CompletePrompt>(&*stored);
  if (!complete) co_return Result<void>();
  auto submitted = co_await submit(std::move(*complete));
  co_return submitted;
}

asio::awaitable<Result<void>> ConversationStream::on_interrupt() {
  bool working = false;
  {
    auto host = co_await shared_->agent_host.lock();
    working = agent_can_work(*host);
    // A Prompt still on its way would reach the host after the Interrupt and
    // run all the same: the Interrupt follows it instead. Without a working
    // host the turn is ended here below, and nothing is to follow.
    if (!working || !shared_->hand_overs.hold_interrupt(*attached_)) {
      (void)host->send(agent::to_agent::Interrupt{text::hex(*attached_)});
    }
  }
  // A working host answers with its own Interrupted; without one nobody
  // would end the turn, and the next waiting Prompt would never start.
  if (working) co_return Result<void>();
  messages::AgentEvent interrupted = messages::Interrupted{};
  auto recorded = co_await record_event(shared_, *attached_, std::move(interrupted));
  if (!recorded) co_return fail(std::move(recorded.error()));
  auto ended = co_await end_turn(shared_, *attached_, recorded->seq);
  co_return ended;
}

asio::awaitable<Result<void>> ConversationStream::on_new_conversation(messages::NewConversation request) {
  Result<ConversationId> created = std::unexpected(Error());
  {
    auto store = co_await shared_->store.lock();
    store::Store* held = &*store;
    auto create = [held] { return held->create_conversation(unix_now()); };
    created = co_await rt::blocking(std::move(create));
  }
  if (!created) co_return fail(std::move(created.error()));
  if (!request.topic.empty()) {
    // Cut before it is stored: every list of Conversations carries it.
    messages::AgentEvent topic = messages::ConversationTopic{conversation::cut_topic(request.topic)};
    auto recorded = co_await record_event(shared_, *created, std::move(topic));
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  // The topic waits in the subscription and follows as event 1.
  attached_ = *created;
  send(messages::Attached{*created, 0, false, 1});
  co_return Result<void>();
}

asio::awaitable<Result<void>> ConversationStream::on_list(messages::ListConversations request) {
  std::vector<messages::ConversationSummary> summaries;
  {
    auto store = co_await shared_->store.lock();
    summaries = conversation_summaries(*store);
  }
  const auto request_id = request.request_id;
  auto encode = [request_id](std::vector<messages::ConversationSummary> list) {
    return messages::encode_conversation(messages::ConversationList{request_id, std::move(list)});
  };
  std::vector<Bytes> list;
  list.push_back(fit_summaries(std::move(summaries), encode));
  auto sent = co_await send_paced(std::move(list));
  co_return sent;
}

asio::awaitable<void> ConversationStream::on_cancel(messages::CancelQueuedPrompt request) {
  auto store = co_await shared_->store.lock();
  if (auto* c = store->conversation(*attached_)) c->cancel_queued(request.request_id);
}

asio::awaitable<Result<void>> ConversationStream::on_new_context() {
  bool reset = false;
  {
    auto store = co_await shared_->store.lock();
    const auto* c = store->conversation(*attached_);
    reset = c && !c->running && c->queue.empty() && !c->events.empty() &&
            !std::holds_alternative<messages::ContextReset>(c->events.back().kind);
  }
  if (!reset) co_return Result<void>();
  messages::AgentEvent reset_event = messages::ContextReset{};
  auto recorded = co_await record_event(shared_, *attached_, std::move(reset_event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> ConversationStream::serve(InputQueue::Receiver input, rt::Queue<bool>::Sender ask) {
  (void)ask.try_send(true);
  while (auto next = co_await input.recv()) {
    const bool frame = std::holds_alternative<FrameRead>(*next);
    auto going = co_await on_input(std::move(*next));
    if (!going) co_return fail(std::move(going.error()));
    if (!*going) break;
    if (frame) (void)ask.try_send(true);
  }
  co_return Result<void>();
}

// Events [from, from + count) of the Conversation, copied under one hold of
// the store: long histories are sent a piece at a time, with the store let
// go between pieces. Nothing when the Conversation is gone or was cut back
// (deleted and made anew) below its end.
asio::awaitable<std::optional<std::vector<Event>>> copy_events(const std::shared_ptr<SessionShared>& shared,
                                                               const ConversationId& conversation,
                                                               std::size_t from, std::size_t count) {
  auto store = co_await shared->store.lock();
  const auto* c = store->conversation(conversation);
  if (!c || c->events.size() < from + count) co_return std::nullopt;
  auto events = c->events_from(from);
  co_return std::vector<Event>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

std::string check_choice(std::string_view requested, const std::vector<std::string>& offered, std::string_view what) {
  if (requested.empty()) return {};
  if (std::find(offered.begin(), offered.end(), requested) != offered.end()) return std::string(requested);
  logger().warn("agent: unknown {} \u201e{}", what, requested);
  return {};
}

std::uint64_t attach_after(const conversation::Conversation& conversation, std::uint64_t after_seq,
                           std::uint32_t tail) {
  std::uint64_t n = conversation.events.size();
  if (after_seq != 0 || tail == 0 || tail >= n) return after_seq;
  return conversation.turn_start_before(static_cast<std::size_t>(n - tail + 1));
}

std::span<const Event> older_page(const conversation::Conversation& conversation, std::uint64_t before_seq,
                                  std::uint32_t limit) {
  std::uint64_t n = conversation.events.size();
  std::uint64_t before = std::min(n + 1, before_seq);
  if (before < 2) return {};
  std::uint64_t lim = limit == 0 ? 1 : std::min(limit, kOlderLimit);
  std::uint64_t from = before > lim ? before - lim : 1;
  auto start = conversation.turn_start_before(static_cast<std::size_t>(from));
  return conversation.events_before(start, before);
}

asio::awaitable<std::optional<Bytes>> older_page_frame(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, messages::Older older) {
  // Where the page lies in the log: the events there stay as they are while
  // the store is let go, events are only ever appended.
  std::size_t first = 0;
  std::size_t end = 0;
  {
    auto store = co_await shared->store.lock();
    const auto* c = store->conversation(conversation);
    if (!c) co_return std::nullopt;
    auto page = older_page(*c, older.before_seq, older.limit);
    if (!page.empty()) {
      first = static_cast<std::size_t>(page.front().seq - 1);
      end = static_cast<std::size_t>(page.back().seq);
    }
  }
  // The page is copied from its newest event back, a piece at a time, and
  // measured with the store let go, until its events alone are more than a
  // frame takes (each sits in the page as its whole body): the older ones
  // could never be in the frame, which is the same as from the whole page.
  // A long turn then holds up no Conversation's recording, and no more of
  // it is copied and encoded than about one frame.
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::vector<Event>> pieces;  // the newest first
  std::size_t copied = 0;
  std::uint64_t size = 0;
  while (end > first && size <= frame::kMaxBody) {
    std::size_t count = std::min<std::size_t>(kAttachPiece, end - first);
    auto copied_piece = co_await copy_events(shared, conversation, end - count, count);
    if (!copied_piece) co_return std::nullopt;
    auto piece = std::move(*copied_piece);
    end -= piece.size();
    copied += piece.size();
    for (const auto& event : piece) size += messages::encode_event_body(event).size();
    pieces.push_back(std::move(piece));
    // The runtime thread serves whoever waits before the next piece.
    if (end > first && size <= frame::kMaxBody) co_await asio::post(executor, asio::use_awaitable);
  }
  std::vector<Event> page;
  page.reserve(copied);
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    std::move(piece->begin(), piece->end(), std::back_inserter(page));
  }
  // A page of big events loses its oldest ones, which the Client reaches
  // with its next Older.
  auto newest = [&](std::size_t n) {
    auto kept = std::span<const Event>(page).last(n);
    return messages::encode_conversation(
        messages::OlderPage{conversation, std::vector<Event>(kept.begin(), kept.end())});
  };
  auto fitted = messages::fit_frame(page.size(), newest);
  if (fitted.kept > 0 || page.empty()) co_return std::move(fitted.frame);
  // Its newest event alone is too large for a page: one stored before events
  // were kept to what a page carries. It goes with its longest texts
  // shortened, as a new one would have been stored (the log keeps it
  // whole), rather than as an empty page, which would tell the Client that
  // the Conversation begins after it.
  Event shortened = std::move(page.back());
  (void)fit_event(shortened.kind);
  std::vector<Event> alone;
  alone.push_back(std::move(shortened));
  co_return messages::encode_conversation(messages::OlderPage{conversation, std::move(alone)});
}

asio::awaitable<Result<AttachedEvents>> attach_events(std::shared_ptr<SessionShared> shared,
                                                      std::optional<ConversationId> conversation,
                                                      std::uint64_t after_seq, std::uint32_t tail) {
  AttachedEvents out;
  auto store = co_await shared->store.lock();
  ConversationId chosen{};
  if (conversation && store->conversation(*conversation)) {
    chosen = *conversation;
  } else {
    auto current = co_await current_conversation(&*store);
    if (!current) co_return fail(std::move(current.error()));
    chosen = *current;
  }
  const auto* c = store->conversation(chosen);
  if (!c) co_return fail("Konverzace zmizela");
  std::uint64_t n = c->events.size();
  auto after = attach_after(*c, after_seq, tail);
  out.attached = messages::encode_conversation(messages::Attached{chosen, n, after < n, after + 1});
  out.conversation = chosen;
  out.after = std::min(after, n);
  out.last_seq = n;
  co_return std::move(out);
}

// The piece is copied under one hold of the store and encoded with it let
// go, so that a long history holds up no Conversation's recording. Events
// up to last_seq stay as they are: events are only ever appended, and every
// one in memory while the store is free is already in the log.
asio::awaitable<std::optional<std::vector<Bytes>>> attached_piece(std::shared_ptr<SessionShared> shared,
                                                                  ConversationId conversation, std::uint64_t after,
                                                                  std::uint64_t last_seq) {
  std::vector<Bytes> frames;
  if (after >= last_seq) co_return frames;
  auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kAttachPiece, last_seq - after));
  auto piece = co_await copy_events(shared, conversation, static_cast<std::size_t>(after), count);
  if (!piece) co_return std::nullopt;
  frames.reserve(piece->size());
  for (const auto& event : *piece) frames.push_back(messages::encode_event_frame(event));
  // The runtime thread serves whoever waits before the next piece.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return frames;
}

asio::awaitable<Result<void>> handle_conversation_stream(std::shared_ptr<SessionShared> shared,
                                                         std::string fingerprint, stream::PacedSend send,
                                                         stream::FrameReader reader) {
  auto executor = co_await asio::this_coro::executor;
  auto subscription = shared->conversation_events.subscribe();
  auto [outgoing, outgoing_rx] = make_stream_outgoing(fingerprint, stream::StreamKind::Conversation, send,
                                                       shared->limits.conversation_unsent);
  auto reset = send.sink->resetter();
  auto writer = rt::spawn(executor, writer_task(std::move(send), std::move(outgoing_rx)), "conversation writer");
  auto [input, input_rx] = InputQueue::bounded(kInputRoom);
  auto [ask, asked] = rt::Queue<bool>::bounded(1);
  rt::spawn(executor, read_frames_task(std::move(reader), std::move(asked), input), "conversation reader");
  rt::spawn(executor, forward_events_task(std::move(subscription), input), "conversation events");
  input = InputQueue::Sender();

  Result<void> outcome;
  {
    ConversationStream stream(shared, fingerprint, outgoing, std::move(reset));
    outcome = co_await stream.serve(std::move(input_rx), std::move(ask));
  }
  // Whatever still waits for the handler is dropped; the writer sends what
  // is queued and finishes the stream.
  outgoing = OutgoingSender();
  if (outcome) (void)co_await writer.join();
  co_return outcome;
}

}  // namespace vemor::session
