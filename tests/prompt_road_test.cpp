// The road of a Prompt through the built Server with the stand-in agent
// host under node, driven by two paired phones: the Prompt and its line at
// the host, the streamed answer, approvals, the end of the turn with its
// usage, the queue, interrupts, pictures, a crashing host, restarts and
// kills of the Server, and every phone seeing the same numbered events that
// the log holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/src/messages/event.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/store.h"
#include "server/src/usage.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace vemor::testing {
namespace {

using namespace std::chrono_literals;
using messages::AgentEvent;
using messages::ConversationId;
using messages::Event;

std::string stand_in() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

struct Road {
  RunningServer r;
  std::filesystem::path host_log = r.dir / "host.log";
  identity::ServerIdentity first_id = identity::generate("phone").value();
  identity::ServerIdentity second_id = identity::generate("phone").value();
  Phone a, b;

  // The Server with the stand-in as its agent host; waits until it is ready.
  void start(std::vector<std::string> host_words = {}) {
    std::vector<std::string> extra{"--agent", "node", stand_in(), "log=" + host_log.string()};
    extra.insert(extra.end(), host_words.begin(), host_words.end());
    r.start(extra);
    ASSERT_TRUE(r.server->wait_for("agent: the host is ready")) << r.server->output();
  }
  void stop() {
    r.server->signal(SIGTERM);
    ASSERT_EQ(r.server->wait_exit(20s), 0) << r.server->output();
  }
  // Both phones pair (or come back) and open their Conversation streams.
  void connect(bool pair) {
    std::optional<Bytes> token;
    if (pair) token = pairing_token(r.server->pairing_code().value());
    a = connect_phone(r.rt, r.port, r.fingerprint, first_id, token);
    ASSERT_TRUE(a.control);
    if (pair) token = pairing_token(printed_code(r.run({"pair"})));
    b = connect_phone(r.rt, r.port, r.fingerprint, second_id, token);
    ASSERT_TRUE(b.control);
    ASSERT_TRUE(a.open_conversation());
    ASSERT_TRUE(b.open_conversation());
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
  std::size_t host_starts() const {
    std::size_t starts = 0;
    std::ifstream in(host_log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{\"event\":\"start\"")) ++starts;
    }
    return starts;
  }
  // Waits for a received line that holds `text`.
  std::optional<std::string> host_line(const std::string& text, std::chrono::milliseconds limit = 10s) const {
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
                                std::chrono::milliseconds limit = 20s) {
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
// a gap, a torn frame or anything but an event fails the read.
std::vector<std::pair<std::uint64_t, std::string>> log_read_by_cbor2(const std::filesystem::path& log) {
  // The Debian python3, which has cbor2.
  auto read = run_program({"/usr/bin/python3", (source_dir() / "tests/fixtures/events_log.py").string(), log.string()});
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::istringstream in(read.out);
  std::uint64_t seq, kind;
  std::string body;
  while (in >> seq >> kind >> body) out.emplace_back(seq, body);
  return out;
}

// Every event the phone received is in the log, unchanged, under its number.
void expect_in_log(const std::vector<Event>& received, const std::vector<std::pair<std::uint64_t, std::string>>& log) {
  for (const auto& event : received) {
    ASSERT_LE(event.seq, log.size()) << "event " << event.seq << " was shown but is not in the log";
    EXPECT_EQ(log[event.seq - 1].first, event.seq);
    EXPECT_EQ(log[event.seq - 1].second, text::hex(messages::encode_event_body(event)))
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

}  // namespace
}  // namespace vemor::testing
