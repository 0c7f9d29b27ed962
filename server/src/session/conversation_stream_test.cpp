#include "server/src/session/conversation_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/fit.h"
#include "platform/fs.h"
#include "platform/rt/notify.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/session/agent_handler.h"
#include "server/src/session/prompt.h"
#include "server/src/session/recording.h"
#include "tests/support/children.h"
#include "tests/support/pipe_stream.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using messages::AgentEvent;
using messages::Event;
using namespace std::chrono_literals;

// Ten events; PromptAccepted at the given sequence numbers, text elsewhere.
conversation::Conversation ten_events(std::initializer_list<std::uint64_t> accepted) {
  conversation::Conversation c(ConversationId{}, 0);
  for (std::uint64_t seq = 1; seq <= 10; ++seq) {
    bool prompt = std::find(accepted.begin(), accepted.end(), seq) != accepted.end();
    c.push_event(prompt ? AgentEvent(messages::PromptAccepted{"p"}) : AgentEvent(messages::TextDelta{"t"}), 0);
  }
  return c;
}

std::vector<std::uint64_t> seqs(std::span<const Event> events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

TEST(ConversationStream, AttachStartsAtTheTurnThatHoldsTheTail) {
  struct Case {
    std::initializer_list<std::uint64_t> accepted;
    std::uint64_t after_seq;
    std::uint32_t tail;
    std::uint64_t after;
  } cases[] = {
      {{1, 6}, 0, 3, 5},    // event 8 is in the turn that starts at 6
      {{1, 6, 9}, 0, 3, 5},  // a later start does not count
      {{1, 6}, 0, 10, 0},
      {{1, 6}, 0, 11, 0},
      {{}, 0, 3, 0},  // no turn start: everything
      {{1, 6}, 0, 0, 0},
      {{1, 6}, 10, 0, 10},  // caught up already: no event
      {{1, 6}, 4, 3, 4},    // the Client's own position wins
  };
  for (const auto& c : cases) {
    auto conversation = ten_events(c.accepted);
    EXPECT_EQ(attach_after(conversation, c.after_seq, c.tail), c.after) << c.after_seq << " " << c.tail;
  }
}

TEST(ConversationStream, OlderPagesWidenBackToATurnStart) {
  auto c = ten_events({3, 7});
  struct Case {
    std::uint64_t before_seq;
    std::uint32_t limit;
    std::vector<std::uint64_t> page;
  } cases[] = {
      {0, 5, {}},
      {1, 5, {}},
      {9, 0, range(7, 8)},    // one event asked, its turn given
      {9, 1, range(7, 8)},
      {7, 2, range(3, 6)},
      {11, 5000, range(1, 10)},
      {50, 2, range(7, 10)},  // before the end of the log
      {3, 1, range(1, 2)},    // no turn start below: from the first event
  };
  for (const auto& k : cases) EXPECT_EQ(seqs(older_page(c, k.before_seq, k.limit)), k.page) << k.before_seq;

  conversation::Conversation big(ConversationId{}, 0);
  for (int i = 0; i < 3000; ++i) big.push_event(messages::TextDelta{"x"}, 0);
  big.push_event(messages::PromptAccepted{"p"}, 0);
  for (int i = 0; i < 3000; ++i) big.push_event(messages::TextDelta{"x"}, 0);
  // 2000 asked at most; then widened back to the turn start at 3001.
  EXPECT_EQ(older_page(big, 6001, 5000).size(), 3000u);
  EXPECT_EQ(older_page(big, 3001, 5000).size(), 3000u);
  EXPECT_EQ(older_page(big, 3001, 5000).front().seq, 1u);
}

TEST(ConversationStream, ChoicesOutsideTheOfferAreDropped) {
  std::vector<std::string> offered{"opus", "sonnet"};
  EXPECT_EQ(check_choice("sonnet", offered, "model"), "sonnet");
  EXPECT_EQ(check_choice("", offered, "model"), "");
  EXPECT_EQ(check_choice("Sonnet", offered, "model"), "");
}

// The Client's side of an in-process stream.
struct Client {
  testing::SessionFixture& state;
  testing::PipeStream pipe;
  rt::JoinHandle<Result<void>> handler;

  explicit Client(testing::SessionFixture& s) : state(s) {
    handler = rt::spawn(state.runtime.executor(),
                        handle_conversation_stream(state.shared, std::string(64, 'f'), pipe.take_send(), pipe.take_reader()), "stream");
  }
  void send(const messages::ConversationMessage& message) { pipe.send_frame(messages::encode_conversation(message)); }
  std::optional<messages::ConversationMessage> recv(std::chrono::milliseconds limit = 60s) {
    auto frame = pipe.recv(state.runtime, limit);
    if (!frame) return std::nullopt;
    auto decoded = messages::decode_conversation(frame->type, frame->body);
    EXPECT_TRUE(decoded) << decoded.error().joined();
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  // The next message, which must be of kind T.
  template <class T>
  T next() {
    auto message = recv();
    EXPECT_TRUE(message && std::holds_alternative<T>(*message))
        << (message ? messages::describe(*message) : std::string("nothing"));
    if (!message || !std::holds_alternative<T>(*message)) return T{};
    return std::get<T>(std::move(*message));
  }
  Result<void> end() {
    pipe.finish();
    return state.run(handler.join()).value();
  }
};

TEST(ConversationStream, AFreshServerAttachesToANewEmptyConversation) {
  testing::SessionFixture state({});
  Client client(state);
  client.send(messages::Attach{});
  auto attached = client.next<messages::Attached>();
  EXPECT_EQ(attached.last_seq, 0u);
  EXPECT_FALSE(attached.caught_up);
  EXPECT_EQ(attached.first_seq, 1u);
  EXPECT_FALSE(client.recv(200ms));
  {
    auto store = state.shared->store.try_lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->conversations().size(), 1u);
    EXPECT_TRUE((*store)->conversation(attached.conversation));
  }
  EXPECT_TRUE(client.end());
  EXPECT_TRUE(client.pipe.finished());
}

TEST(ConversationStream, AStreamThatFallsBehindCatchesUpWithoutGapOrRepeat) {
  testing::SessionFixture state({}, nullptr, 4);
  auto id = state.create_conversation();
  state.record(id, messages::TextDelta{"before"});
  Client client(state);
  client.send(messages::Attach{id, 0, 0});
  auto attached = client.next<messages::Attached>();
  EXPECT_EQ(attached.last_seq, 1u);
  EXPECT_EQ(client.next<Event>().seq, 1u);

  // The handler waits for the Agent's offer while fifty events are
  // recorded: the broadcast keeps four of them.
  {
    auto held = state.run(state.shared->agent_info.lock());
    client.send(messages::Prompt{.text = "busy"});
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 50; ++i) state.record(id, messages::TextDelta{std::to_string(i)});
  }
  std::vector<std::uint64_t> seen;
  std::vector<messages::Attached> catch_ups;
  while (seen.empty() || seen.back() < 51) {
    auto message = client.recv();
    ASSERT_TRUE(message) << "stopped after " << (seen.empty() ? 0 : seen.back());
    if (auto* event = std::get_if<Event>(&*message)) seen.push_back(event->seq);
    if (auto* again = std::get_if<messages::Attached>(&*message)) catch_ups.push_back(*again);
  }
  EXPECT_EQ(seen, range(2, 51));
  ASSERT_EQ(catch_ups.size(), 1u);
  EXPECT_EQ(catch_ups[0].last_seq, 51u);
  EXPECT_TRUE(catch_ups[0].caught_up);
  EXPECT_FALSE(client.recv(200ms));
  EXPECT_TRUE(client.end());
}

// The stream's Conversation is removed, then the stream falls behind: the
// catch-up can only announce another Conversation, and from then on the
// stream follows that one, as it told the Client.
TEST(ConversationStream, ACatchUpAfterTheConversationWentFollowsTheOneItAnnounced) {
  testing::SessionFixture state({}, nullptr, 4);
  auto gone = state.create_conversation();
  auto other = state.create_conversation();
  state.record(other, messages::TextDelta{"other"});
  Client client(state);
  client.send(messages::Attach{gone, 0, 0});
  EXPECT_EQ(client.next<messages::Attached>().conversation, gone);
  {
    auto store = state.run(state.shared->store.lock());
    ASSERT_TRUE(store->remove_conversation(gone));
  }

  // A Prompt for another Conversation (refused) keeps the handler waiting
  // for the Agent's offer while the broadcast overflows.
  {
    auto held = state.run(state.shared->agent_info.lock());
    client.send(messages::Prompt{.text = "busy", .conversation = other});
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 50; ++i) state.record(other, messages::TextDelta{std::to_string(i)});
  }
  std::optional<messages::Attached> announced;
  std::uint64_t last = 0;
  while (!announced || last < announced->last_seq) {
    auto message = client.recv();
    ASSERT_TRUE(message) << "stopped after " << last;
    if (auto* again = std::get_if<messages::Attached>(&*message)) announced = *again;
    if (auto* event = std::get_if<Event>(&*message)) last = event->seq;
  }
  EXPECT_EQ(announced->conversation, other);
  EXPECT_EQ(announced->last_seq, 51u);

  auto next = state.record(other, messages::TextDelta{"live"});
  auto message = client.recv();
  ASSERT_TRUE(message && std::holds_alternative<Event>(*message))
      << (message ? messages::describe(*message) : std::string("nothing"));
  EXPECT_EQ(std::get<Event>(*message).seq, next.seq);
  EXPECT_TRUE(client.end());
}

// An event shortened to what the log takes still reaches the Client when it
// pages back: a page empty before its first event would tell it that the
// Conversation begins there, and everything older would be out of reach.
TEST(ConversationStream, EventsAsLargeAsTheLogTakesComeInOlderPages) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  const std::string huge(std::size_t{2} << 20, 'x');
  const AgentEvent large[] = {
      messages::PromptAccepted{huge, 1, 0},
      messages::TextDelta{huge},
      messages::ToolFinished{.output = huge},
  };
  for (const auto& event : large) {
    state.record(id, messages::TextDelta{"before"});
    state.record(id, event);
  }
  const std::uint64_t n = 2 * std::size(large);
  Client client(state);
  client.send(messages::Attach{id, n, 0});
  EXPECT_EQ(client.next<messages::Attached>().last_seq, n);
  for (std::uint64_t seq = 2; seq <= n; seq += 2) {
    client.send(messages::Older{seq + 1, 1});
    auto page = client.next<messages::OlderPage>();
    ASSERT_FALSE(page.events.empty()) << "before " << seq + 1;
    EXPECT_EQ(page.events.back().seq, seq);
  }
  EXPECT_TRUE(client.end());

  // The pieces the Agent's text is cut into are carried whole.
  AgentEvent piece = messages::TextDelta{std::string(kMaxEventText, 'y')};
  EXPECT_EQ(fit_event(piece), 0u);
}

// A Server that kept events only to the log's limit stored some that no
// page can carry as they are. The Client must still be able to page past
// them: an empty page would tell it that the Conversation begins there.
asio::awaitable<void> store_as_large_as_the_log_takes(std::shared_ptr<SessionShared> shared, ConversationId id) {
  auto store = co_await shared->store.lock();
  auto* c = store->conversation(id);
  std::string text(frame::kMaxBody, 'x');
  Event probe{c->events.size() + 1, messages::TextDelta{text}};
  text.resize(text.size() - (messages::encode_event_body(probe).size() - frame::kMaxBody));
  auto event = c->push_event(messages::TextDelta{std::move(text)}, 0);
  EXPECT_EQ(messages::encode_event_body(event).size(), frame::kMaxBody);
  EXPECT_TRUE(store->append_encoded_event(id, messages::encode_event_frame(event)));
}

TEST(ConversationStream, EventsStoredAtTheLogsLimitDoNotEndPaging) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  state.record(id, messages::TextDelta{"before"});
  state.run(store_as_large_as_the_log_takes(state.shared, id));
  state.record(id, messages::TextDelta{"after"});
  Client client(state);
  client.send(messages::Attach{id, 3, 0});
  EXPECT_EQ(client.next<messages::Attached>().last_seq, 3u);
  for (std::uint32_t limit : {1u, 2u, 3u}) {
    client.send(messages::Older{3, limit});
    auto page = client.next<messages::OlderPage>();
    ASSERT_EQ(seqs(page.events), std::vector<std::uint64_t>{2}) << limit;
    const auto& text = std::get<messages::TextDelta>(page.events[0].kind).text;
    EXPECT_TRUE(text.starts_with("xxx") && text.ends_with("…")) << text.size();
  }
  client.send(messages::Older{2, 1});
  EXPECT_EQ(seqs(client.next<messages::OlderPage>().events), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(client.end());
}

// Runs `work` beside the recording of one event in `meanwhile`: whether
// that event was stored before the work was done, and what the work gave.
template <class Work>
auto while_recording(testing::SessionFixture& state, ConversationId meanwhile, Work work) {
  using T = typename decltype(work())::value_type;
  bool done = false;
  auto both = [&]() -> asio::awaitable<std::pair<bool, Result<T>>> {
    auto executor = co_await asio::this_coro::executor;
    auto marked = [&]() -> asio::awaitable<T> {
      auto out = co_await work();
      done = true;
      co_return out;
    };
    auto working = rt::spawn(executor, marked(), "work");
    std::vector<std::pair<ConversationId, AgentEvent>> one;
    one.emplace_back(meanwhile, messages::TextDelta{"meanwhile"});
    auto recorded = co_await record_events(state.shared, std::move(one));
    EXPECT_TRUE(recorded.front());
    bool recorded_first = !done;
    co_return std::pair{recorded_first, co_await working.join()};
  };
  return state.run(both());
}

// What a stream sends for an Attach of the Conversation: Attached, then its
// history as the pieces come, until it ends or the Conversation is gone.
struct Copied {
  AttachedEvents attached;
  std::vector<Bytes> frames;
};
asio::awaitable<Result<Copied>> attach_and_copy(std::shared_ptr<SessionShared> shared, ConversationId id) {
  auto attached = co_await attach_events(shared, id, 0, 0);
  if (!attached) co_return fail(std::move(attached.error()));
  Copied out;
  out.frames.push_back(attached->attached);
  auto next = attached->after;
  while (next < attached->last_seq) {
    auto piece = co_await attached_piece(shared, attached->conversation, next, attached->last_seq);
    if (!piece) break;
    next += piece->size();
    std::move(piece->begin(), piece->end(), std::back_inserter(out.frames));
  }
  out.attached = std::move(*attached);
  co_return std::move(out);
}

// The sequence numbers of the Event frames.
std::vector<std::uint64_t> event_seqs(std::span<const Bytes> frames) {
  std::vector<std::uint64_t> out;
  for (const auto& sent : frames) {
    auto parsed = frame::parse(sent);
    EXPECT_TRUE(parsed && *parsed);
    if (!parsed || !*parsed) break;
    auto message = messages::decode_conversation((*parsed)->frame.type, (*parsed)->frame.body);
    auto* event = message ? std::get_if<Event>(&*message) : nullptr;
    EXPECT_TRUE(event);
    if (!event) break;
    out.push_back(event->seq);
  }
  return out;
}

// A long history is copied and encoded a piece at a time: events recorded
// meanwhile, in this Conversation or another, are stored without waiting
// for the whole of it, and the history still ends where the attach began.
TEST(ConversationStream, RecordingGoesOnWhileALongHistoryIsEncoded) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  auto other = state.create_conversation();
  constexpr std::uint64_t kHistory = 2000;
  std::vector<std::pair<ConversationId, AgentEvent>> history;
  for (std::uint64_t i = 0; i < kHistory; ++i) history.emplace_back(id, messages::TextDelta{std::to_string(i)});
  for (const auto& stored : state.run(record_events(state.shared, std::move(history)))) ASSERT_TRUE(stored);

  for (const auto& meanwhile : {id, other}) {
    const std::uint64_t n = state.events(id).size();
    auto outcome = while_recording(state, meanwhile, [&] { return attach_and_copy(state.shared, id); });
    EXPECT_TRUE(outcome.first) << "the event waited for the whole history";
    ASSERT_TRUE(outcome.second && *outcome.second);
    const auto& got = **outcome.second;
    EXPECT_EQ(got.attached.last_seq, n);
    ASSERT_EQ(got.frames.size(), n + 1);
    EXPECT_EQ(event_seqs(std::span<const Bytes>(got.frames).subspan(1)), range(1, n));
  }
}

// A page that widens back to the start of a long turn is copied and encoded
// with the store let go: events recorded meanwhile, in this Conversation or
// another, are stored without waiting for it, and the page is still the
// newest events of the turn that fit one frame.
TEST(ConversationStream, RecordingGoesOnWhileALongOlderPageIsBuilt) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  auto other = state.create_conversation();
  // One turn of about 3 MB: no frame takes it whole.
  constexpr std::uint64_t kTurn = 3000;
  std::vector<std::pair<ConversationId, AgentEvent>> history;
  history.emplace_back(id, messages::PromptAccepted{"p", 1, 0});
  for (std::uint64_t i = 0; i < kTurn; ++i) {
    history.emplace_back(id, messages::TextDelta{std::string(1000, static_cast<char>('a' + i % 26))});
  }
  for (const auto& stored : state.run(record_events(state.shared, std::move(history)))) ASSERT_TRUE(stored);
  const std::uint64_t n = kTurn + 1;

  struct Case {
    messages::Older older;
    bool whole;
  } cases[] = {
      {{n + 1, 1}, false},  // widened back to the turn start at 1
      {{3, 1}, true},
  };
  for (const auto& k : cases) {
    for (const auto& meanwhile : {id, other}) {
      SCOPED_TRACE(k.older.before_seq);
      auto page_of = [&]() -> asio::awaitable<std::vector<Event>> {
        auto store = co_await state.shared->store.lock();
        auto page = older_page(*store->conversation(id), k.older.before_seq, k.older.limit);
        co_return std::vector<Event>(page.begin(), page.end());
      };
      const auto page = state.run(page_of());
      ASSERT_FALSE(page.empty());

      auto outcome = while_recording(state, meanwhile, [&] { return older_page_frame(state.shared, id, k.older); });
      if (!k.whole) {
        EXPECT_TRUE(outcome.first) << "the event waited for the whole page";
      }
      ASSERT_TRUE(outcome.second && *outcome.second);
      const Bytes& frame = **outcome.second;
      EXPECT_TRUE(messages::frame_fits(frame));
      auto parsed = frame::parse(frame);
      ASSERT_TRUE(parsed && *parsed);
      auto message = messages::decode_conversation((*parsed)->frame.type, (*parsed)->frame.body);
      ASSERT_TRUE(message);
      auto* got = std::get_if<messages::OlderPage>(&*message);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->conversation, id);
      const std::size_t kept = got->events.size();
      ASSERT_LE(kept, page.size());
      EXPECT_TRUE(std::equal(got->events.begin(), got->events.end(), page.end() - static_cast<std::ptrdiff_t>(kept)));
      if (k.whole) {
        EXPECT_EQ(kept, page.size());
      } else {
        // As many as fit: one event more would not.
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, page.size());
        std::vector<Event> more(page.end() - static_cast<std::ptrdiff_t>(kept + 1), page.end());
        EXPECT_FALSE(messages::frame_fits(messages::encode_conversation(messages::OlderPage{id, std::move(more)})));
      }
    }
  }
}

// A Conversation removed while a long history of it is still being copied
// costs the attaching stream nothing: a removal before the attach is
// answered with the current Conversation, one after it ends the history
// where it got to (nothing of a removed Conversation is left to send),
// never with an error that would end the stream.
TEST(ConversationStream, AConversationRemovedDuringAnAttachEndsNoStream) {
  testing::SessionFixture state({});
  auto current = state.create_conversation();
  state.record(current, messages::TextDelta{"current"});
  constexpr std::uint64_t kHistory = 1000;
  // The removal is let in after more and more steps of the runtime, so that
  // it meets the attach before, during and after its copying.
  for (int steps = 0; steps < 40; steps += 3) {
    SCOPED_TRACE(steps);
    auto gone = state.create_conversation();
    std::vector<std::pair<ConversationId, AgentEvent>> history;
    for (std::uint64_t i = 0; i < kHistory; ++i) history.emplace_back(gone, messages::TextDelta{std::to_string(i)});
    for (const auto& stored : state.run(record_events(state.shared, std::move(history)))) ASSERT_TRUE(stored);
    {
      // The current one again: the removed one was the last used.
      auto store = state.run(state.shared->store.lock());
      ASSERT_TRUE(store->record_event(current, messages::TextDelta{"again"}, 1));
    }
    const std::uint64_t current_n = state.events(current).size();

    auto attach_and_remove = [&]() -> asio::awaitable<Result<Result<Copied>>> {
      auto executor = co_await asio::this_coro::executor;
      auto attaching = rt::spawn(executor, attach_and_copy(state.shared, gone), "attach");
      for (int i = 0; i < steps; ++i) co_await asio::post(executor, asio::use_awaitable);
      {
        auto store = co_await state.shared->store.lock();
        EXPECT_TRUE(store->remove_conversation(gone));
      }
      co_return co_await attaching.join();
    };
    auto joined = state.run(attach_and_remove());
    ASSERT_TRUE(joined);
    auto& attached = *joined;
    ASSERT_TRUE(attached) << attached.error().joined();
    const auto& sent = attached->frames;
    ASSERT_FALSE(sent.empty());
    const auto events = event_seqs(std::span<const Bytes>(sent).subspan(1));
    if (attached->attached.conversation == gone) {
      EXPECT_EQ(attached->attached.last_seq, kHistory);
      EXPECT_EQ(events, range(1, events.size()));
    } else {
      EXPECT_EQ(attached->attached.conversation, current);
      EXPECT_EQ(attached->attached.last_seq, current_n);
      EXPECT_EQ(events, range(1, current_n));
    }
  }
}

// Tells the test thread that the runtime got to it.
asio::awaitable<void> reach(std::shared_ptr<std::promise<void>> reached) {
  reached->set_value();
  co_return;
}

// A piece of an attachment goes to its file off the runtime thread: while
// it waits on a file that takes it slowly (here a FIFO whose reader takes
// nothing), every other stream and task of the Server goes on.
TEST(ConversationStream, AnAttachmentWaitingOnTheDiskHoldsUpNothingElse) {
  testing::SessionFixture state({});
  Client client(state);
  client.send(messages::Attach{});
  (void)client.next<messages::Attached>();
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

  // The first Prompt's piece makes the stream's folder of attachments.
  client.send(messages::Prompt{.text = "first", .attachment_count = 2, .request_id = 1});
  client.send(messages::PromptChunk{1, 0, png, false});
  std::filesystem::path folder;
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(state.state_dir() / "attachments", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (std::filesystem::exists(it->path() / "1-0", ec)) folder = it->path();
    }
    return !folder.empty();
  }));
  // The second Prompt's attachment lands in a FIFO, several times larger
  // than the pipe holds.
  auto slow = folder / "2-0";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  const int reader = ::open(slow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int room = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  Bytes piece(static_cast<std::size_t>(room) * 4, 0);
  std::copy(png.begin(), png.end(), piece.begin());
  client.send(messages::Prompt{.text = "second", .attachment_count = 1, .request_id = 2});
  client.send(messages::PromptChunk{2, 0, piece, false});
  // The pipe is full: the writer waits in the middle of the piece.
  const bool waiting = testing::eventually([&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= room;
  });

  auto reached = std::make_shared<std::promise<void>>();
  auto answered = reached->get_future();
  rt::spawn(state.runtime.executor(), reach(reached), "meanwhile");
  const bool went_on = waiting && answered.wait_for(60s) == std::future_status::ready;

  // The writer is let go either way.
  std::size_t drained = 0;
  std::vector<char> sink(static_cast<std::size_t>(room));
  const bool whole = testing::eventually([&] {
    auto n = ::read(reader, sink.data(), sink.size());
    if (n > 0) drained += static_cast<std::size_t>(n);
    return drained >= piece.size();
  });
  ::close(reader);
  EXPECT_TRUE(waiting) << "the piece never filled the pipe";
  EXPECT_TRUE(went_on) << "the runtime stood still while the attachment was written";
  EXPECT_TRUE(whole);
  EXPECT_EQ(drained, piece.size());
  EXPECT_TRUE(client.end());
}

asio::awaitable<void> hold_live_activities(std::shared_ptr<SessionShared> shared,
                                           std::shared_ptr<std::promise<void>> held,
                                           std::shared_ptr<rt::Notify> go_on) {
  auto entries = co_await shared->live_activities.lock();
  held->set_value();
  co_await go_on->wait();
}

asio::awaitable<bool> agent_ready(std::shared_ptr<SessionShared> shared) {
  auto info = co_await shared->agent_info.lock();
  co_return !info->version.empty();
}

// Two ends of one turn at once: the Agent's error written for it (its host
// reported it unavailable) and the phone's Interrupt, which with no working
// Agent ends the turn itself. Whichever ends the turn first starts the
// Prompt waiting behind it; the other must leave that one running. Ending
// it too left it accepted but never finished: kept from the host, or worked
// on there while the Conversation showed no turn.
TEST(ConversationStream, AnInterruptBesideTheAgentsErrorEndsOneTurnNotTwo) {
  testing::TempDir scratch;
  auto received = scratch.path() / "host.log";
  auto go = scratch.path() / "go";
  testing::SessionFixture state(testing::stand_in_command({"log=" + received.string()}));
  ASSERT_TRUE(testing::eventually([&] { return state.run(agent_ready(state.shared)); }));
  auto id = state.create_conversation();
  state.start_turn(id);
  auto waiting = state.run(submit_prompt(state.shared, id, "await:" + go.string() + " text:second", {}, 2, false));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().joined();
  ASSERT_EQ(waiting->kind, SubmitOutcome::Kind::queued);
  Client client(state);
  client.send(messages::Attach{id, 0, 0});
  (void)client.next<messages::Attached>();

  // Every recorded event passes the live activities: held there, both ends
  // have written their event before either ends the turn.
  auto held = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<rt::Notify>();
  auto holder = rt::spawn(state.runtime.executor(), hold_live_activities(state.shared, held, go_on), "holder");
  held->get_future().wait();
  auto handler = rt::spawn(state.runtime.executor(),
                           handle_agent_event(state.shared, agent::from_agent::Unavailable{"no credits"}), "handler");
  auto recorded = [&](const AgentEvent& kind) {
    auto events = state.events(id);
    return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; });
  };
  ASSERT_TRUE(testing::eventually([&] { return recorded(messages::AgentError{11, "no credits"}); }));
  client.send(messages::Interrupt{});
  ASSERT_TRUE(testing::eventually([&] { return recorded(messages::Interrupted{}); }));
  go_on->notify();
  (void)state.run(holder.join());
  auto handled = state.run(handler.join());
  ASSERT_TRUE(handled.has_value());
  ASSERT_TRUE(*handled) << handled->error().joined();
  // The Interrupt is done once the next request is answered.
  client.send(messages::ListConversations{7});
  while (true) {
    auto message = client.recv();
    ASSERT_TRUE(message);
    if (std::holds_alternative<messages::ConversationList>(*message)) break;
  }

  // The waiting Prompt's turn runs, at the host.
  EXPECT_TRUE(state.turn_running(id));
  EXPECT_TRUE(recorded(messages::PromptAccepted{"await:" + go.string() + " text:second", 2, 0}));
  auto host_got = [&] {
    auto text = fs::read_file(received);
    return text && text->find("text:second") != std::string::npos;
  };
  EXPECT_TRUE(testing::eventually(host_got));
  ASSERT_TRUE(fs::write_file(go, ""));
  ASSERT_TRUE(testing::eventually([&] {
    auto events = state.events(id);
    return !state.turn_running(id) && std::holds_alternative<messages::TurnFinished>(events.back().kind);
  }));
  EXPECT_TRUE(recorded(messages::TextDelta{"second"}));
  EXPECT_TRUE(client.end());
}

// Another phone deletes the Conversation this stream follows (a Conversation
// without a turn may go at any time): what the stream then asks of it, a
// Prompt that the Agent would take, an Interrupt with no Agent to answer it,
// concerns a Conversation that is gone. It is dropped, and the stream goes
// on with its next message instead of ending.
TEST(ConversationStream, WhatIsAskedOfADeletedConversationEndsNoStream) {
  for (bool host : {true, false}) {
    SCOPED_TRACE(host ? "with the Agent" : "without an Agent");
    testing::SessionFixture state(host ? testing::stand_in_command() : std::vector<std::string>{});
    if (host) {
      ASSERT_TRUE(testing::eventually([&] { return state.run(agent_ready(state.shared)); }));
    }
    auto gone = state.create_conversation();
    state.record(gone, messages::TextDelta{"before"});
    Client client(state);
    client.send(messages::Attach{gone, 0, 0});
    EXPECT_EQ(client.next<messages::Attached>().conversation, gone);
    (void)client.next<Event>();
    {
      auto store = state.run(state.shared->store.lock());
      ASSERT_TRUE(store->remove_conversation(gone));
    }
    client.send(messages::Prompt{.text = "text:late", .request_id = 3});
    client.send(messages::Interrupt{});
    client.send(messages::NewContext{});
    client.send(messages::ListConversations{7});
    std::optional<messages::ConversationMessage> message;
    while ((message = client.recv()) && !std::holds_alternative<messages::ConversationList>(*message)) {
    }
    EXPECT_TRUE(message) << "the stream ended";
    auto ended = client.end();
    EXPECT_TRUE(ended) << ended.error().joined();
    auto store = state.run(state.shared->store.lock());
    EXPECT_EQ(store->conversation(gone), nullptr);
    EXPECT_FALSE(std::filesystem::exists(state.shared->settings->state_dir / "conversations" / text::hex(gone)));
  }
}

// Two phones follow one Conversation while a turn writes, a third leaves in
// the middle of its history: each that stays gets every event after its
// position once and in order, as the log on disk holds it. The broadcast
// keeps four events, so the phones also catch up while their histories go.
TEST(ConversationStream, TwoPhonesFollowATurnWhileAThirdLeavesMidHistory) {
  const ConversationId id{7, 7, 7};
  constexpr std::uint64_t kStored = 5000;
  constexpr std::uint64_t kLive = 300;
  testing::SessionFixture state(
      {},
      [&](main::Settings& s) {
        Bytes frames;
        for (std::uint64_t seq = 1; seq <= kStored; ++seq) {
          AgentEvent kind = seq % 97 == 1 ? AgentEvent(messages::PromptAccepted{fmt::format("p{}", seq)})
                                          : AgentEvent(messages::TextDelta{fmt::format("t{}", seq)});
          auto f = messages::encode_event_frame(Event{seq, kind});
          frames.insert(frames.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(store::append_event_frames(store::conversation_dir(s.state_dir, id), frames, 0));
      },
      4);
  Client a(state), b(state), c(state);
  a.send(messages::Attach{id, 0, 0});
  b.send(messages::Attach{id, kStored / 2, 0});
  c.send(messages::Attach{id, 0, 0});
  EXPECT_EQ(c.next<messages::Attached>().last_seq, kStored);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.next<Event>().seq, static_cast<std::uint64_t>(i + 1));
  c.pipe.finish();
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kLive; ++i) state.record(id, messages::TextDelta{fmt::format("live{}", i)});
  });
  auto follow = [&](Client& client, std::uint64_t from) {
    std::vector<Event> seen;
    std::uint64_t want = from;
    while (want < kStored + kLive) {
      auto message = client.recv();
      if (!message) break;
      if (auto* event = std::get_if<Event>(&*message)) {
        EXPECT_EQ(event->seq, want + 1);
        want = event->seq;
        seen.push_back(*event);
      }
    }
    return seen;
  };
  auto seen_a = follow(a, 0);
  auto seen_b = follow(b, kStored / 2);
  writer.join();
  auto stored = state.events(id);
  ASSERT_EQ(stored.size(), kStored + kLive);
  EXPECT_EQ(seen_a, stored);
  EXPECT_EQ(seen_b, std::vector<Event>(stored.begin() + kStored / 2, stored.end()));
  auto on_disk = store::load_server_state(state.state_dir());
  ASSERT_TRUE(on_disk) << on_disk.error().joined();
  EXPECT_EQ(on_disk->conversation(id)->events, stored);
  EXPECT_TRUE(a.end());
  EXPECT_TRUE(b.end());
  (void)state.run(c.handler.join());
}

}  // namespace
}  // namespace vemor::session
