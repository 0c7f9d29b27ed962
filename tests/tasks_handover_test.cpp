// Tasks handed to the Agent, against the built Server with the stand-in
// agent host under node: the start button's five tasks and the queue of the
// rest, the move to review at each turn's end announced to every phone, the
// Agent's plan made into tasks, the watchdog's automatic runs and its stop,
// a refused hand-over, and a Prompt's picture copied into a new task.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kernel/src/messages/event.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace vemor::testing::tasks_handover_test {
namespace {

namespace m = messages;
using namespace std::chrono_literals;
using m::TaskState;

struct Handover {
  RunningServer r;
  std::filesystem::path host_log = r.dir / "host.log";
  identity::ServerIdentity first_id = identity::generate("phone").value();
  identity::ServerIdentity second_id = identity::generate("phone").value();
  Phone a, b;
  m::ConversationId conversation{};

  // The Server with the stand-in as its agent host and the configuration
  // given; waits until the host has reported.
  void start(nlohmann::json config = nlohmann::json::object(), std::vector<std::string> host_words = {}) {
    auto file = r.dir / "config.json";
    ASSERT_TRUE(fs::write_file(file, config.dump()));
    std::vector<std::string> extra{"--config",
                                   file.string(),
                                   "--agent",
                                   "node",
                                   (source_dir() / "tests/fixtures/agent_host.mjs").string(),
                                   "log=" + host_log.string()};
    extra.insert(extra.end(), host_words.begin(), host_words.end());
    r.start(extra);
    ASSERT_TRUE(r.server->wait_for("agent: ")) << r.server->output();
  }
  // Two Czech phones; the first follows a Conversation.
  void connect() {
    a = connect_phone(r.rt, r.port, r.fingerprint, first_id, pairing_token(r.server->pairing_code().value()));
    ASSERT_TRUE(a.control);
    b = connect_phone(r.rt, r.port, r.fingerprint, second_id, pairing_token(printed_code(r.run({"pair"}))));
    ASSERT_TRUE(b.control);
    ASSERT_TRUE(a.open_conversation());
    ASSERT_TRUE(a.conversation->send(m::Attach{}));
    auto attached = a.next<m::Attached>();
    ASSERT_TRUE(attached) << attached.error().joined();
    conversation = attached->conversation;
  }

  void create(std::vector<std::string> texts, m::TaskOrigin origin = m::TaskOrigin::Manual,
              std::string in_conversation = {}, std::vector<std::uint32_t> images = {}) {
    m::TasksCreate request;
    request.origin = origin;
    request.conversation = std::move(in_conversation);
    for (auto& text : texts) request.items.push_back({std::move(text), TaskState::Todo, images, ""});
    ASSERT_TRUE(a.control->send(request));
    ASSERT_TRUE(a.wait_control<m::TasksChanged>());
  }
  void dispatch(std::uint64_t task = 0) {
    ASSERT_TRUE(a.control->send(m::TasksDispatch{text::hex(conversation), task, {}}));
  }
  // The Control stream handles one message after the other: with the answer
  // here, what the first phone sent before has been handled.
  void ping() {
    ASSERT_TRUE(a.control->send(m::Ping{}));
    ASSERT_TRUE(a.wait_control<m::Pong>());
  }

  // The texts of the Prompts the host received, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    std::ifstream in(host_log);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("event", "") != "received") continue;
      auto message = nlohmann::json::parse(entry.value("line", ""), nullptr, false);
      if (message.is_object() && message.value("type", "") == "prompt") out.push_back(message.value("text", ""));
    }
    return out;
  }
  std::vector<std::string> wait_prompts(std::size_t count, std::chrono::milliseconds limit = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = prompts();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      seen = prompts();
    }
    return seen;
  }

  // Reads the followed Conversation's events until `count` turns have
  // finished since it was attached; the texts seen go to `texts`.
  void wait_turns(int count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (finished < count && std::chrono::steady_clock::now() < deadline) {
      auto message = a.conversation->recv(60s);
      if (!message || !*message) break;
      auto* event = std::get_if<m::Event>(&**message);
      if (!event) continue;
      if (std::holds_alternative<m::TurnFinished>(event->kind)) ++finished;
      if (auto* delta = std::get_if<m::TextDelta>(&event->kind)) texts.push_back(delta->text);
    }
    EXPECT_GE(finished, count);
  }
  int finished = 0;
  std::vector<std::string> texts;

  std::string sql(const std::string& query) {
    auto db = (r.project() / ".vemor" / "tasks.db").string();
    auto result = run_program({"sqlite3", "-cmd", ".timeout 5000", db, query});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
  // Waits until sqlite3 reads `expected`.
  void expect_sql(const std::string& query, const std::string& expected, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = sql(query);
    while (got != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      got = sql(query);
    }
    EXPECT_EQ(got, expected) << query;
  }
};

std::string task_lines(std::initializer_list<int> ids) {
  std::string out;
  for (int id : ids) out += fmt::format("- [{}] úkol-{}\n", id, id);
  return out;
}

constexpr std::string_view kCzechEnd =
    "\nCelý záznam úkolů je v `.vemor/TASKS.md`; odpovědět k úkolu jde příkazem `vemor-server comment <číslo> "
    "\"text\"`.\n";

TEST(TasksHandover, FiveGoOutAndTheQueueFollowsAtTheTurnsEnd) {
  Handover h;
  h.start();
  h.connect();
  std::vector<std::string> texts;
  for (int i = 1; i <= 7; ++i) texts.push_back(fmt::format("úkol-{}", i));
  h.create(texts);
  h.create({"odložený"});
  ASSERT_TRUE(h.a.control->send(m::TaskUpdate{8, 1, std::nullopt}));  // to the backlog: not handed over
  ASSERT_TRUE(h.a.wait_control<m::TasksChanged>());

  h.dispatch();
  auto prompts = h.wait_prompts(2);
  ASSERT_EQ(prompts.size(), 2u) << h.r.server->output();
  EXPECT_EQ(prompts[0], "Udělej tyhle úkoly:\n\n" + task_lines({1, 2, 3, 4, 5}) + std::string(kCzechEnd));
  EXPECT_EQ(prompts[1], "Udělej tyhle úkoly:\n\n" + task_lines({6, 7}) + std::string(kCzechEnd));
  EXPECT_TRUE(h.r.server->wait_for("fronta úkolů: posílám dalších 2 (zbývá 0)"));
  h.expect_sql("SELECT group_concat(state) FROM (SELECT state FROM task ORDER BY id)",
               "review,review,review,review,review,review,review,backlog\n");
  // Both phones hear of both moves.
  for (auto* phone : {&h.a, &h.b}) {
    EXPECT_TRUE(phone->wait_control<m::TasksChanged>());
    EXPECT_TRUE(phone->wait_control<m::TasksChanged>());
  }
  EXPECT_EQ(h.wait_prompts(3, 500ms).size(), 2u);
  EXPECT_EQ(h.sql("SELECT count(*) FROM task_history WHERE to_state = 'review'"), "7\n");
}

// Tasks handed over while the Conversation is busy wait with their Prompt:
// the turn that ends moves to review the tasks it was given, not those that
// have only just been handed over, and theirs move at the end of their own
// turn. Each task's text holds the turn until the test lets it end.
TEST(TasksHandover, TasksHandedOverDuringATurnMoveToReviewAfterTheirOwn) {
  Handover h;
  h.start();
  h.connect();
  auto first = h.r.dir / "first", second = h.r.dir / "second", third = h.r.dir / "third";
  h.create({"await:" + first.string(), "await:" + second.string()});
  auto states = "SELECT group_concat(state) FROM (SELECT state FROM task ORDER BY id)";

  // A person's Prompt runs; the first task waits behind it.
  ASSERT_TRUE(h.a.conversation->send(m::Prompt{.text = "await:" + third.string(), .request_id = 1}));
  ASSERT_EQ(h.wait_prompts(1).size(), 1u);
  h.dispatch(1);
  h.ping();
  std::ofstream(third) << "";
  ASSERT_EQ(h.wait_prompts(2).size(), 2u) << h.r.server->output();
  h.wait_turns(1);
  EXPECT_EQ(h.sql(states), "todo,todo\n");

  // The first task's turn runs; the second is handed over meanwhile.
  h.dispatch(2);
  h.ping();
  std::ofstream(first) << "";
  ASSERT_EQ(h.wait_prompts(3).size(), 3u) << h.r.server->output();
  h.wait_turns(2);
  h.expect_sql(states, "review,todo\n");

  std::ofstream(second) << "";
  h.wait_turns(3);
  h.expect_sql(states, "review,review\n");
  EXPECT_EQ(h.sql("SELECT group_concat(task) FROM (SELECT task FROM task_history WHERE to_state = 'review' "
                  "ORDER BY rowid)"),
            "1,2\n");
}

TEST(TasksHandover, APlanBecomesTasksUnlessThePromptMadeSome) {
  Handover h;
  h.start();
  h.connect();
  auto hex = text::hex(h.conversation);
  // A task whose text has the stand-in make a plan.
  h.create({"plan:krok-a,krok-b"});
  h.dispatch(1);
  h.expect_sql("SELECT text || ',' || state || ',' || origin || ',' || conversation FROM task ORDER BY id",
               fmt::format("plan:krok-a,krok-b,review,manual,\nkrok-a,review,plan,{0}\nkrok-b,review,plan,{0}\n", hex));
  EXPECT_TRUE(h.wait_prompts(1).at(0).starts_with("Vyřeš tenhle úkol:\n\n- [1] plan:krok-a,krok-b\n"));

  // The phone made tasks from this turn's Prompt: the plan makes none. The
  // turn ends only once the tasks are made.
  auto made = h.r.dir / "made";
  ASSERT_TRUE(h.a.conversation->send(m::Prompt{.text = "plan:x,y await:" + made.string(), .request_id = 2}));
  ASSERT_EQ(h.wait_prompts(2).size(), 2u);
  h.create({"z promptu"}, m::TaskOrigin::Prompt, hex);
  std::ofstream(made) << "";
  h.wait_turns(2);
  EXPECT_EQ(h.sql("SELECT count(*) FROM task WHERE text IN ('x', 'y')"), "0\n");
  EXPECT_EQ(h.sql("SELECT origin || ',' || state FROM task WHERE text = 'z promptu'"), "prompt,todo\n");
}

// A turn cut short keeps no plan for the next one: the next turn's own plan
// is the one that becomes tasks, whether the cut was an interrupt, the
// Agent's error or the host's crash.
TEST(TasksHandover, ATurnCutShortLeavesItsPlanBehind) {
  struct Cut {
    const char* name;
    const char* ending;  // the stand-in's last directive of the first turn
    bool interrupt;      // the phone presses Interrupt
  };
  const Cut cuts[] = {
      {"interrupted", "hang", true},
      {"error", "error:5", false},
      {"crash", "crash", false},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Handover h;
    h.start();
    ASSERT_TRUE(h.r.server->wait_for("agent: the host is ready")) << h.r.server->output();
    h.connect();
    ASSERT_TRUE(h.a.conversation->send(
        m::Prompt{.text = std::string("plan:stary-1,stary-2 ") + cut.ending, .request_id = 1}));
    ASSERT_EQ(h.wait_prompts(1).size(), 1u);
    if (cut.interrupt) {
      ASSERT_TRUE(h.a.conversation->send(m::Interrupt{}));
    }
    bool cut_short = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!cut_short && std::chrono::steady_clock::now() < deadline) {
      auto message = h.a.conversation->recv(60s);
      if (!message || !*message) break;
      auto* event = std::get_if<m::Event>(&**message);
      cut_short = event && (std::holds_alternative<m::Interrupted>(event->kind) ||
                            std::holds_alternative<m::AgentError>(event->kind));
    }
    ASSERT_TRUE(cut_short) << h.r.server->output();
    // After a crash the next turn goes to the host started again.
    if (std::string_view(cut.ending) == "crash") {
      ASSERT_EQ(h.r.server->wait_for_count("agent: the host is ready", 2), 2u) << h.r.server->output();
    }

    ASSERT_TRUE(h.a.conversation->send(m::Prompt{.text = "plan:novy-1,novy-2", .request_id = 2}));
    h.wait_turns(1);
    // The task database is made by the plan's tasks; the phones hear of them.
    ASSERT_TRUE(h.a.wait_control<m::TasksChanged>()) << h.r.server->output();
    EXPECT_EQ(h.sql("SELECT text || ',' || state || ',' || origin FROM task ORDER BY id"),
              "novy-1,review,plan\nnovy-2,review,plan\n");
  }
}

TEST(TasksHandover, TheWatchdogRunsUpToItsLimitThenStops) {
  Handover h;
  h.start({{"watchdog", true}, {"watchdog_max_runs", 2}});
  h.connect();
  std::vector<std::string> texts;
  for (int i = 1; i <= 12; ++i) texts.push_back(fmt::format("úkol-{}", i));
  h.create(texts);

  // A person's Prompt; then two automatic runs of five.
  ASSERT_TRUE(h.a.conversation->send(m::Prompt{.text = "text:ahoj", .request_id = 1}));
  EXPECT_TRUE(h.r.server->wait_for("hlídač: 2 běhů po sobě je strop, zastavuji se — další zadání čeká na člověka"))
      << h.r.server->output();
  auto prompts = h.wait_prompts(3);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[1], "Udělej tyhle úkoly:\n\n" + task_lines({1, 2, 3, 4, 5}) + std::string(kCzechEnd));
  EXPECT_EQ(prompts[2], "Udělej tyhle úkoly:\n\n" + task_lines({6, 7, 8, 9, 10}) + std::string(kCzechEnd));
  EXPECT_EQ(h.r.server->count("hlídač: posílám 5 úkolů (běh 1)"), 1u);
  EXPECT_EQ(h.r.server->count("hlídač: posílám 5 úkolů (běh 2)"), 1u);
  h.expect_sql("SELECT state, count(*) FROM task GROUP BY state", "review|10\ntodo|2\n");

  // The stop note reaches the Conversation as the Agent's text, after the
  // third turn.
  h.wait_turns(3);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.texts.empty() || h.texts.back() != "Hlídač se po 2 bězích zastavil. Zbývající úkoly čekají na tebe.") {
    if (std::chrono::steady_clock::now() > deadline) break;
    auto message = h.a.conversation->recv(60s);
    if (!message || !*message) break;
    if (auto* event = std::get_if<m::Event>(&**message)) {
      if (auto* delta = std::get_if<m::TextDelta>(&event->kind)) h.texts.push_back(delta->text);
    }
  }
  ASSERT_FALSE(h.texts.empty());
  EXPECT_EQ(h.texts.back(), "Hlídač se po 2 bězích zastavil. Zbývající úkoly čekají na tebe.");
  EXPECT_EQ(h.wait_prompts(4, 500ms).size(), 3u);
}

TEST(TasksHandover, AnUnavailableAgentLeavesTheTasksAsTheyWere) {
  Handover h;
  h.start(nlohmann::json::object(), {"unavailable=Agent je na dovolené"});
  h.connect();
  h.create({"úkol-1", "úkol-2"});
  h.dispatch();
  auto refused = h.a.wait_control<m::Error>();
  ASSERT_TRUE(refused) << refused.error().joined();
  EXPECT_EQ(refused->code, 10u);
  EXPECT_EQ(refused->description, "Agent je na dovolené");
  EXPECT_EQ(h.sql("SELECT group_concat(state) FROM task"), "todo,todo\n");
  EXPECT_TRUE(h.prompts().empty());
}

TEST(TasksHandover, ADispatchNamingNoConversationGoesToTheCurrentOne) {
  Handover h;
  h.start();
  h.connect();
  h.create({"úkol-1"});
  ASSERT_TRUE(h.a.control->send(m::TasksDispatch{"", 1, {}}));
  h.wait_turns(1);
  auto prompts = h.wait_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Vyřeš tenhle úkol:\n\n- [1] úkol-1\n" + std::string(kCzechEnd));
  h.expect_sql("SELECT state FROM task", "review\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.r.state() / "conversations"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(TasksHandover, ANewTaskTakesThePromptsPicture) {
  Handover h;
  h.start();
  h.connect();
  auto png = fs::read_file(source_dir() / "tests/fixtures/images/pixel.png").value();
  ASSERT_TRUE(h.a.conversation->send(m::Prompt{.text = "text:obrázek", .attachment_count = 1, .request_id = 7}));
  ASSERT_TRUE(h.a.conversation->send(m::PromptChunk{7, 0, to_bytes(png), true}));
  ASSERT_EQ(h.wait_prompts(1).size(), 1u);
  h.create({"s obrázkem"}, m::TaskOrigin::Prompt, text::hex(h.conversation), {1});
  EXPECT_EQ(h.sql("SELECT path FROM task_image"), ".vemor/images/7-0.png\n");
  EXPECT_EQ(fs::read_file(h.r.project() / ".vemor" / "images" / "7-0.png").value(), png);
}

}  // namespace
}  // namespace vemor::testing::tasks_handover_test
