// The Conversation stream and the Control stream's Conversation requests
// against the built Server, driven by two paired phones: attaching, paging,
// new Conversations and contexts, the list, refusals of requests out of
// order, deletion seen by both phones, push tokens, and a restart that
// keeps every event.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/state/store.h"
#include "tests/support/paired_phones.h"

namespace vemor::testing::conversation_stream_test {
namespace {

using namespace std::chrono_literals;
using messages::ConversationId;
using messages::Event;

struct TwoPhones : PairedPhones {
  void start(std::vector<std::string> extra = {}, RunOptions options = {}) {
    options.env["SPDLOG_LEVEL"] = "debug";
    r.start(std::move(extra), options);
  }
};

// Both phones are told the error on their Control streams.
void both_told(TwoPhones& t, std::uint32_t code, const std::string& text) {
  for (auto* phone : {&t.first, &t.second}) {
    auto error = phone->wait_control<messages::Error>();
    ASSERT_TRUE(error) << error.error().joined();
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->description, text);
  }
}

std::vector<Event> events_of(Phone& phone, std::size_t n) {
  std::vector<Event> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto event = phone.next<Event>();
    EXPECT_TRUE(event) << event.error().joined();
    if (!event) break;
    out.push_back(std::move(*event));
  }
  return out;
}

TEST(ConversationStreamLive, AttachesPagesAndRefusesWhatComesOutOfOrder) {
  TwoPhones t;
  t.start();
  t.connect(true);
  auto& a = t.first;

  // Before Attach, a Prompt and a picture's part are refused on every phone.
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "early", .request_id = 1}));
  both_told(t, 90, "Prompt před Attach");
  ASSERT_TRUE(a.conversation->send(messages::PromptChunk{1, 0, Bytes{1, 2}, true}));
  both_told(t, 90, "část přílohy před Attach");

  // A Server without Conversations makes one.
  ASSERT_TRUE(a.conversation->send(messages::Attach{}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ(attached->last_seq, 0u);
  EXPECT_FALSE(attached->caught_up);
  EXPECT_EQ(attached->first_seq, 1u);
  auto first_id = attached->conversation;

  // Frames that are no Conversation message, and messages only the Server
  // sends, are logged and dropped; the stream goes on.
  ASSERT_TRUE(a.conversation->send_raw(frame::encode(99, Bytes{0xa0}).value()));
  ASSERT_TRUE(a.conversation->send(messages::Attached{first_id, 5, true, 1}));
  EXPECT_TRUE(t.r.server->wait_for("conversation: neznámý typ zprávy Konverzace 99"));
  EXPECT_TRUE(t.r.server->wait_for("conversation: Attached { conversation: ["));

  messages::Prompt elsewhere{.text = "x", .request_id = 2, .conversation = ConversationId{7}};
  ASSERT_TRUE(a.conversation->send(elsewhere));
  both_told(t, 90, "Prompt patří do jiné Konverzace, než je otevřená. Pošli ho znovu.");
  EXPECT_TRUE(t.r.server->wait_for("session: a Prompt for 07000000000000000000000000000000 while attached to " +
                                   text::hex(first_id) + " — refused"));
  ASSERT_TRUE(a.conversation->send(messages::PromptChunk{5, 0, Bytes{1}, true}));
  both_told(t, 90, "část přílohy k neznámému Promptu");
  EXPECT_TRUE(t.r.server->wait_for("attachment: část přílohy k neznámému Promptu"));

  // This build has no agent host: the Prompt is refused with the reason and
  // nothing is queued.
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "work", .request_id = 3}));
  both_told(t, 10, "starting the Agent host (/nonexistent/agent-host): No such file or directory (os error 2)");
  // Without a working host an interrupt is recorded here.
  ASSERT_TRUE(a.conversation->send(messages::Interrupt{}));
  auto interrupted = a.next<Event>();
  ASSERT_TRUE(interrupted) << interrupted.error().joined();
  EXPECT_EQ(*interrupted, (Event{1, messages::Interrupted{}}));

  // A new Conversation with a topic: attached at once, the topic its first event.
  ASSERT_TRUE(a.conversation->send(messages::NewConversation{"Přihlášení"}));
  attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached);
  auto second_id = attached->conversation;
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ((std::tuple{attached->last_seq, attached->caught_up, attached->first_seq}), (std::tuple{0u, false, 1u}));
  auto topic = a.next<Event>();
  ASSERT_TRUE(topic);
  EXPECT_EQ(*topic, (Event{1, messages::ConversationTopic{"Přihlášení"}}));

  // Two context resets in a row record one.
  ASSERT_TRUE(a.conversation->send(messages::NewContext{}));
  ASSERT_TRUE(a.conversation->send(messages::NewContext{}));
  auto reset = a.next<Event>();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, (Event{2, messages::ContextReset{}}));

  ASSERT_TRUE(a.conversation->send(messages::ListConversations{7}));
  auto list = a.next<messages::ConversationList>();
  ASSERT_TRUE(list) << list.error().joined();
  EXPECT_EQ(list->request_id, 7u);
  ASSERT_EQ(list->conversation.size(), 2u);
  EXPECT_LT(list->conversation[0].id, list->conversation[1].id);
  for (const auto& summary : list->conversation) {
    if (summary.id == second_id) {
      EXPECT_EQ(summary.last_seq, 2u);
      EXPECT_EQ(summary.topic, "Přihlášení");
      EXPECT_EQ(summary.name, "Přihlášení");
    } else {
      EXPECT_EQ(summary.last_seq, 1u);
    }
  }

  ASSERT_TRUE(a.conversation->send(messages::Older{3, 0}));
  auto page = a.next<messages::OlderPage>();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->conversation, second_id);
  ASSERT_EQ(page->events.size(), 2u);  // no turn start: back to the first event
  ASSERT_TRUE(a.conversation->send(messages::Older{1, 10}));
  page = a.next<messages::OlderPage>();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());

  // The second phone attaches with a tail and sees the same events.
  ASSERT_TRUE(t.second.conversation->send(messages::Attach{second_id, 0, 1}));
  attached = t.second.next<messages::Attached>();
  ASSERT_TRUE(attached);
  EXPECT_EQ((std::tuple{attached->last_seq, attached->caught_up, attached->first_seq}), (std::tuple{2u, true, 1u}));
  EXPECT_EQ(events_of(t.second, 2), (std::vector<Event>{*topic, *reset}));
  // Attached where the phone already is: nothing more.
  ASSERT_TRUE(t.second.conversation->send(messages::Attach{second_id, 2, 0}));
  attached = t.second.next<messages::Attached>();
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->caught_up);
  EXPECT_EQ(attached->first_seq, 3u);

  // Deleting reaches both phones and removes the folder; twice is refused.
  ASSERT_TRUE(a.control->send(messages::ConversationDelete{first_id}));
  for (auto* phone : {&t.first, &t.second}) {
    auto deleted = phone->wait_control<messages::ConversationDeleted>();
    ASSERT_TRUE(deleted) << deleted.error().joined();
    EXPECT_EQ(deleted->conversation, first_id);
  }
  EXPECT_TRUE(t.r.server->wait_for("conversation " + text::hex(first_id) + " deleted"));
  EXPECT_FALSE(fs::exists(t.r.state() / "conversations" / text::hex(first_id)));
  ASSERT_TRUE(a.control->send(messages::ConversationDelete{first_id}));
  auto refused = a.wait_control<messages::Error>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (messages::Error{12, "Konverzace už neexistuje"}));

  // A message only the Server sends is dropped; the Control stream goes on.
  ASSERT_TRUE(a.control->send(messages::PushState{true, "x"}));
  EXPECT_TRUE(t.r.server->wait_for("control: PushState { supported: true, reason: \"x\" } does not belong here "
                                   "from the Client"));
  ASSERT_TRUE(a.control->send(messages::Ping{}));
  EXPECT_TRUE(a.wait_control<messages::Pong>());

  // The events outlive a restart unchanged.
  t.r.server->signal(SIGTERM);
  ASSERT_EQ(t.r.server->wait_exit(), 0) << t.r.server->output();
  t.start();
  t.connect(false);
  ASSERT_TRUE(t.first.conversation->send(messages::Attach{second_id, 0, 0}));
  attached = t.first.next<messages::Attached>();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->last_seq, 2u);
  EXPECT_EQ(events_of(t.first, 2), (std::vector<Event>{*topic, *reset}));
}

TEST(ConversationStreamLive, PushTokensApprovalsFromNotificationsAndLiveActivities) {
  TwoPhones t;
  t.start();
  t.connect(true);
  auto& a = t.first;
  ASSERT_TRUE(a.conversation->send(messages::Attach{}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached);

  // Without a Service nothing can be pushed; the token is kept all the same.
  ASSERT_TRUE(a.control->send(messages::PushToken{"push-token-1", 2}));
  auto state = a.wait_control<messages::PushState>();
  ASSERT_TRUE(state) << state.error().joined();
  EXPECT_EQ(*state, (messages::PushState{false, "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat"}));
  auto clients = fs::read_file(t.r.state() / "clients.json").value();
  EXPECT_NE(clients.find("\"push_token\": \"push-token-1\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("\"push_platform\": 2"), std::string::npos) << clients;

  // A decision on an approval nobody waits for is only logged.
  ASSERT_TRUE(a.control->send(messages::ApprovalDecide{attached->conversation, 9, true}));
  EXPECT_TRUE(t.r.server->wait_for("approvals: decision on 9 that is no longer pending, ignored"));

  ASSERT_TRUE(a.control->send(messages::LiveActivity{attached->conversation, "activity-token", 2}));
  EXPECT_TRUE(t.r.server->wait_for("live activity: Android follows a turn"));
  ASSERT_TRUE(a.control->send(messages::LiveActivity{attached->conversation, "", 1}));
  ASSERT_TRUE(a.control->send(messages::ClientState{false}));
  ASSERT_TRUE(a.control->send(messages::Ping{}));
  EXPECT_TRUE(a.wait_control<messages::Pong>());
}

TEST(ConversationStreamLive, ALongHistoryArrivesWholeAtTheClientsPace) {
  TwoPhones t;
  // The stream's queue is made small, so that a short history is already
  // several times more than it may hold at once.
  constexpr std::size_t kUnsent = 32 * 1024;
  auto id = crypto::random_array<16>();
  constexpr std::uint64_t kEvents = 4000;
  Bytes frames;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    auto frame = messages::encode_event_frame(Event{seq, messages::TextDelta{fmt::format("část {}", seq)}});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  ASSERT_GT(frames.size(), 2 * kUnsent);
  ASSERT_TRUE(store::append_event_frames(store::conversation_dir(t.r.state(), id), frames, 0));
  RunOptions options;
  options.env["VEMOR_TEST_CONVERSATION_UNSENT"] = std::to_string(kUnsent);
  t.start({}, options);
  t.connect(true);
  ASSERT_TRUE(t.first.conversation->send(messages::Attach{id, 0, 0}));
  auto attached = t.first.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ(attached->last_seq, kEvents);
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    auto event = t.first.next<Event>();
    ASSERT_TRUE(event) << "after " << seq - 1 << ": " << event.error().joined();
    ASSERT_EQ(event->seq, seq);
  }
  EXPECT_EQ(t.r.server->count("does not read its Conversation stream"), 0u);
}

// Pages asked for in a burst are as much to read as a long history: each
// waits for room in the stream's queue, and a Client that reads them a
// little later gets every one, instead of losing its stream as a device
// that does not read.
TEST(ConversationStreamLive, OlderPagesAskedInABurstArriveAtTheClientsPace) {
  TwoPhones t;
  constexpr std::size_t kUnsent = 32 * 1024;
  auto id = crypto::random_array<16>();
  // Each event begins a turn, so that each page holds the one asked for;
  // together they are several times what the connection takes unread.
  constexpr std::uint64_t kEvents = 600;
  Bytes frames;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    std::string text(8000, static_cast<char>('a' + seq % 26));
    auto frame = messages::encode_event_frame(Event{seq, messages::PromptAccepted{std::move(text), 0, 0}});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(store::append_event_frames(store::conversation_dir(t.r.state(), id), frames, 0));
  RunOptions options;
  options.env["VEMOR_TEST_CONVERSATION_UNSENT"] = std::to_string(kUnsent);
  t.start({}, options);
  t.connect(true);
  ASSERT_TRUE(t.first.conversation->send(messages::Attach{id, kEvents, 0}));
  auto attached = t.first.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ(attached->last_seq, kEvents);
  for (std::uint64_t seq = kEvents; seq >= 1; --seq) {
    ASSERT_TRUE(t.first.conversation->send(messages::Older{seq + 1, 1}));
  }
  for (std::uint64_t seq = kEvents; seq >= 1; --seq) {
    auto page = t.first.next<messages::OlderPage>();
    ASSERT_TRUE(page) << "before " << seq + 1 << ": " << page.error().joined();
    ASSERT_EQ(page->events.size(), 1u);
    EXPECT_EQ(page->events.front().seq, seq);
  }
  EXPECT_EQ(t.r.server->count("does not read its Conversation stream"), 0u);
}

}  // namespace
}  // namespace vemor::testing::conversation_stream_test
