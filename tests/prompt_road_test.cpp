// The road of a Prompt through the built Server with the stand-in agent
// host under node, driven by two paired phones: the Prompt and its line at
// the host, the streamed answer, approvals, the end of the turn with its
// usage, the queue, interrupts, pictures, a crashing host, restarts and
// kills of the Server, and every phone seeing the same numbered events that
// the log holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/messages/event.h"
#include "kernel/src/messages/fit.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/state/store.h"
#include "server/src/state/usage.h"
#include "tests/support/children.h"
#include "tests/support/git_gate.h"
#include "tests/support/git_repo.h"
#include "tests/support/paired_phones.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::testing::prompt_road_test {
namespace {

using namespace std::chrono_literals;
using messages::AgentEvent;
using messages::ConversationId;
using messages::Event;

std::string stand_in() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

struct Road : PairedPhones {
  std::filesystem::path host_log = r.dir / "host.log";
  Phone& a = first;
  Phone& b = second;

  // The Server with the stand-in as its agent host; waits until it is ready.
  void start(std::vector<std::string> host_words = {}, RunOptions options = {}) {
    std::vector<std::string> extra{"--agent", "node", stand_in(), "log=" + host_log.string()};
    extra.insert(extra.end(), host_words.begin(), host_words.end());
    r.start(extra, std::move(options));
    ASSERT_TRUE(r.server->wait_for("agent: the host is ready")) << r.server->output();
  }
  void stop() {
    r.server->signal(SIGTERM);
    ASSERT_EQ(r.server->wait_exit(), 0) << r.server->output();
  }

  // The lines the hosts received, in order, over all their starts.
  std::vector<std::string> host_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(host_log);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == "received" && entry.contains("line")) {
        lines.push_back(entry["line"].get<std::string>());
      }
    }
    return lines;
  }
  // The process id of the host's latest start.
  pid_t host_pid() const {
    pid_t pid = 0;
    std::ifstream in(host_log);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == "start") pid = entry.value("pid", 0);
    }
    return pid;
  }
  std::size_t host_starts() const {
    std::size_t starts = 0;
    std::ifstream in(host_log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{\"event\":\"start\"")) ++starts;
    }
    return starts;
  }
  // Waits for a received line that holds `text`.
  std::optional<std::string> host_line(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (auto& line : host_lines()) {
        if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  std::filesystem::path log_of(const ConversationId& id) const {
    return r.state() / "conversations" / text::hex(id) / "events.frames";
  }
};

// Events from the phone's stream up to and including the first for which
// `last` holds; other messages are skipped.
std::vector<Event> events_until(Phone& phone, const std::function<bool(const Event&)>& last,
                                std::chrono::milliseconds limit = 60s) {
  std::vector<Event> events;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = phone.conversation->recv(std::max(left, 1ms));
    if (!message || !*message) {
      ADD_FAILURE() << "the awaited event did not come; " << events.size() << " came";
      return events;
    }
    if (auto* event = std::get_if<Event>(&**message)) {
      events.push_back(*event);
      if (last(*event)) return events;
    }
  }
}

template <class Kind>
bool is(const Event& event) {
  return std::holds_alternative<Kind>(event.kind);
}

template <class Kind>
const Kind* kind_of(const std::vector<Event>& events) {
  for (const auto& e : events) {
    if (auto* k = std::get_if<Kind>(&e.kind)) return k;
  }
  return nullptr;
}

std::vector<std::uint64_t> seqs(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// What python3-cbor2 reads from the log: sequence number and body, in order;
// a gap, a torn frame or anything but an event fails the read. In the log of
// a Server killed while it wrote, a torn last frame is what the kill cut off
// a write of several frames (never one a phone was shown: it was not yet
// flushed) and ends the list, as the Server's own loader cuts it.
struct LoggedEvent {
  std::uint64_t seq = 0;
  std::uint64_t kind = 0;
  std::string body;  // hex
};

std::vector<LoggedEvent> log_read_by_cbor2(const std::filesystem::path& log, bool killed = false) {
  // The Debian python3, which has cbor2.
  std::vector<std::string> argv{"/usr/bin/python3", (source_dir() / "tests/fixtures/events_log.py").string()};
  if (killed) argv.push_back("--killed");
  argv.push_back(log.string());
  auto read = run_program(argv);
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<LoggedEvent> out;
  std::istringstream in(read.out);
  LoggedEvent e;
  while (in >> e.seq >> e.kind >> e.body) out.push_back(e);
  return out;
}

// Every event the phone received is in the log, unchanged, under its number.
void expect_in_log(const std::vector<Event>& received, const std::vector<LoggedEvent>& log) {
  for (const auto& event : received) {
    ASSERT_LE(event.seq, log.size()) << "event " << event.seq << " was shown but is not in the log";
    EXPECT_EQ(log[event.seq - 1].seq, event.seq);
    EXPECT_EQ(log[event.seq - 1].body, text::hex(messages::encode_event_body(event)))
        << "event " << event.seq << " differs from the log";
  }
}

std::vector<messages::AgentState> states_seen(const Phone& phone) {
  std::vector<messages::AgentState> states;
  for (const auto& s : phone.seen<messages::ServerState>()) {
    if (states.empty() || states.back() != s.agent_state) states.push_back(s.agent_state);
  }
  return states;
}

TEST(PromptRoad, APromptFromPhoneToHostAndItsAnswerToEveryPhone) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;

  ASSERT_TRUE(a.conversation->send(messages::Attach{}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ((std::tuple{attached->last_seq, attached->caught_up, attached->first_seq}), (std::tuple{0u, false, 1u}));
  auto id = attached->conversation;
  auto hex = text::hex(id);

  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "say:3 approval:5:300 usage",
                                                    .request_id = 1,
                                                    .model = "sonnet",
                                                    .effort = "high"}));
  auto first = events_until(a, is<messages::ApprovalRequest>);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), (Event{1, messages::PromptAccepted{"say:3 approval:5:300 usage", 1, 0}}));
  std::string text;
  for (const auto& e : first) {
    if (auto* delta = std::get_if<messages::TextDelta>(&e.kind)) text += delta->text;
  }
  EXPECT_EQ(text, "piece 1 piece 2 piece 3 ");
  auto* request = std::get_if<messages::ApprovalRequest>(&first.back().kind);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->approval_id, 5u);
  EXPECT_EQ(request->description, "step 5");
  auto prompt_line = road.host_line("\"type\":\"prompt\"");
  ASSERT_TRUE(prompt_line) << fs::read_file(road.host_log).value_or("no log");
  EXPECT_EQ(*prompt_line, "{\"type\":\"prompt\",\"conversation\":\"" + hex +
                              "\",\"request_id\":1,\"text\":\"say:3 approval:5:300 usage\",\"attachments\":[],"
                              "\"plan\":false,\"model\":\"sonnet\",\"effort\":\"high\"}");

  // The second phone attaches mid-turn: the same events under the same numbers.
  ASSERT_TRUE(road.b.conversation->send(messages::Attach{id, 0, 0}));
  auto b_attached = road.b.next<messages::Attached>();
  ASSERT_TRUE(b_attached);
  EXPECT_EQ(b_attached->last_seq, first.back().seq);
  auto b_first = events_until(road.b, [&](const Event& e) { return e.seq == first.back().seq; });
  EXPECT_EQ(b_first, first);

  ASSERT_TRUE(a.conversation->send(messages::ApprovalDecision{5, true, false}));
  auto rest = events_until(a, is<messages::TurnFinished>);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), (Event{first.back().seq + 1, messages::ApprovalResolved{5, true}}));
  EXPECT_TRUE(road.host_line("{\"type\":\"approval\",\"approval_id\":5,\"allow\":true,\"remember\":false}"));
  auto* finished = std::get_if<messages::TurnFinished>(&rest.back().kind);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->summary, "done");
  EXPECT_FALSE(finished->changes);
  ASSERT_TRUE(finished->usage);
  EXPECT_EQ(finished->usage->cost_micro_usd, 1234u);
  EXPECT_EQ(finished->usage->model, "stand-in-model");
  EXPECT_TRUE(finished->usage->subscription);
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(finished->usage->finished_unix, now);
  EXPECT_GE(finished->usage->finished_unix + 60, now);
  EXPECT_EQ(events_until(road.b, is<messages::TurnFinished>), rest);

  // Working, then waiting for the approval, then idle, on both phones.
  for (auto* phone : {&a, &road.b}) {
    ASSERT_TRUE(phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Idle; }));
    auto states = states_seen(*phone);
    auto at = std::find(states.begin(), states.end(), messages::AgentState::Working);
    ASSERT_NE(at, states.end());
    at = std::find(at, states.end(), messages::AgentState::WaitingForApproval);
    ASSERT_NE(at, states.end());
    EXPECT_EQ(states.back(), messages::AgentState::Idle);
  }

  // A fresh context is handed over with the next Prompt; a model that is
  // not offered is left out.
  ASSERT_TRUE(a.conversation->send(messages::NewContext{}));
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:hi", .request_id = 2, .model = "gpt"}));
  auto second = events_until(a, is<messages::TurnFinished>);
  ASSERT_GE(second.size(), 3u);
  EXPECT_TRUE(is<messages::ContextReset>(second.front()));
  EXPECT_TRUE(road.r.server->wait_for("agent: unknown model \u201egpt"));
  EXPECT_EQ(road.host_line("\"request_id\":2"),
            "{\"type\":\"prompt\",\"conversation\":\"" + hex +
                "\",\"request_id\":2,\"text\":\"text:hi\",\"attachments\":[],\"plan\":false,\"context\":1}");

  // Everything shown is in the log, which has no gap.
  std::vector<Event> shown = first;
  shown.insert(shown.end(), rest.begin(), rest.end());
  shown.insert(shown.end(), second.begin(), second.end());
  EXPECT_EQ(seqs(shown).back(), shown.size());
  auto log = log_read_by_cbor2(road.log_of(id));
  EXPECT_EQ(log.size(), shown.size());
  expect_in_log(shown, log);

  // After a restart the phones see the same events again.
  road.stop();
  road.start();
  road.connect(false);
  ASSERT_TRUE(road.b.conversation->send(messages::Attach{id, 0, 0}));
  ASSERT_TRUE(road.b.next<messages::Attached>());
  EXPECT_EQ(events_until(road.b, [&](const Event& e) { return e.seq == shown.size(); }), shown);
}


// Attaches the first phone to a new Conversation; its id.
ConversationId attach_new(Road& road) {
  EXPECT_TRUE(road.a.conversation->send(messages::Attach{}));
  auto attached = road.a.next<messages::Attached>();
  EXPECT_TRUE(attached) << attached.error().joined();
  return attached ? attached->conversation : ConversationId{};
}

// A new Conversation on the first phone, followed by the second as well.
ConversationId attach_new_on_both(Road& road) {
  auto id = attach_new(road);
  EXPECT_TRUE(road.b.conversation->send(messages::Attach{id, 0, 0}));
  auto attached = road.b.next<messages::Attached>();
  EXPECT_TRUE(attached) << attached.error().joined();
  return id;
}

TEST(PromptRoad, TheQueueDropsTheOldestCancelsAndMovesOnAfterAnInterrupt) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new(road);
  auto hex = text::hex(id);

  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "hang", .request_id = 1}));
  ASSERT_TRUE(road.host_line("\"request_id\":1,"));
  // Seven wait; the eighth drops the oldest waiting one.
  for (std::uint32_t r = 2; r <= 9; ++r) {
    ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = fmt::format("text:p{}", r), .request_id = r}));
  }
  auto dropped = events_until(a, is<messages::PromptDropped>);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1], (Event{2, messages::PromptDropped{"text:p2"}}));

  // Busy: the Conversation cannot be deleted.
  ASSERT_TRUE(a.control->send(messages::ConversationDelete{id}));
  auto refused = a.wait_control<messages::Error>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (messages::Error{12, "Na Konverzaci Agent právě pracuje — smazat ji jde, až doběhne."}));

  // The third is taken back; the interrupt ends the hanging turn and the
  // fourth starts.
  ASSERT_TRUE(a.conversation->send(messages::CancelQueuedPrompt{3}));
  ASSERT_TRUE(a.conversation->send(messages::Interrupt{}));
  auto after = events_until(a, [](const Event& e) {
    auto* accepted = std::get_if<messages::PromptAccepted>(&e.kind);
    return accepted && accepted->request_id == 4;
  });
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], (Event{3, messages::Interrupted{}}));
  EXPECT_EQ(after[1].seq, 4u);
  EXPECT_TRUE(road.host_line("{\"type\":\"interrupt\",\"conversation\":\"" + hex + "\"}"));

  // The rest are worked off in order: 4 to 9 without 3.
  auto rest = events_until(a, [](const Event& e) {
    auto* text = std::get_if<messages::TextDelta>(&e.kind);
    return text && text->text == "p9";
  });
  std::vector<std::uint32_t> accepted;
  for (const auto& e : rest) {
    if (auto* p = std::get_if<messages::PromptAccepted>(&e.kind)) accepted.push_back(p->request_id);
  }
  EXPECT_EQ(accepted, (std::vector<std::uint32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(road.host_line("p3", 200ms), std::nullopt);
  std::vector<Event> all = dropped;
  all.insert(all.end(), after.begin(), after.end());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(seqs(all), [&] {
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = 1; s <= all.size(); ++s) expected.push_back(s);
    return expected;
  }());
  expect_in_log(all, log_read_by_cbor2(road.log_of(id)));
}

TEST(PromptRoad, AnInterruptWhileThePromptIsOnItsWayStopsItsTurn) {
  // The snapshot before the turn is held: the Prompt stays at the Server
  // while the phone interrupts.
  GitGate gate;
  Road road;
  RunOptions options;
  options.env = gate.env();
  road.start({}, std::move(options));
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new(road);
  auto hex = text::hex(id);

  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "hang", .request_id = 1}));
  auto accepted = events_until(a, is<messages::PromptAccepted>);
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_TRUE(a.conversation->send(messages::Interrupt{}));
  // The stream answers in order: with the list here, the Interrupt was handled.
  ASSERT_TRUE(a.conversation->send(messages::ListConversations{7}));
  auto list = a.next<messages::ConversationList>();
  ASSERT_TRUE(list) << list.error().joined();

  gate.open();
  auto after = events_until(a, is<messages::Interrupted>);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], (Event{2, messages::Interrupted{}}));
  // The host had the Prompt first, then the Interrupt.
  auto lines = road.host_lines();
  auto prompt = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("\"type\":\"prompt\"") != std::string::npos; });
  auto interrupt = std::find(lines.begin(), lines.end(), "{\"type\":\"interrupt\",\"conversation\":\"" + hex + "\"}");
  ASSERT_NE(prompt, lines.end());
  ASSERT_NE(interrupt, lines.end());
  EXPECT_LT(prompt, interrupt);
}

// The end of a turn takes a snapshot of the working tree, which can take
// minutes (a huge tree, git waiting on a remote for what a partial clone left
// out). Meanwhile another Conversation's turn goes on and ends on its phone,
// and the held turn then ends with what it changed.
TEST(PromptRoad, ATurnEndWaitingForItsSnapshotHoldsNoOtherConversation) {
  GitGate gate;
  // The snapshots before the turns go through.
  gate.open();
  Road road;
  GitRepo repo(road.r.project());
  repo.write("a.txt", "first\n");
  repo.commit_all("first");
  RunOptions options;
  options.env = gate.env();
  road.start({}, std::move(options));
  road.connect(true);
  auto a_id = attach_new(road);
  ASSERT_TRUE(road.b.conversation->send(messages::NewConversation{}));
  auto b_attached = road.b.next<messages::Attached>();
  ASSERT_TRUE(b_attached) << b_attached.error().joined();
  ASSERT_NE(b_attached->conversation, a_id);

  auto go_a = road.r.dir / "go-a";
  auto go_b = road.r.dir / "go-b";
  ASSERT_TRUE(road.a.conversation->send(messages::Prompt{.text = "await:" + go_a.string(), .request_id = 1}));
  ASSERT_TRUE(road.host_line("\"request_id\":1,"));
  auto b_prompt = "await:" + go_b.string() + " text:meanwhile";
  ASSERT_TRUE(road.b.conversation->send(messages::Prompt{.text = b_prompt, .request_id = 2}));
  ASSERT_TRUE(road.host_line("\"request_id\":2,"));
  // The first turn changes a file, and the snapshot at its end is held.
  repo.write("a.txt", "second\n");
  gate.hold_first_only();
  gate.close();
  std::ofstream(go_a).put('\n');
  ASSERT_TRUE(eventually([&] { return gate.holds_first(); }));

  std::ofstream(go_b).put('\n');
  auto b_events = events_until(road.b, is<messages::TurnFinished>, 30s);
  ASSERT_EQ(b_events.size(), 3u) << "the other Conversation waited for the snapshot";
  EXPECT_TRUE(is<messages::PromptAccepted>(b_events[0]));
  EXPECT_EQ(b_events[1].kind, AgentEvent(messages::TextDelta{"meanwhile"}));

  gate.open();
  auto a_events = events_until(road.a, is<messages::TurnFinished>);
  ASSERT_EQ(a_events.size(), 2u);
  EXPECT_TRUE(is<messages::PromptAccepted>(a_events[0]));
  auto* finished = std::get_if<messages::TurnFinished>(&a_events[1].kind);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->changes);
  EXPECT_EQ((std::tuple{finished->changes->files, finished->changes->added, finished->changes->removed}),
            (std::tuple{1u, 1u, 1u}));
  ASSERT_TRUE(road.a.wait_control<messages::ServerState>(
      [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Idle; }));
}

TEST(PromptRoad, AHostKilledMidTurnIsStartedAgainAndGetsTheWaitingPrompt) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto idle = attach_new(road);
  ASSERT_TRUE(a.conversation->send(messages::NewConversation{}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached);
  EXPECT_NE(attached->conversation, idle);

  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "say:1 hang", .request_id = 1}));
  ASSERT_TRUE(road.host_line("\"request_id\":1,"));
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:after", .request_id = 2}));
  auto waiting = events_until(a, is<messages::TextDelta>);
  ASSERT_FALSE(waiting.empty());
  ASSERT_EQ(::kill(road.host_pid(), SIGKILL), 0);
  auto events = events_until(a, [](const Event& e) {
    auto* text = std::get_if<messages::TextDelta>(&e.kind);
    return text && text->text == "after";
  });
  auto* failed = kind_of<messages::AgentError>(events);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed, (messages::AgentError{11, "hostitel Agenta skončil"}));
  EXPECT_NE(kind_of<messages::SystemNote>(events), nullptr);
  EXPECT_TRUE(road.r.server->wait_for("agent: the host was started again (attempt 1)"));
  EXPECT_EQ(road.host_starts(), 2u);
  // The waiting Prompt reached the new host.
  auto line = road.host_line("\"request_id\":2,");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("text:after"), std::string::npos);
  // The other Conversation has the note too.
  ASSERT_TRUE(road.b.conversation->send(messages::Attach{idle, 0, 0}));
  ASSERT_TRUE(road.b.next<messages::Attached>());
  auto note = road.b.next<Event>();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, AgentEvent(messages::SystemNote{"Agent spadl; Server ho spustil znovu."}));
}

// The host numbers its approval requests as it likes, and may give the
// same number again once a turn is over. An answer to a request of a turn
// that ended unanswered (interrupted here) decides nothing at the host: the
// request that now waits there under that number is another, which the
// user has not seen answered.
TEST(PromptRoad, AnAnswerToTheApprovalOfAnEndedTurnDecidesNothingOfTheNext) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  attach_new(road);

  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "approval:5", .request_id = 1}));
  auto first = events_until(a, is<messages::ApprovalRequest>);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::get<messages::ApprovalRequest>(first.back().kind).approval_id, 5u);
  ASSERT_TRUE(a.conversation->send(messages::Interrupt{}));
  events_until(a, is<messages::Interrupted>);

  // The next turn asks under the host's same number; the phones are shown
  // another.
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "approval:5", .request_id = 2}));
  auto second = events_until(a, is<messages::ApprovalRequest>);
  ASSERT_FALSE(second.empty());
  auto shown = std::get<messages::ApprovalRequest>(second.back().kind).approval_id;
  EXPECT_NE(shown, 5u);

  // The old card answered: recorded, and only that.
  ASSERT_TRUE(a.conversation->send(messages::ApprovalDecision{5, true, false}));
  auto recorded = events_until(a, is<messages::ApprovalResolved>);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded.front().kind, AgentEvent(messages::ApprovalResolved{5, true}));
  EXPECT_TRUE(road.r.server->wait_for("approvals: 5 no longer waits at the agent host; the answer is only recorded"));
  // The card of this turn decides it.
  ASSERT_TRUE(a.conversation->send(messages::ApprovalDecision{shown, false, false}));
  auto rest = events_until(a, is<messages::TurnFinished>);
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest[0].kind, AgentEvent(messages::ApprovalResolved{shown, false}));
  EXPECT_EQ(rest[1].kind, AgentEvent(messages::TextDelta{"denied"}));
  auto answers = road.host_lines();
  std::erase_if(answers, [](const std::string& line) { return !line.starts_with("{\"type\":\"approval\""); });
  EXPECT_EQ(answers,
            (std::vector<std::string>{"{\"type\":\"approval\",\"approval_id\":5,\"allow\":false,\"remember\":false}"}));
}

// A Conversation left with an open approval request (its turn was
// interrupted) is deleted by one phone while the other follows it: both
// hear of it and count the request no more, the other phone's late answers
// to the request and its Prompt change nothing and cost it no stream, and
// neither the Conversation nor its log comes back when the Server starts
// again.
TEST(PromptRoad, ADeletedConversationStaysGoneForEveryPhoneAndAfterARestart) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto& b = road.b;
  auto id = attach_new(road);
  ASSERT_TRUE(b.conversation->send(messages::Attach{id, 0, 0}));
  ASSERT_TRUE(b.next<messages::Attached>());
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "approval:4", .request_id = 1}));
  events_until(b, is<messages::ApprovalRequest>);
  ASSERT_TRUE(a.conversation->send(messages::Interrupt{}));
  events_until(b, is<messages::Interrupted>);
  for (auto* phone : {&a, &b}) {
    ASSERT_TRUE(phone->wait_control<messages::ServerState>([](const auto& s) {
      return s.pending_approvals == 1 && s.agent_state == messages::AgentState::WaitingForApproval;
    }));
  }

  ASSERT_TRUE(a.control->send(messages::ConversationDelete{id}));
  for (auto* phone : {&a, &b}) {
    auto deleted = phone->wait_control<messages::ConversationDeleted>();
    ASSERT_TRUE(deleted) << deleted.error().joined();
    EXPECT_EQ(deleted->conversation, id);
    EXPECT_TRUE(phone->wait_control<messages::ServerState>([](const auto& s) {
      return s.pending_approvals == 0 && s.pending_conversation.empty();
    }));
  }
  EXPECT_FALSE(std::filesystem::exists(road.log_of(id).parent_path()));

  ASSERT_TRUE(b.conversation->send(messages::ApprovalDecision{4, true, true}));
  ASSERT_TRUE(b.control->send(messages::ApprovalDecide{id, 4, true}));
  ASSERT_TRUE(b.conversation->send(messages::Prompt{.text = "text:late", .request_id = 2}));
  ASSERT_TRUE(b.conversation->send(messages::ListConversations{9}));
  auto list = b.next<messages::ConversationList>();
  ASSERT_TRUE(list) << list.error().joined();
  for (const auto& summary : list->conversation) EXPECT_NE(summary.id, id);
  ASSERT_TRUE(a.control->send(messages::ConversationDelete{id}));
  auto again = a.wait_control<messages::Error>();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (messages::Error{12, "Konverzace už neexistuje"}));
  EXPECT_FALSE(std::filesystem::exists(road.log_of(id).parent_path()));
  auto answers = road.host_lines();
  std::erase_if(answers, [](const std::string& line) { return !line.starts_with("{\"type\":\"approval\""); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(road.host_line("text:late", 200ms), std::nullopt);

  road.stop();
  road.start();
  road.connect(false);
  for (auto* phone : {&road.a, &road.b}) {
    auto* welcome = std::get_if<messages::Welcome>(&phone->control_seen.front());
    ASSERT_NE(welcome, nullptr);
    for (const auto& summary : welcome->conversation) EXPECT_NE(summary.id, id);
  }
  EXPECT_FALSE(std::filesystem::exists(road.log_of(id).parent_path()));
  for (const auto& entry : std::filesystem::directory_iterator(road.r.state() / "conversations")) {
    EXPECT_EQ(entry.path().filename().string().find(text::hex(id)), std::string::npos) << entry.path();
  }
}

Bytes file_bytes(const std::string& name) {
  auto content = fs::read_file(source_dir() / "tests/fixtures/images" / name).value();
  return Bytes(content.begin(), content.end());
}

// Sends the bytes as one attachment in parts of `piece` bytes.
void send_attachment(Phone& phone, std::uint32_t request, std::uint32_t first_order, const Bytes& data,
                     std::size_t piece) {
  std::uint32_t order = first_order;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    auto end = std::min(data.size(), at + piece);
    Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
    ASSERT_TRUE(phone.conversation->send(messages::PromptChunk{request, order++, part, end == data.size()}));
  }
}

TEST(PromptRoad, PicturesTravelWithThePromptAndOtherFilesAreRefused) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  attach_new(road);
  auto png = file_bytes("pixel.png");

  // A text file: refused on every phone, deleted, nothing handed over.
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:notes", .attachment_count = 1, .request_id = 6}));
  send_attachment(a, 6, 0, file_bytes("note.txt"), 1000);
  for (auto* phone : {&road.a, &road.b}) {
    auto error = phone->wait_control<messages::Error>();
    ASSERT_TRUE(error) << error.error().joined();
    EXPECT_EQ(*error, (messages::Error{22, "příloha není obrázek"}));
  }
  EXPECT_TRUE(road.r.server->wait_for("attachment: příloha není obrázek"));

  // Two pictures, the first in several parts: one Prompt with both paths.
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:look", .attachment_count = 2, .request_id = 7}));
  send_attachment(a, 7, 0, png, 7);
  send_attachment(a, 7, 100, png, png.size());
  auto line = road.host_line("\"request_id\":7,");
  ASSERT_TRUE(line);
  auto prompt = nlohmann::json::parse(*line);
  ASSERT_EQ(prompt["attachments"].size(), 2u);
  auto folder = std::filesystem::canonical(road.r.state() / "attachments");
  for (const auto& path : prompt["attachments"]) {
    std::filesystem::path file = path.get<std::string>();
    EXPECT_EQ(file.extension(), ".png");
    EXPECT_EQ(file.parent_path().parent_path(), folder);
    EXPECT_EQ(fs::read_file(file).value(), std::string(png.begin(), png.end()));
  }
  EXPECT_EQ(road.host_line("text:notes", 200ms), std::nullopt);
  // The text file is gone; the pictures are all the folder holds.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
  auto events = events_until(a, is<messages::TurnFinished>);
  EXPECT_EQ(events.front().kind, AgentEvent(messages::PromptAccepted{"text:look", 7, 2}));
}

TEST(PromptRoad, UsageApprovalsFromNotificationsAndWhoIsToldByPush) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new(road);

  // A phone with a push token that looks at the app is not notified.
  ASSERT_TRUE(a.control->send(messages::PushToken{"token-a", 1}));
  ASSERT_TRUE(a.wait_control<messages::PushState>());
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "limits usage", .request_id = 1}));
  events_until(a, is<messages::TurnFinished>);
  EXPECT_TRUE(road.r.server->wait_for("notifications: Completed is not sent, the user is looking"));

  // In the background it would be; without a Service nothing gets through.
  ASSERT_TRUE(a.control->send(messages::ClientState{false}));
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "usage approval:3", .request_id = 2}));
  events_until(a, is<messages::ApprovalRequest>);
  EXPECT_TRUE(road.r.server->wait_for("notifications: sending Approval to 1 devices"));
  EXPECT_TRUE(road.r.server->wait_for("notifications: no way through — the Service is not configured"));

  // The decision from the notification: recorded, handed over, not remembered.
  ASSERT_TRUE(a.control->send(messages::ApprovalDecide{id, 3, false}));
  auto rest = events_until(a, is<messages::TurnFinished>);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().kind, AgentEvent(messages::ApprovalResolved{3, false}));
  EXPECT_TRUE(road.host_line("{\"type\":\"approval\",\"approval_id\":3,\"allow\":false,\"remember\":false}"));
  EXPECT_TRUE(road.r.server->wait_for("approvals: denied from a notification (3)"));
  ASSERT_TRUE(a.control->send(messages::ApprovalDecide{id, 3, true}));
  EXPECT_TRUE(road.r.server->wait_for("approvals: decision on 3 that is no longer pending, ignored"));

  // The usage is what the log holds; the limits in thousandths.
  ASSERT_TRUE(a.control->send(messages::UsageRequest{60}));
  auto usage = a.wait_control<messages::UsageState>();
  ASSERT_TRUE(usage) << usage.error().joined();
  auto stored = store::load_server_state(road.r.state()).value();
  auto expected = store::build_usage_summary(stored.conversations(), messages::LimitWindow{250, 1700000000},
                                             messages::LimitWindow{500, 1700500000},
                                             static_cast<std::uint64_t>(std::time(nullptr)), 60);
  EXPECT_EQ(usage->summary.total, expected.total);
  EXPECT_EQ(usage->summary.total.cost_micro_usd, 2 * 1234u);
  EXPECT_EQ(usage->summary.total.turns, 2u);
  EXPECT_EQ(usage->summary.conversations, expected.conversations);
  EXPECT_EQ(usage->summary.models, expected.models);
  EXPECT_EQ(usage->summary.five_hour, (messages::LimitWindow{250, 1700000000}));
  EXPECT_EQ(usage->summary.seven_day, (messages::LimitWindow{500, 1700500000}));
}

// A turn whose tools start faster than the phones read (a model reading a
// hundred files at once): each event sends every phone the Server state, and
// both phones still learn that the Agent is idle again once it ends.
TEST(PromptRoad, BothPhonesSeeTheAgentIdleAfterABurstOfToolStarts) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  attach_new(road);
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "tools:3000 usage", .request_id = 1}));
  events_until(a, is<messages::TurnFinished>, 180s);
  for (auto* phone : {&road.a, &road.b}) {
    auto working = phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Working; }, 120s);
    EXPECT_TRUE(working) << working.error().joined();
    auto idle = phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Idle; }, 120s);
    EXPECT_TRUE(idle) << (phone == &road.a ? "first" : "second") << " phone: " << idle.error().joined();
  }
}

// The agent host reports, while no turn runs, that it can take no Prompt
// (its credit ran out): the phones connected then learn it as the ones that
// connect later do, in the Server state, not only in the Agent's offer.
TEST(PromptRoad, AnAgentThatBecomesUnavailableWhileIdleIsShownSoOnEveryPhone) {
  Road road;
  auto go = road.r.dir / "go";
  road.start({"wait-file=" + go.string(), R"(emit={"type":"unavailable","reason":"Kredit došel"})"});
  road.connect(true);
  for (auto* phone : {&road.a, &road.b}) {
    auto* welcome = std::get_if<messages::Welcome>(&phone->control_seen.front());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->agent_state, messages::AgentState::Idle);
  }
  std::ofstream(go).put('\n');
  for (auto* phone : {&road.a, &road.b}) {
    auto info = phone->wait_control<messages::AgentInfo>([](const auto& i) { return !i.available; });
    ASSERT_TRUE(info) << info.error().joined();
    EXPECT_EQ(info->reason, "Kredit došel");
    auto state = phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Unavailable; }, 30s);
    EXPECT_TRUE(state) << (phone == &road.a ? "first" : "second") << " phone: " << state.error().joined();
  }
  // A phone that comes now is told the same in its Welcome.
  auto late = connect_phone(road.r.rt, road.r.port, road.r.fingerprint, road.first_id, std::nullopt);
  ASSERT_TRUE(late.control);
  auto* welcome = std::get_if<messages::Welcome>(&late.control_seen.front());
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->agent_state, messages::AgentState::Unavailable);
}

// The Server killed at random moments while a turn streams (the last time
// in a burst of 10,000 tool starts, which are recorded in groups): every
// event a phone was shown is in the log unchanged, the log loads, and the
// numbering goes on where it stopped.
TEST(PromptRoad, KilledMidTurnTheServerKeepsEveryEventItShowed) {
  Road road;
  std::mt19937 random(7);
  std::optional<ConversationId> id;
  std::uint64_t last = 0;
  for (int round = 0; round < 4; ++round) {
    bool burst = round == 3;
    road.start();
    road.connect(round == 0);
    auto& a = road.a;
    ASSERT_TRUE(a.conversation->send(messages::Attach{id, 0, 0}));
    auto attached = a.next<messages::Attached>();
    ASSERT_TRUE(attached);
    id = attached->conversation;
    EXPECT_EQ(attached->last_seq, last);
    std::vector<Event> shown;
    for (std::uint64_t s = 0; s < last; ++s) {
      auto old = a.next<Event>();
      ASSERT_TRUE(old);
    }
    std::string text;
    // The turn never ends by itself: the kill always falls inside it.
    if (burst) {
      text = "tools:10000 ";
    } else {
      for (int i = 0; i < 400; ++i) text += fmt::format("tool:t{} wait:3 ", i);
    }
    text += "hang";
    ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = text, .request_id = static_cast<std::uint32_t>(round + 1)}));
    // Read for a while, then kill the Server in the middle of the stream.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(burst ? 50 + random() % 300 : 200 + random() % 600);
    while (std::chrono::steady_clock::now() < until) {
      auto message = a.conversation->recv(60s);
      ASSERT_TRUE(message && *message);
      if (auto* e = std::get_if<Event>(&**message)) shown.push_back(*e);
    }
    road.r.server->signal(SIGKILL);
    road.r.server->wait_exit();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().seq, last + 1);
    auto log = log_read_by_cbor2(road.log_of(*id), true);
    expect_in_log(shown, log);
    ASSERT_GE(log.size(), shown.back().seq);
    EXPECT_NE(log.back().kind, messages::event_code(messages::TurnFinished{})) << "the kill came after the turn";
    last = log.size();
    road.a = Phone{};
    road.b = Phone{};
  }
  // The last log loads, and a new turn continues its numbers.
  road.start();
  road.connect(false);
  ASSERT_TRUE(road.a.conversation->send(messages::Attach{id, last, 0}));
  ASSERT_TRUE(road.a.next<messages::Attached>());
  ASSERT_TRUE(road.a.conversation->send(messages::Prompt{.text = "text:again", .request_id = 9}));
  auto next = road.a.next<Event>();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, last + 1);
}

// Every way a person ends the Server, while it works for two phones: a turn
// mid-tool, an approval waiting, a terminal reading its input, a command
// that ignores the polite signals. Each ends in order with status 0, leaves
// no process it started, whole logs and the port free for the next start.
TEST(PromptRoad, EveryWayOfStoppingEndsInOrderAndLeavesNothingRunning) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  struct Way {
    std::string name;
    std::function<void(Road&)> stop;
    std::string line;
    bool phones_leave = true;
  };
  auto signal = [](int sig) { return [sig](Road& road) { road.r.server->signal(sig); }; };
  const std::string by_signal = "server: shutting down (Ctrl-C)";
  std::vector<Way> ways{
      {"SIGTERM", signal(SIGTERM), by_signal},
      {"Ctrl-C", signal(SIGINT), by_signal},
      {"hang-up", signal(SIGHUP), by_signal},
      {"stop", [](Road& road) { EXPECT_EQ(road.r.run({"stop"}).status, 0); },
       "server: shutting down on a request from the CLI"},
      {"twice, the phones staying", [](Road& road) {
         road.r.server->signal(SIGINT);
         road.r.server->signal(SIGTERM);
       }, by_signal, false},
  };
  Road road;
  bool paired = false;
  std::vector<ConversationId> ids;
  for (auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto args = start_args(road.r.project(), road.r.state(),
                           {"--agent", "node", stand_in(), "log=" + road.host_log.string()});
    std::replace(args.begin(), args.end(), std::string("0"), std::to_string(port));
    RunOptions options;
    options.env["SHELL"] = "/bin/bash";
    options.env["HOME"] = road.r.dir.path().string();
    road.r.server = std::make_unique<ServerProcess>(args, options);
    auto& server = *road.r.server;
    road.r.port = server.port();
    road.r.fingerprint = server.fingerprint();
    ASSERT_TRUE(server.wait_for("agent: the host is ready")) << server.output();
    road.connect(!paired);
    paired = true;

    ASSERT_TRUE(road.a.conversation->send(messages::NewConversation{}));
    auto first = road.a.next<messages::Attached>();
    ASSERT_TRUE(first);
    ASSERT_TRUE(road.a.conversation->send(messages::Prompt{.text = "tool:t1 hang", .request_id = 1}));
    events_until(road.a, is<messages::ToolStarted>);
    ASSERT_TRUE(road.b.conversation->send(messages::NewConversation{}));
    auto second = road.b.next<messages::Attached>();
    ASSERT_TRUE(second);
    ASSERT_TRUE(road.b.conversation->send(messages::Prompt{.text = "approval:7", .request_id = 2}));
    events_until(road.b, is<messages::ApprovalRequest>);
    ids.push_back(first->conversation);
    ids.push_back(second->conversation);

    auto reads = fmt::format("cat /dev/fd/0 {}", ::getpid());
    auto stubborn = fmt::format("1003.{}", ::getpid());
    ASSERT_TRUE(road.a.control->send(messages::TerminalOpen{1, 80, 24}));
    ASSERT_TRUE(road.a.wait_control<messages::TerminalOutput>());
    ASSERT_TRUE(road.a.control->send(messages::TerminalInput{1, to_bytes(reads + "\r")}));
    ASSERT_TRUE(road.a.control->send(
        messages::CommandRun{2, "trap '' TERM INT HUP; sleep " + stubborn + "; echo after"}));
    // What the Server started, with everything in their groups and sessions.
    std::set<pid_t> started;
    ASSERT_TRUE(eventually([&] {
      bool cat = false, sleep = false;
      for (pid_t pid : descendants(server.pid())) {
        auto line = command_line(pid);
        cat = cat || line == reads;
        sleep = sleep || line == "sleep " + stubborn;
      }
      return cat && sleep;
    })) << [&] {
      std::string seen;
      for (pid_t pid : descendants(server.pid())) seen += command_line(pid) + " | ";
      return seen;
    }();
    for (pid_t pid : descendants(server.pid())) {
      started.insert(pid);
      if (auto group = process_group(pid)) {
        EXPECT_NE(*group, *process_group(server.pid())) << command_line(pid) << " gets the Server's Ctrl-C";
        for (pid_t member : live_members(*group)) started.insert(member);
      }
    }
    std::erase_if(started, [&](pid_t pid) { return pid == server.pid(); });

    auto before = server.output().size();
    way.stop(road);
    for (Phone* phone : {&road.a, &road.b}) {
      auto shutdown = phone->wait_control<messages::Shutdown>();
      ASSERT_TRUE(shutdown) << shutdown.error().joined();
      EXPECT_EQ(shutdown->reason, "Server byl ukončen uživatelem");
      if (way.phones_leave) phone->client->close(0, "bye");
    }
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    auto said = server.output().substr(before);
    EXPECT_NE(said.find(way.line), std::string::npos) << said;
    EXPECT_EQ(said.find("ending by force") != std::string::npos, !way.phones_leave) << said;
    EXPECT_FALSE(fs::exists(road.r.state() / "control.json"));
    for (pid_t pid : started) {
      EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s)) << command_line(pid) << " outlived the Server";
    }
    for (const auto& id : ids) {
      if (fs::exists(road.log_of(id))) log_read_by_cbor2(road.log_of(id));
    }
    road.a = Phone{};
    road.b = Phone{};
  }
  // The next start on the same port finds every Conversation whole, its
  // turn ended with the Server.
  auto args = start_args(road.r.project(), road.r.state(), {"--agent", "node", stand_in()});
  std::replace(args.begin(), args.end(), std::string("0"), std::to_string(port));
  road.r.server = std::make_unique<ServerProcess>(args);
  road.r.port = road.r.server->port();
  road.r.fingerprint = road.r.server->fingerprint();
  ASSERT_TRUE(road.r.server->wait_for("agent: the host is ready")) << road.r.server->output();
  road.connect(false);
  for (const auto& id : ids) {
    ASSERT_TRUE(road.a.conversation->send(messages::Attach{id, 0, 0}));
    auto attached = road.a.next<messages::Attached>();
    ASSERT_TRUE(attached) << attached.error().joined();
    EXPECT_EQ(attached->last_seq, log_read_by_cbor2(road.log_of(id)).size());
    for (std::uint64_t seq = 1; seq <= attached->last_seq; ++seq) {
      auto event = road.a.next<Event>();
      ASSERT_TRUE(event) << event.error().joined();
      EXPECT_EQ(event->seq, seq);
    }
  }
  road.stop();
}

// Over a path that loses, holds back and doubles datagrams both ways, a phone
// pairs and follows a turn of thousands of text pieces: it is shown every
// event once, in order, numbered without a gap, each as the log on disk
// holds it, and the text of all the pieces.
TEST(PromptRoad, ALossyPathShowsEveryEventOfATurnOnceAndInOrder) {
  Road road;
  road.start();
  UdpForwarder path(road.r.rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), road.r.port));
  path.impair({.seed = 21, .drop = 0.05, .duplicate = 0.03, .reorder = 0.08});
  auto& a = road.a;
  a = connect_phone(road.r.rt, path.front_address().port(), road.r.fingerprint, road.first_id,
                    pairing_token(road.r.server->pairing_code().value()));
  ASSERT_TRUE(a.control);
  ASSERT_TRUE(a.open_conversation());
  auto id = attach_new(road);

  constexpr int kPieces = 5000;
  ASSERT_TRUE(a.conversation->send(
      messages::Prompt{.text = fmt::format("say:{} tool:probe text:end", kPieces), .request_id = 1}));
  auto shown = events_until(a, is<messages::TurnFinished>, 120s);
  ASSERT_FALSE(shown.empty());
  std::vector<std::uint64_t> expected_seqs(shown.size());
  std::iota(expected_seqs.begin(), expected_seqs.end(), 1);
  EXPECT_EQ(seqs(shown), expected_seqs);
  std::string text, expected_text;
  for (int i = 1; i <= kPieces; ++i) expected_text += fmt::format("piece {} ", i);
  expected_text += "end";
  for (const auto& e : shown) {
    if (auto* delta = std::get_if<messages::TextDelta>(&e.kind)) text += delta->text;
  }
  EXPECT_EQ(text.size(), expected_text.size());
  EXPECT_TRUE(text == expected_text) << "the pieces differ";
  EXPECT_NE(kind_of<messages::ToolStarted>(shown), nullptr);
  auto log = log_read_by_cbor2(road.log_of(id));
  EXPECT_EQ(log.size(), shown.size());
  expect_in_log(shown, log);
  auto impaired = path.impaired();
  EXPECT_GT(impaired.dropped, 0u);
  EXPECT_GT(impaired.held, 0u);
  EXPECT_GT(impaired.duplicated, 0u);
}


// The Server stopped while a turn waits for an approval, with the next
// Prompt in the queue: after the restart every phone sees each logged event
// once, the approval still waiting (the log holds no decision) and no turn
// running. An answer now is recorded once and reaches no host (the new one
// never asked); the queued Prompt is not carried out; the next one numbers on.
TEST(PromptRoad, ARestartKeepsTheWaitingApprovalAndShowsTheCutTurnOnce) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new(road);
  auto hex = text::hex(id);
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "say:2 approval:5:300 text:after", .request_id = 1}));
  auto shown = events_until(a, is<messages::ApprovalRequest>);
  ASSERT_GE(shown.size(), 3u);
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:queued", .request_id = 2}));
  ASSERT_TRUE(a.wait_control<messages::ServerState>(
      [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::WaitingForApproval; }));
  road.stop();

  auto log = log_read_by_cbor2(road.log_of(id));
  expect_in_log(shown, log);
  ASSERT_EQ(log.size(), shown.size()) << "the stop recorded more";
  auto lines_before = road.host_lines().size();

  road.start();
  road.connect(false);
  for (auto* phone : {&road.a, &road.b}) {
    auto* welcome = std::get_if<messages::Welcome>(&phone->control_seen.front());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->agent_state, messages::AgentState::WaitingForApproval);
    ASSERT_TRUE(phone->conversation->send(messages::Attach{id, 0, 0}));
    auto attached = phone->next<messages::Attached>();
    ASSERT_TRUE(attached) << attached.error().joined();
    EXPECT_EQ((std::tuple{attached->last_seq, attached->caught_up, attached->first_seq}),
              (std::tuple{std::uint64_t{shown.size()}, true, std::uint64_t{1}}));
    EXPECT_EQ(events_until(*phone, [&](const Event& e) { return e.seq == shown.size(); }), shown);
  }

  ASSERT_TRUE(a.conversation->send(messages::ApprovalDecision{5, true, false}));
  for (auto* phone : {&road.a, &road.b}) {
    auto resolved = events_until(*phone, is<messages::ApprovalResolved>);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0], (Event{shown.size() + 1, messages::ApprovalResolved{5, true}}));
    EXPECT_TRUE(phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Idle; }));
  }
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:next", .request_id = 3}));
  auto next = events_until(a, is<messages::TurnFinished>);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), (Event{shown.size() + 2, messages::PromptAccepted{"text:next", 3, 0}}));
  EXPECT_EQ(kind_of<messages::TextDelta>(next)->text, "next");
  auto after = road.host_lines();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(lines_before));
  for (const auto& line : after) {
    EXPECT_EQ(line.find("\"type\":\"approval\""), std::string::npos) << line;
    EXPECT_EQ(line.find("queued"), std::string::npos) << line;
  }
  shown.push_back(Event{shown.size() + 1, messages::ApprovalResolved{5, true}});
  shown.insert(shown.end(), next.begin(), next.end());
  log = log_read_by_cbor2(road.log_of(id));
  EXPECT_EQ(log.size(), shown.size());
  expect_in_log(shown, log);
}

// Prompts of odd texts: empty, white space only, with NUL and other control
// characters, line and paragraph separators, a carriage return before the
// line feed. Each travels unchanged to the host, in PromptAccepted to every
// phone and into the log; the first Prompt whose first line holds more than
// white space names the Conversation.
TEST(PromptRoad, OddPromptTextsArriveUnchangedEverywhere) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new_on_both(road);
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string answer;  // what the host says back
  };
  std::vector<Case> cases{
      {"", ""},
      {" \t\n \r\n \u00a0", ""},
      {"\u2028 a\0b \x01\x1f\x7f\r\nsecond"s, "a\0b\x01\x1f\x7fsecond"s},
      {"  \x1b[31mred\r\n\r\nmore", "\x1b[31mredmore"},
      {"\"quoted\" \\back\\ \U0001F600 \uFEFF", "\"quoted\"\\back\\\U0001F600"},
  };
  std::vector<Event> all;
  std::uint32_t request = 0;
  for (const auto& c : cases) {
    ++request;
    ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = c.text, .request_id = request}));
    auto events = events_until(a, is<messages::TurnFinished>);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, AgentEvent(messages::PromptAccepted{c.text, request, 0})) << request;
    std::string answer;
    for (const auto& e : events) {
      if (auto* delta = std::get_if<messages::TextDelta>(&e.kind)) answer += delta->text;
    }
    EXPECT_EQ(answer, c.answer) << request;
    auto line = road.host_line(fmt::format("\"request_id\":{},", request));
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(*line)["text"].get<std::string>(), c.text) << request;
    EXPECT_EQ(events_until(road.b, is<messages::TurnFinished>), events) << request;
    all.insert(all.end(), events.begin(), events.end());
  }
  ASSERT_TRUE(a.conversation->send(messages::ListConversations{77}));
  auto list = a.next<messages::ConversationList>();
  ASSERT_TRUE(list) << list.error().joined();
  auto mine = std::find_if(list->conversation.begin(), list->conversation.end(),
                           [&](const messages::ConversationSummary& s) { return s.id == id; });
  ASSERT_NE(mine, list->conversation.end());
  EXPECT_EQ(mine->name, "a\0b \x01\x1f\x7f"s);

  // A text that is not UTF-8 is no Prompt: dropped, and the stream goes on.
  const Bytes not_text{0x0b, 0x04, 0xa3, 0x01, 0x64, 't', 0xff, 'x', 't', 0x02, 0x00, 0x03, 0x09};
  ASSERT_TRUE(a.conversation->send_raw(not_text));
  ASSERT_TRUE(a.conversation->send(messages::ListConversations{78}));
  auto fence = a.next<messages::ConversationList>();
  EXPECT_TRUE(fence) << fence.error().joined();
  EXPECT_EQ(road.host_line("\"request_id\":9,", 200ms), std::nullopt);
  EXPECT_EQ(seqs(all).back(), all.size());
  auto log = log_read_by_cbor2(road.log_of(id));
  EXPECT_EQ(log.size(), all.size());
  expect_in_log(all, log);
}

// While the Agent is unavailable a Prompt is refused on every phone with
// the reason, and kept nowhere: no event, no turn, nothing for the host, its
// picture left where it lies. Once the Agent is back the next Prompt is the
// Conversation's first.
TEST(PromptRoad, APromptWhileTheAgentIsUnavailableIsRefusedEverywhereAndKeptNowhere) {
  Road road;
  auto go = road.r.dir / "go";
  auto back = road.r.dir / "back";
  road.start({"wait-file=" + go.string(), R"(emit={"type":"unavailable","reason":"Kredit došel"})",
              "wait-file=" + back.string(), R"(emit={"type":"ready","version":"stand-in 2"})"});
  road.connect(true);
  std::ofstream(go).put('\n');
  auto& a = road.a;
  for (auto* phone : {&road.a, &road.b}) {
    auto state = phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Unavailable; });
    ASSERT_TRUE(state) << state.error().joined();
  }
  auto id = attach_new(road);
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:refused", .request_id = 1}));
  auto png = file_bytes("pixel.png");
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:picture", .attachment_count = 1, .request_id = 2}));
  send_attachment(a, 2, 0, png, png.size());
  for (auto* phone : {&road.a, &road.b}) {
    for (int i = 0; i < 2; ++i) {
      auto error = phone->wait_control<messages::Error>();
      ASSERT_TRUE(error) << error.error().joined();
      EXPECT_EQ(*error, (messages::Error{10, "Kredit došel"}));
    }
  }
  std::size_t pictures = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(road.r.state() / "attachments")) {
    pictures += entry.is_regular_file();
  }
  EXPECT_EQ(pictures, 1u);

  std::ofstream(back).put('\n');
  for (auto* phone : {&road.a, &road.b}) {
    auto state = phone->wait_control<messages::ServerState>(
        [](const messages::ServerState& s) { return s.agent_state == messages::AgentState::Idle; });
    ASSERT_TRUE(state) << state.error().joined();
  }
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:now", .request_id = 3}));
  auto events = events_until(a, is<messages::TurnFinished>);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{1, messages::PromptAccepted{"text:now", 3, 0}}));
  EXPECT_EQ(events[1], (Event{2, messages::TextDelta{"now"}}));
  auto prompts = road.host_lines();
  std::erase_if(prompts, [](const std::string& line) { return line.find("\"type\":\"prompt\"") == std::string::npos; });
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("text:now"), std::string::npos);
  EXPECT_EQ(log_read_by_cbor2(road.log_of(id)).size(), events.size());
}

// A Prompt whose text `filler` bytes of blanks lengthen.
messages::Prompt padded_prompt(std::size_t filler, std::uint32_t request) {
  return messages::Prompt{.text = "text:big" + std::string(filler, ' '), .request_id = request};
}

std::size_t prompt_body(std::size_t filler) {
  return messages::body_size_or_max(messages::encode_conversation(padded_prompt(filler, 1)));
}

// Prompts at the frame's limit and past it. One whose body is the largest a
// frame may carry reaches the host and every phone, its text shortened alike
// where the log's frame could not hold it; one a byte larger ends the stream
// that carried it and leaves nothing behind; the phone goes on with another.
TEST(PromptRoad, APromptAtTheFrameLimitRunsAndOnePastItLeavesNothing) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new_on_both(road);
  std::size_t filler = frame::kMaxBody - prompt_body(0);
  while (prompt_body(filler) > frame::kMaxBody) --filler;
  while (prompt_body(filler + 1) <= frame::kMaxBody) ++filler;
  ASSERT_EQ(prompt_body(filler), frame::kMaxBody);

  ASSERT_TRUE(a.conversation->send(padded_prompt(filler, 1)));
  auto events = events_until(a, is<messages::TurnFinished>);
  ASSERT_EQ(events.size(), 3u);
  auto& accepted = std::get<messages::PromptAccepted>(events[0].kind);
  EXPECT_EQ(accepted.request_id, 1u);
  // Shortened where it ends, and marked so.
  ASSERT_TRUE(accepted.text.ends_with("\u2026"));
  EXPECT_TRUE(padded_prompt(filler, 1).text.starts_with(accepted.text.substr(0, accepted.text.size() - 3)));
  EXPECT_EQ(events[1].kind, AgentEvent(messages::TextDelta{"big\u2026"}));
  auto line = road.host_line("\"request_id\":1,");
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["text"].get<std::string>(), accepted.text);
  EXPECT_EQ(events_until(road.b, is<messages::TurnFinished>), events);
  // The event pages back alone.
  ASSERT_TRUE(road.b.conversation->send(messages::Older{2, 1}));
  auto page = road.b.next<messages::OlderPage>();
  ASSERT_TRUE(page) << page.error().joined();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0], events[0]);

  // The Server may end the stream before all of it is written.
  (void)a.conversation->send(padded_prompt(filler + 1, 2));
  auto ended = a.conversation->recv(60s);
  EXPECT_TRUE(!ended || !*ended) << "the stream goes on after a frame past the limit";
  ASSERT_TRUE(a.open_conversation());
  ASSERT_TRUE(a.conversation->send(messages::Attach{id, 0, 0}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ(attached->last_seq, events.size());
  auto log = log_read_by_cbor2(road.log_of(id));
  EXPECT_EQ(log.size(), events.size());
  expect_in_log(events, log);
  EXPECT_EQ(road.host_line("\"request_id\":2,", 200ms), std::nullopt);
}

// What a phone gets for one request, up to the ConversationList that
// answers the fence sent right after it.
std::vector<messages::ConversationMessage> answer_to(Phone& phone, const messages::ConversationMessage& request,
                                                     std::uint32_t fence) {
  std::vector<messages::ConversationMessage> out;
  EXPECT_TRUE(phone.conversation->send(request));
  EXPECT_TRUE(phone.conversation->send(messages::ListConversations{fence}));
  while (true) {
    auto message = phone.conversation->recv(60s);
    if (!message || !*message) {
      ADD_FAILURE() << "no answer to the fence " << fence;
      return out;
    }
    if (auto* list = std::get_if<messages::ConversationList>(&**message); list && list->request_id == fence) return out;
    out.push_back(std::move(**message));
  }
}

// Attach and Older against a reference of their rules, for every starting
// point and count over a Conversation of several turns, read back after a
// restart: which events come, where the answer starts and what it says of
// itself.
TEST(PromptRoad, AttachAndOlderAnswerAsTheirRulesSayForEveryStartAndCount) {
  Road road;
  road.start();
  road.connect(true);
  auto& a = road.a;
  auto id = attach_new(road);
  std::uint32_t request = 0;
  for (const char* text : {"text:a", "tool:t1 text:b tool:t2", "tool:t4 text:c", "say:2 tool:t3"}) {
    ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = text, .request_id = ++request}));
    events_until(a, is<messages::TurnFinished>);
    if (request == 2) {
      ASSERT_TRUE(a.conversation->send(messages::NewContext{}));
    }
  }
  road.stop();
  road.start();
  road.connect(false);

  ASSERT_TRUE(road.b.conversation->send(messages::Attach{id, 0, 0}));
  auto head = road.b.next<messages::Attached>();
  ASSERT_TRUE(head);
  const std::uint64_t n = head->last_seq;
  auto all = events_until(road.b, [&](const Event& e) { return e.seq == n; });
  ASSERT_EQ(all.size(), n);
  ASSERT_GE(n, 10u);
  auto turn_start_before = [&](std::uint64_t k) -> std::uint64_t {
    std::uint64_t found = 0;
    for (std::uint64_t i = 0; i < std::min(k, n); ++i) {
      if (is<messages::PromptAccepted>(all[i])) found = i;
    }
    return found;
  };
  auto events_of = [](const std::vector<messages::ConversationMessage>& messages) {
    std::vector<Event> out;
    for (const auto& m : messages) {
      if (auto* e = std::get_if<Event>(&m)) out.push_back(*e);
    }
    return out;
  };

  std::uint32_t fence = 1000;
  for (std::uint64_t after = 0; after <= n + 2; ++after) {
    for (std::uint32_t tail : {0u, 1u, 2u, 3u, 5u, static_cast<std::uint32_t>(n - 1), static_cast<std::uint32_t>(n),
                               static_cast<std::uint32_t>(n + 4)}) {
      if (after != 0 && tail > 1) continue;
      std::uint64_t start = after != 0 ? after : (tail != 0 && tail < n ? turn_start_before(n - tail + 1) : 0);
      auto got = answer_to(a, messages::Attach{id, after, tail}, ++fence);
      ASSERT_FALSE(got.empty());
      auto* attached = std::get_if<messages::Attached>(&got.front());
      ASSERT_NE(attached, nullptr) << after << " " << tail;
      EXPECT_EQ(*attached, (messages::Attached{id, n, start < n, start + 1})) << after << " " << tail;
      std::vector<Event> expected(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, n)), all.end());
      EXPECT_EQ(events_of(got), expected) << after << " " << tail;
      EXPECT_EQ(got.size(), expected.size() + 1) << after << " " << tail;
    }
  }
  for (std::uint64_t before = 0; before <= n + 3; ++before) {
    for (std::uint32_t limit : {0u, 1u, 2u, 3u, 4u, 7u, static_cast<std::uint32_t>(n), 2000u, 5000u}) {
      std::vector<Event> expected;
      std::uint64_t b = std::min(n + 1, before);
      if (b >= 2) {
        std::uint64_t l = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 2000);
        std::uint64_t m = b > l ? b - l : 1;
        std::uint64_t start = turn_start_before(m);
        std::uint64_t c = std::min(n, b - 1);
        expected.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, c)),
                        all.begin() + static_cast<std::ptrdiff_t>(c));
      }
      auto got = answer_to(a, messages::Older{before, limit}, ++fence);
      ASSERT_EQ(got.size(), 1u) << before << " " << limit;
      auto* page = std::get_if<messages::OlderPage>(&got.front());
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->conversation, id);
      EXPECT_EQ(page->events, expected) << before << " " << limit;
    }
  }
}

// A log as another writer left it (here python3-cbor2): an event of a kind
// this version does not know, an approval request without a decision, and a
// last frame cut off. The Server shows the whole events, the unknown one by
// its kind alone, the approval as waiting; it writes on over the cut frame
// and never over the events before it, so the log reads whole afterwards.
TEST(PromptRoad, ALogFromElsewhereLoadsAndIsWrittenOnWhole) {
  Road road;
  ConversationId id{};
  id[0] = 0x5a;
  id[15] = 0x01;
  auto log = road.log_of(id);
  std::filesystem::create_directories(log.parent_path());
  for (auto dir = log.parent_path(); dir != road.r.dir.path(); dir = dir.parent_path()) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  const std::string writer = R"(
import sys, cbor2
def varint(v):
    for size, mark in ((1, 0), (2, 0x4000), (4, 0x80000000), (8, 0xC000000000000000)):
        if v < 1 << (8 * size - 2):
            return (mark | v).to_bytes(size, "big")
def frame(body):
    b = cbor2.dumps(body)
    return varint(len(b)) + varint(3) + b
events = [{1: 1, 2: 1, 10: "Jak na to?\nDruhý řádek", 11: 4},
          {1: 2, 2: 15, 10: "z budoucnosti", 11: 5},
          {1: 3, 2: 5, 10: 9, 11: "smazat soubor", 12: 4102444800},
          {1: 4, 2: 2, 10: "ještě"}]
whole = b"".join(frame(e) for e in events)
open(sys.argv[1] + ".whole", "wb").write(whole)
open(sys.argv[1], "wb").write(whole + frame({1: 5, 2: 2, 10: "utržené"})[:-3])
)";
  auto wrote = run_program({"/usr/bin/python3", "-c", writer, log.string()});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  auto whole = fs::read_file(log.string() + ".whole").value();
  std::filesystem::remove(log.string() + ".whole");

  road.start();
  road.connect(true);
  auto& a = road.a;
  auto* welcome = std::get_if<messages::Welcome>(&a.control_seen.front());
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->agent_state, messages::AgentState::WaitingForApproval);
  ASSERT_TRUE(a.conversation->send(messages::Attach{id, 0, 0}));
  auto attached = a.next<messages::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  EXPECT_EQ(attached->conversation, id);
  EXPECT_EQ(attached->last_seq, 4u);
  auto shown = events_until(a, [](const Event& e) { return e.seq == 4; });
  EXPECT_EQ(shown, (std::vector<Event>{
                       Event{1, messages::PromptAccepted{"Jak na to?\nDruhý řádek", 4, 0}},
                       Event{2, messages::Unknown{15}},
                       Event{3, messages::ApprovalRequest{9, "smazat soubor", 4102444800}},
                       Event{4, messages::TextDelta{"ještě"}},
                   }));
  ASSERT_TRUE(a.conversation->send(messages::ListConversations{5}));
  auto list = a.next<messages::ConversationList>();
  ASSERT_TRUE(list) << list.error().joined();
  auto mine = std::find_if(list->conversation.begin(), list->conversation.end(),
                           [&](const messages::ConversationSummary& s) { return s.id == id; });
  ASSERT_NE(mine, list->conversation.end());
  EXPECT_EQ(mine->name, "Jak na to?");
  EXPECT_EQ(mine->last_seq, 4u);
  EXPECT_EQ(mine->running_since_unix, 0u);

  ASSERT_TRUE(a.conversation->send(messages::ApprovalDecision{9, false, false}));
  ASSERT_TRUE(a.conversation->send(messages::Prompt{.text = "text:dál", .request_id = 6}));
  auto more = events_until(a, is<messages::TurnFinished>);
  ASSERT_GE(more.size(), 3u);
  EXPECT_EQ(more[0], (Event{5, messages::ApprovalResolved{9, false}}));
  EXPECT_EQ(more[1], (Event{6, messages::PromptAccepted{"text:dál", 6, 0}}));
  road.stop();

  auto after = fs::read_file(log).value();
  EXPECT_TRUE(after.starts_with(whole)) << "the events before the cut frame changed";
  auto read = log_read_by_cbor2(log);
  ASSERT_EQ(read.size(), 4 + more.size());
  EXPECT_EQ(read[1].kind, 15u);
  shown.insert(shown.end(), more.begin(), more.end());
  // The unknown event's own fields stay in the log; the rest are as shown.
  shown.erase(shown.begin() + 1);
  read.erase(read.begin() + 1);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(read[i].body, text::hex(messages::encode_event_body(shown[i]))) << shown[i].seq;
  }
}

}  // namespace
}  // namespace vemor::testing::prompt_road_test
