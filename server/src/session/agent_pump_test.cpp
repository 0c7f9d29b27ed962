#include "server/src/session/agent_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <asio/post.hpp>

#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/recording.h"
#include "tests/support/children.h"
#include "tests/support/git_gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
namespace fa = agent::from_agent;

messages::ConversationId id_of(std::uint8_t n) {
  messages::ConversationId id{};
  id.fill(n);
  return id;
}

// The merge rules on a clock the test sets.
TEST(TextMerger, MergesPerConversationWithinTheWindowAndUpTo2048Bytes) {
  const auto t0 = rt::Clock::time_point{} + 1h;
  const auto a = id_of(1), b = id_of(2);
  TextMerger merger;
  EXPECT_FALSE(merger.deadline());

  // a, b, c in one window: one buffer, due 60 ms after the first piece.
  EXPECT_TRUE(merger.add(a, "a", t0).empty());
  EXPECT_TRUE(merger.add(a, "b", t0 + 20ms).empty());
  EXPECT_TRUE(merger.add(a, "c", t0 + 59ms).empty());
  EXPECT_EQ(merger.deadline(), t0 + 60ms);
  EXPECT_EQ(merger.take(), (PendingText{a, "abc"}));
  EXPECT_FALSE(merger.deadline());

  // A first piece of 5000 bytes waits for its window like any other.
  EXPECT_TRUE(merger.add(a, std::string(5000, 'x'), t0).empty());
  EXPECT_EQ(merger.deadline(), t0 + 60ms);
  EXPECT_EQ(merger.take()->text.size(), 5000u);

  // Pieces that keep coming are written once they reach 2048 bytes; the
  // next piece starts a new buffer with a new window.
  EXPECT_TRUE(merger.add(a, std::string(1000, 'x'), t0).empty());
  EXPECT_TRUE(merger.add(a, std::string(1047, 'x'), t0 + 70ms).empty());
  auto due = merger.add(a, std::string(1, 'y'), t0 + 80ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].text.size(), 2048u);
  EXPECT_FALSE(merger.deadline());
  EXPECT_TRUE(merger.add(a, "z", t0 + 90ms).empty());
  EXPECT_EQ(merger.deadline(), t0 + 150ms);
  (void)merger.take();

  // A, B, A: three buffers, each written when the other Conversation speaks.
  EXPECT_TRUE(merger.add(a, "1", t0).empty());
  EXPECT_EQ(merger.add(b, "2", t0 + 1ms), (std::vector<PendingText>{{a, "1"}}));
  EXPECT_EQ(merger.deadline(), t0 + 61ms);
  EXPECT_EQ(merger.add(a, "3", t0 + 2ms), (std::vector<PendingText>{{b, "2"}}));
  EXPECT_EQ(merger.take(), (PendingText{a, "3"}));
  EXPECT_EQ(merger.take(), std::nullopt);
}

// The pump of a session, fed by the test instead of an agent host.
struct PumpHarness {
  testing::SessionFixture fixture;
  agent::FromAgentSender input;

  explicit PumpHarness(PumpClock clock = rt::Clock::now, std::function<void(main::Settings&)> adjust = nullptr)
      : fixture({}, std::move(adjust)) {
    // Each message weighs 1: the queued weight is the messages the pump has
    // not taken yet.
    auto [tx, rx] =
        rt::Queue<agent::HostMessage>::bounded(256, [](const agent::HostMessage&) { return std::size_t{1}; });
    input = std::move(tx);
    rt::spawn(fixture.runtime.executor(), agent_event_pump(fixture.shared, std::move(rx), std::move(clock)),
              "test pump");
  }
  void send(agent::FromAgent message) { send_of(0, std::move(message)); }
  // A message as the reader of the host's start `start` queues it.
  void send_of(std::uint64_t start, agent::FromAgent message) {
    agent::HostMessage queued{std::move(message), start};
    ASSERT_EQ(input.try_send(std::move(queued)), rt::TrySend::sent);
  }
  // Sends `messages` while the runtime's one thread is held, so that the
  // pump finds them all queued together however slow the machine: a pause
  // between them would otherwise pass the merging window.
  void send_together(std::vector<agent::FromAgent> messages) {
    auto held = std::make_shared<std::promise<void>>();
    std::promise<void> go;
    auto held_now = held->get_future();
    asio::post(fixture.runtime.executor(), [held, let_go = go.get_future()]() mutable {
      held->set_value();
      let_go.wait();
    });
    held_now.wait();
    for (auto& message : messages) send(std::move(message));
    go.set_value();
  }
  // The texts of the TextDelta events, once there are `n` events.
  std::vector<messages::Event> wait_events(const messages::ConversationId& id, std::size_t n) {
    std::vector<messages::Event> events;
    testing::eventually([&] { return (events = fixture.events(id)).size() >= n; });
    return events;
  }
};

std::string text_of(const messages::Event& event) {
  if (auto* delta = std::get_if<messages::TextDelta>(&event.kind)) return delta->text;
  return "<" + messages::describe(event) + ">";
}

TEST(AgentEventPump, TextIsMergedAndStoredBeforeWhatFollows) {
  PumpHarness h;
  auto a = h.fixture.create_conversation();
  auto b = h.fixture.create_conversation();
  auto hex_a = text::hex(a), hex_b = text::hex(b);
  std::string upper_a = hex_a;
  for (char& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::vector<agent::FromAgent> together;
  together.push_back(fa::Text{hex_a, "a"});
  together.push_back(fa::Text{upper_a, "b"});
  together.push_back(fa::Text{hex_a, "c"});
  h.send_together(std::move(together));
  auto events = h.wait_events(a, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0]), "abc");

  // A, B, A; then a tool start of A after its text.
  h.send(fa::Text{hex_a, "1"});
  h.send(fa::Text{hex_b, "2"});
  h.send(fa::Text{hex_a, "3"});
  h.send(fa::ToolStart{hex_a, "Bash", "ls"});
  events = h.wait_events(a, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(text_of(events[1]), "1");
  EXPECT_EQ(text_of(events[2]), "3");
  EXPECT_EQ(events[3].kind, (messages::AgentEvent{messages::ToolStarted{"Bash", "ls"}}));
  EXPECT_EQ(h.wait_events(b, 1).size(), 1u);

  // Only empty pieces: nothing; ids that are none go to the handler, which
  // drops them.
  h.send(fa::Text{hex_a, ""});
  h.send(fa::Text{hex_a, ""});
  h.send(fa::Text{hex_a.substr(1), "31 digits"});
  h.send(fa::Text{hex_a + "00", "34 digits"});
  h.send(fa::Text{"g" + hex_a.substr(1), "not hex"});
  h.send(fa::ToolEnd{hex_a, 0, "done"});
  events = h.wait_events(a, 5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].kind, (messages::AgentEvent{messages::ToolFinished{0, "done"}}));
  EXPECT_EQ(events[4].seq, 5u);
}

TEST(AgentEventPump, LargeTextArrivesWholeInSeveralEvents) {
  PumpHarness h;
  auto a = h.fixture.create_conversation();
  // 3 MiB of two-byte characters and one odd byte in front: the cuts must
  // fall between characters.
  std::string big = "x";
  while (big.size() < 3 * 1024 * 1024) big += "ž";
  h.send(fa::Text{text::hex(a), big});
  h.send(fa::Interrupted{text::hex(a)});
  auto events = h.wait_events(a, 5);
  ASSERT_EQ(events.size(), 5u);
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    auto piece = text_of(events[i]);
    EXPECT_TRUE(text::is_utf8(piece));
    EXPECT_EQ(events[i].seq, i + 1);
    joined += piece;
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(events[4].kind, (messages::AgentEvent{messages::Interrupted{}}));
}

TEST(AgentEventPump, FailuresAreLoggedAndTheNextMessageIsHandled) {
  PumpHarness h;
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  auto a = h.fixture.create_conversation();
  auto missing = text::hex(id_of(7));
  h.send(fa::ToolStart{missing, "Bash", ""});
  h.send(fa::Text{missing, "lost"});
  h.send(fa::Port{text::hex(a), 5173, true});
  auto events = h.wait_events(a, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, (messages::AgentEvent{messages::SystemNote{"Aplikace naslouchá na portu 5173"}}));
  EXPECT_TRUE(log.wait_for("warning agent: the message cannot be processed: Konverzace " + missing + " neexistuje"));
  EXPECT_TRUE(log.wait_for("warning agent: text se nepodařilo zapsat: Konverzace " + missing + " neexistuje"));
}

// The end of a turn waits for the snapshot of the working tree, which can take
// minutes (a huge tree, git waiting on a remote for what a partial clone left
// out). The other Conversations' messages must not wait with it, and what
// comes for the Conversation itself is recorded after its turn's end.
TEST(AgentEventPump, ASlowTurnEndHoldsOnlyItsOwnConversation) {
  testing::GitGate gate;
  testing::ScopedEnv env;
  for (const auto& [name, value] : gate.env()) env.set(name, value);
  PumpHarness h;
  auto a = h.fixture.create_conversation();
  auto b = h.fixture.create_conversation();
  auto hex_a = text::hex(a), hex_b = text::hex(b);
  h.fixture.start_turn(a);
  h.fixture.start_turn(b);
  // The turn of A had a snapshot before it: its end takes one now, and
  // that one is held.
  h.fixture.shared->turn_snapshots->put(a, std::string(40, '1'));

  h.send(fa::Text{hex_a, "before"});
  h.send(fa::TurnEnd{hex_a, "done", std::nullopt});
  h.send(fa::Text{hex_a, "after"});
  h.send(fa::ToolEnd{hex_a, 0, "ok"});
  h.send(fa::Text{hex_b, "meanwhile"});
  h.send(fa::ToolStart{hex_b, "Bash", "ls"});
  h.send(fa::TurnEnd{hex_b, "done too", std::nullopt});
  // The host goes after it ended A's turn: that end comes first, and the
  // host's going then finds the turn over.
  h.send(fa::Unavailable{"gone"});
  h.send(fa::Text{hex_b, "last"});
  auto events_b = h.wait_events(b, 3);
  ASSERT_EQ(events_b.size(), 3u) << "the other Conversation waited for the snapshot";
  EXPECT_EQ(text_of(events_b[0]), "meanwhile");
  EXPECT_EQ(events_b[1].kind, (messages::AgentEvent{messages::ToolStarted{"Bash", "ls"}}));
  EXPECT_TRUE(std::holds_alternative<messages::TurnFinished>(events_b[2].kind));
  EXPECT_FALSE(h.fixture.turn_running(b));
  // A has only what came before its turn's end, and its turn still runs.
  auto events_a = h.fixture.events(a);
  ASSERT_EQ(events_a.size(), 1u);
  EXPECT_EQ(text_of(events_a[0]), "before");
  EXPECT_TRUE(h.fixture.turn_running(a));

  gate.open();
  events_a = h.wait_events(a, 4);
  ASSERT_EQ(events_a.size(), 4u);
  EXPECT_EQ(events_a[1].kind,
            (messages::AgentEvent{messages::TurnFinished{"done", std::nullopt, std::nullopt}}));
  EXPECT_EQ(text_of(events_a[2]), "after");
  EXPECT_EQ(events_a[3].kind, (messages::AgentEvent{messages::ToolFinished{0, "ok"}}));
  EXPECT_FALSE(h.fixture.turn_running(a));
  // The message after the host's going is in: it has been handled.
  events_b = h.wait_events(b, 4);
  ASSERT_EQ(events_b.size(), 4u);
  EXPECT_EQ(text_of(events_b[3]), "last");
  EXPECT_EQ(h.fixture.events(a).size(), 4u);
}

// Choosing another Agent ends the running turns once the new host is in
// place: the text the old host wrote before, still being merged, belongs to
// its turn and is recorded before the turn's end, not after it.
TEST(AgentEventPump, MergedTextComesBeforeTheEndOfItsTurnBySwitch) {
  // A clock that goes back an hour at each reading: the window the pump
  // waits out after a piece never passes, so the piece stays merged until
  // something else writes it.
  auto readings = std::make_shared<std::atomic<int>>(0);
  PumpHarness h([readings] { return rt::Clock::time_point{} + 1000h - std::chrono::hours(++*readings); });
  auto a = h.fixture.create_conversation();
  h.fixture.start_turn(a);
  h.send(fa::Text{text::hex(a), "h5"});
  ASSERT_TRUE(testing::eventually([&] { return h.input.queued_weight() == 0; }));
  h.fixture.run(choose_agent(h.fixture.shared, "codex"));
  EXPECT_FALSE(h.fixture.turn_running(a));
  // The pump's end writes what it still holds.
  h.input.close();
  auto events = h.wait_events(a, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text_of(events[0]), "h5");
  EXPECT_EQ(events[1].kind, (messages::AgentEvent{messages::AgentError{kAgentFailed, "Agent byl přepnut"}}));
}

asio::awaitable<std::uint64_t> host_start(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return host->generation();
}

// A switch of the Agent ends the running turns of the host it replaces. What
// that host said before, still in the queue or waiting behind a turn's end
// whose snapshot is slow, belongs to turns that are over: none of it may be
// recorded after their end, and the old host's end of a turn must not end
// the Conversation's next one.
TEST(AgentEventPump, AReplacedHostsMessagesComeNotAfterTheEndOfItsTurns) {
  testing::GitGate gate;
  testing::ScopedEnv env;
  for (const auto& [name, value] : gate.env()) env.set(name, value);
  // The Agent switched to starts no host: the test speaks for the hosts.
  testing::TempDir no_node;
  PumpHarness h(rt::Clock::now, [&](main::Settings& settings) { settings.node = no_node.path(); });
  auto a = h.fixture.create_conversation();
  auto b = h.fixture.create_conversation();
  auto hex_a = text::hex(a), hex_b = text::hex(b);
  h.fixture.start_turn(a);
  h.fixture.start_turn(b);
  h.fixture.shared->turn_snapshots->put(b, std::string(40, '1'));
  const std::uint64_t old = h.fixture.run(host_start(h.fixture.shared));

  // B's end of its turn waits for its snapshot; what follows it waits in its
  // lane.
  h.send_of(old, fa::Text{hex_b, "b before"});
  h.send_of(old, fa::TurnEnd{hex_b, "b done", std::nullopt});
  h.send_of(old, fa::Text{hex_b, "b late"});
  h.send_of(old, fa::ToolStart{hex_b, "Bash", "b"});
  ASSERT_EQ(h.wait_events(b, 1).size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return h.input.queued_weight() == 0; }));

  h.fixture.run(choose_agent(h.fixture.shared, "codex"));
  ASSERT_FALSE(h.fixture.turn_running(a));
  ASSERT_FALSE(h.fixture.turn_running(b));
  const std::uint64_t now = h.fixture.run(host_start(h.fixture.shared));
  ASSERT_GT(now, old);
  // A's next turn, with the new host.
  h.fixture.record(a, messages::PromptAccepted{"next", 2, 0});
  h.fixture.start_turn(a);

  // What the old host had queued before the switch is taken only now.
  h.send_of(old, fa::Text{hex_a, "a late"});
  h.send_of(old, fa::ToolStart{hex_a, "Bash", "a"});
  h.send_of(old, fa::Error{hex_a, 3, "old error"});
  h.send_of(old, fa::TurnEnd{hex_a, "a done", std::nullopt});
  h.send_of(old, fa::Text{hex_b, "b later"});
  h.send_of(now, fa::ToolEnd{hex_a, 0, "new host"});
  auto events_a = h.wait_events(a, 3);
  ASSERT_EQ(events_a.size(), 3u);
  EXPECT_EQ(events_a[0].kind, (messages::AgentEvent{messages::AgentError{kAgentFailed, "Agent byl přepnut"}}));
  EXPECT_TRUE(std::holds_alternative<messages::PromptAccepted>(events_a[1].kind));
  EXPECT_EQ(events_a[2].kind, (messages::AgentEvent{messages::ToolFinished{0, "new host"}}));

  // B's held end of its turn, and what waited behind it, once the snapshot
  // is through; then a message of the new host.
  gate.open();
  h.send_of(now, fa::Port{hex_b, 5173, true});
  auto events_b = h.wait_events(b, 3);
  ASSERT_EQ(events_b.size(), 3u);
  EXPECT_EQ(text_of(events_b[0]), "b before");
  EXPECT_EQ(events_b[1].kind, (messages::AgentEvent{messages::AgentError{kAgentFailed, "Agent byl přepnut"}}));
  EXPECT_EQ(events_b[2].kind, (messages::AgentEvent{messages::SystemNote{"Aplikace naslouchá na portu 5173"}}));
  // Everything sent before is handled by now.
  EXPECT_EQ(h.fixture.events(a).size(), 3u);
  EXPECT_TRUE(h.fixture.turn_running(a)) << "the old host's end of a turn ended the new one";
}

// The host dies just as the Agent is switched: the pump is writing its end
// (the running turns' errors, held here) when the switch reads the running
// turns and starts the new host. Each turn ends once, with one error: a
// second end, the switch's, would land after the turn was over, or end the
// Conversation's next turn that the first end started.
TEST(AgentEventPump, ATurnOfAHostThatDiesAsTheAgentIsSwitchedEndsOnce) {
  // The Agent switched to starts no host: the test speaks for the hosts.
  testing::TempDir no_node;
  PumpHarness h(rt::Clock::now, [&](main::Settings& settings) { settings.node = no_node.path(); });
  auto a = h.fixture.create_conversation();
  auto idle = h.fixture.create_conversation();
  h.fixture.start_turn(a);
  const std::uint64_t old = h.fixture.run(host_start(h.fixture.shared));

  h.fixture.hold_recording(true);
  h.send_of(old, fa::Unavailable{std::string(agent::kHostEnded)});
  ASSERT_TRUE(testing::eventually([&] { return h.fixture.waiting_events() == 1; })) << "the error of the host's turn";
  auto switched = rt::spawn(h.fixture.runtime.executor(), choose_agent(h.fixture.shared, "codex"), "switch");
  // The switch waits for the host's messages being recorded (a writer in
  // line lets no new reader in).
  ASSERT_TRUE(testing::eventually([&] { return !h.fixture.shared->replaced_starts.try_read(); }));
  h.fixture.hold_recording(false);
  // The next event starts the writer, which takes everything that waits.
  h.fixture.record(idle, messages::SystemNote{"zapsáno"});
  ASSERT_TRUE(h.fixture.run(switched.join()));

  EXPECT_FALSE(h.fixture.turn_running(a));
  auto events = h.fixture.events(a);
  std::vector<messages::AgentEvent> errors;
  for (const auto& event : events) {
    if (std::holds_alternative<messages::AgentError>(event.kind)) errors.push_back(event.kind);
  }
  ASSERT_EQ(errors.size(), 1u) << "the turn ended twice";
  EXPECT_EQ(errors[0], (messages::AgentEvent{messages::AgentError{kAgentFailed, std::string(agent::kHostEnded)}}));
  EXPECT_GT(h.fixture.run(host_start(h.fixture.shared)), old);
}

asio::awaitable<void> switch_and_note(std::shared_ptr<SessionShared> shared, std::shared_ptr<std::atomic<bool>> done) {
  co_await choose_agent(shared, "codex");
  done->store(true);
}

// A switch of the Agent comes while an end of a turn that waited in its
// Conversation's lane takes its snapshot: the switch waits for no more than
// what is being recorded, and the turn end, once its snapshot is in, for no
// more than the switch. Neither may wait for the other for good.
TEST(AgentEventPump, ASwitchWhileALanesTurnEndTakesItsSnapshotEnds) {
  testing::GitGate gate;
  gate.hold_first_only();
  testing::ScopedEnv env;
  for (const auto& [name, value] : gate.env()) env.set(name, value);
  testing::TempDir no_node;
  PumpHarness h(rt::Clock::now, [&](main::Settings& settings) { settings.node = no_node.path(); });
  auto b = h.fixture.create_conversation();
  auto idle = h.fixture.create_conversation();
  auto hex_b = text::hex(b);
  h.fixture.start_turn(b);

  h.fixture.hold_recording(true);
  std::vector<agent::FromAgent> together;
  together.push_back(fa::TurnEnd{hex_b, "first", std::nullopt});
  together.push_back(fa::TurnEnd{hex_b, "second", std::nullopt});
  h.send_together(std::move(together));
  ASSERT_TRUE(testing::eventually([&] { return h.fixture.waiting_events() == 1; }));
  h.fixture.shared->turn_snapshots->put(b, std::string(40, '1'));
  h.fixture.hold_recording(false);
  h.fixture.record(idle, messages::SystemNote{"zapsáno"});
  ASSERT_TRUE(testing::eventually([&] { return gate.holds_first(); }));
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(h.fixture.runtime.executor(), switch_and_note(h.fixture.shared, done), "switch");
  // The switch is through, or waits for the hold of what is being recorded
  // (a writer in line lets no new reader in).
  ASSERT_TRUE(
      testing::eventually([&] { return done->load() || !h.fixture.shared->replaced_starts.try_read(); }));
  gate.open();
  EXPECT_TRUE(testing::eventually([&] { return done->load(); })) << "the switch and the turn end wait for each other";
  EXPECT_FALSE(h.fixture.turn_running(b));
}

}  // namespace
}  // namespace vemor::session
