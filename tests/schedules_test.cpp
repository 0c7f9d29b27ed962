// Schedules as a phone keeps them, against the running Server: saving,
// listing and bad requests; commands that fall due or are asked for, with
// their results, outputs and time limit; the file across restarts, damage
// and a Server killed while it saves; a next time counted by a clock that
// ran ahead. Due times come from a schedules.json written before the start;
// the ticker's pause and the command limit are shortened for the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/src/messages/pairing.h"
#include "platform/fs.h"
#include "server/src/cli/catalogue.h"
#include "server/src/schedules/records.h"
#include "server/src/session/shared.h"
#include "server/src/state/store.h"
#include "tests/support/children.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"
#include "tests/support/session_fixture.h"

namespace vemor::testing::schedules_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The texts of a run in the test Client's language (it says "cs" in Hello),
// and in the Server's own when no phone is connected.
const catalogue::MessageTable* czech() { return catalogue::catalogue_for_language("cs"); }
const catalogue::MessageTable* english() { return catalogue::catalogue_for_language("en"); }

struct Running {
  TempDir dir;
  rt::Runtime rt;
  RunOptions options;
  std::unique_ptr<ServerProcess> server;
  std::uint16_t port = 0;
  std::string fingerprint;
  identity::ServerIdentity first = identity::generate("phone").value();
  identity::ServerIdentity second = identity::generate("phone").value();
  bool paired = false;
  bool second_paired = false;
  // More of the start command (an agent host).
  std::vector<std::string> extra;

  Running() {
    std::filesystem::create_directory(dir / "project");
    (void)fs::create_dir_all(dir / "state", 0700);
    options.env["VEMOR_TEST_SCHEDULE_TICK_MS"] = "200";
    // Long enough that the test sees the command's processes before the
    // limit ends them, however busy the machine.
    options.env["VEMOR_TEST_COMMAND_LIMIT_MS"] = "10000";
  }

  std::filesystem::path file() const { return dir / "state" / "schedules.json"; }
  std::filesystem::path project() const { return std::filesystem::canonical(dir / "project"); }

  void write(const std::vector<schedules::Schedule>& list) {
    ASSERT_TRUE(fs::write_file(file(), schedules::write_schedules(list).value()));
  }

  void start() {
    server = std::make_unique<ServerProcess>(testing::start_args(dir / "project", dir / "state", extra), options);
    port = server->port();
    fingerprint = server->fingerprint();
  }

  void stop() {
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
  }

  // The first phone, paired with the code printed at the first start.
  Phone phone() {
    std::optional<Bytes> token;
    if (!paired) token = pairing_token(server->pairing_code().value());
    paired = true;
    return connect_phone(rt, port, fingerprint, first, std::move(token));
  }

  // Another phone, paired with a code from `pair` the first time.
  Phone second_phone() {
    if (second_paired) return connect_phone(rt, port, fingerprint, second, std::nullopt);
    second_paired = true;
    RunOptions run_options;
    run_options.env["VEMOR_LANG"] = std::nullopt;
    auto pair = run_server({"pair", "--state-dir", (dir / "state").string()}, run_options);
    auto at = pair.out.find("vmpair:1:");
    EXPECT_NE(at, std::string::npos) << pair.out << pair.err;
    auto code = pair.out.substr(at, pair.out.find('\n', at) - at);
    return connect_phone(rt, port, fingerprint, second, pairing_token(code));
  }

  // Both phones paired in a first run of the Server.
  void pair_both() {
    start();
    auto a = phone();
    auto b = second_phone();
    a.control.reset();
    a.client.reset();
    b.control.reset();
    b.client.reset();
    stop();
  }

  // Waits until schedules.json holds `runs` runs of the schedule: a run
  // that falls due before any phone is connected is seen there.
  bool recorded(std::string_view name, std::size_t runs) const {
    return eventually([&] {
      auto list = schedules::read_schedules(fs::read_file(file()).value_or(""));
      if (!list) return false;
      return std::any_of(list->begin(), list->end(),
                         [&](const schedules::Schedule& s) { return s.name == name && s.history.size() >= runs; });
    });
  }
};

// Closes the phone's connection, so the Server's end does not wait for it.
void hang_up(Phone& phone) {
  phone.control.reset();
  phone.client.reset();
}

// python3 writes the same text for the value it reads from it.
void expect_python_form(const std::string& text, bool pretty) {
  std::string script = pretty ? "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2, "
                                "ensure_ascii=False))"
                              : "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), "
                                "separators=(',', ':'), ensure_ascii=False))";
  RunOptions options;
  options.stdin_text = text;
  auto python = run_program({"/usr/bin/python3", "-c", script}, options);
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, text);
}

// The next SchedulesState on the stream (other messages are passed over).
std::optional<std::string> next_state(Phone& phone, std::chrono::milliseconds limit = 60s) {
  auto got = phone.control->recv_until(
      [](const messages::ControlMessage& next) { return std::holds_alternative<messages::SchedulesState>(next); },
      limit);
  if (!got) return std::nullopt;
  return std::get<messages::SchedulesState>(*got).json;
}

json ask(Phone& phone, std::string request) {
  EXPECT_TRUE(phone.control->send(messages::Schedules{std::move(request)}));
  auto text = next_state(phone);
  EXPECT_TRUE(text) << "no answer";
  return text ? json::parse(*text) : json();
}

const json* item_named(const json& reply, std::string_view name) {
  for (const auto& item : reply["items"]) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

// Waits for a list in which the schedule has `runs` recorded runs.
json wait_for_runs(Phone& phone, std::string_view name, std::size_t runs, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = next_state(phone, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()));
    if (!text) break;
    auto reply = json::parse(*text);
    const json* item = item_named(reply, name);
    if (item && (*item)["history"].size() >= runs) return reply;
  }
  ADD_FAILURE() << "no list with " << runs << " run(s) of " << name;
  return json();
}

schedules::Schedule command(std::string id, std::string name, std::string text, bool enabled,
                            std::uint64_t next_run) {
  schedules::Schedule s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = schedules::ScheduleKind::command;
  s.text = std::move(text);
  s.enabled = enabled;
  s.when = schedules::IntervalWhen{5};
  s.next_run_unix = next_run;
  return s;
}

schedules::Schedule agent(std::string id, std::string name, std::string prompt, bool enabled,
                          std::uint64_t next_run) {
  auto s = command(std::move(id), std::move(name), std::move(prompt), enabled, next_run);
  s.kind = schedules::ScheduleKind::agent;
  return s;
}

// The events of the schedule's Conversation, as the state directory holds them.
std::vector<messages::AgentEvent> conversation_events(const std::filesystem::path& state, const json& reply,
                                                      std::string_view name) {
  std::vector<messages::AgentEvent> events;
  const json* item = item_named(reply, name);
  if (!item) return events;
  auto id = session::optional_conversation_id((*item)["conversation"].get<std::string>());
  auto store = store::load_server_state(state);
  EXPECT_TRUE(id && store);
  auto* c = id && store ? store->conversation(*id) : nullptr;
  EXPECT_TRUE(c);
  if (c) {
    for (const auto& e : c->events) events.push_back(e.kind);
  }
  return events;
}

template <class T>
std::vector<T> all_of(const std::vector<messages::AgentEvent>& events) {
  std::vector<T> found;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<T>(&e)) found.push_back(*t);
  }
  return found;
}

// The events a running Server has recorded so far, read from a copy of the
// Conversation's folder: loading a log cuts a torn last frame, and the
// Server's own log may be in the middle of an append.
std::vector<messages::AgentEvent> recorded_so_far(const std::filesystem::path& state, const json& reply,
                                                  std::string_view name) {
  const json* item = item_named(reply, name);
  if (!item) return {};
  auto id = session::optional_conversation_id((*item)["conversation"].get<std::string>());
  if (!id) return {};
  TempDir copy;
  std::error_code ec;
  std::filesystem::create_directories(copy / "conversations", ec);
  std::filesystem::copy(store::conversation_dir(state, *id), store::conversation_dir(copy.path(), *id),
                        std::filesystem::copy_options::recursive, ec);
  if (ec) return {};
  return conversation_events(copy.path(), reply, name);
}

TEST(Schedules, SavedListedRefusedAndKept) {
  Running r;
  auto kept = command("00000000000000aa", "starý", "echo starý", false, 123);
  kept.kind = schedules::ScheduleKind::agent;
  kept.conversation = std::string(32, 'c');
  kept.last_ok = true;
  kept.last_result = "předáno Agentovi";
  kept.history = {schedules::Run{10, 11, true, "předáno Agentovi", false, ""},
                  schedules::Run{5, 6, false, "exit code 1", true, "chyba\n"}};
  r.write({kept});
  r.start();
  auto phone = r.phone();
  auto other = r.second_phone();
  ASSERT_TRUE(phone.control && other.control);

  // "list": the items and the time, nothing else.
  auto asked_at = now_unix();
  EXPECT_TRUE(phone.control->send(messages::Schedules{R"({"op":"list"})"}));
  auto listed_text = next_state(phone).value();
  auto answered_at = now_unix();
  expect_python_form(listed_text, false);
  auto listed = json::parse(listed_text);
  EXPECT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["history"].size(), 2u);
  EXPECT_GE(listed["nowUnix"].get<std::uint64_t>(), asked_at);
  EXPECT_LE(listed["nowUnix"].get<std::uint64_t>(), answered_at);

  // A new schedule gets a fresh id at the end; 90 minutes from the reply's time.
  auto saved = ask(phone, R"({"item":{"name":" nový ","kind":"command","text":"echo x","enabled":false,)"
                          R"("when":{"minutes":90,"type":"interval"},"nextRunUnix":5,"history":[]},"op":"save"})");
  EXPECT_FALSE(saved.contains("error")) << saved.dump();
  ASSERT_EQ(saved["items"].size(), 2u);
  const auto& added = saved["items"][1];
  auto id = added["id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(added["name"], "nový");
  auto now = saved["nowUnix"].get<std::uint64_t>();
  auto next = added["nextRunUnix"].get<std::uint64_t>();
  EXPECT_TRUE(next == now + 5400 || next == now + 5399) << next << " " << now;

  // A known id is replaced in place; its history stays. Daily at 08:00 in
  // UTC+1, worked out by python3's datetime.
  auto replaced = ask(phone, R"({"op":"save","item":{"id":"00000000000000aa","name":"přejmenovaný","kind":"agent",)"
                             R"("text":"Shrň den","enabled":true,"utcOffsetMin":60,"history":[],)"
                             R"("when":{"days":[],"minuteOfDay":480,"type":"daily"}}})");
  ASSERT_EQ(replaced["items"].size(), 2u);
  const auto& renamed = replaced["items"][0];
  EXPECT_EQ(renamed["id"], "00000000000000aa");
  EXPECT_EQ(renamed["name"], "přejmenovaný");
  EXPECT_EQ(renamed["history"].size(), 2u);
  EXPECT_EQ(renamed["conversation"], std::string(32, 'c'));
  RunOptions at_now;
  at_now.stdin_text = std::to_string(replaced["nowUnix"].get<std::uint64_t>());
  auto python = run_program({"/usr/bin/python3", "-c",
                             "import sys,datetime as d\n"
                             "z=d.timezone(d.timedelta(hours=1)); n=d.datetime.fromtimestamp(int(sys.stdin.read()), z)\n"
                             "c=n.replace(hour=8, minute=0, second=0)\n"
                             "c = c if c > n else c + d.timedelta(days=1)\n"
                             "print(int(c.timestamp()), end='')"},
                            at_now);
  EXPECT_EQ(std::to_string(renamed["nextRunUnix"].get<std::uint64_t>()), python.out) << python.err;

  // Deleting an unknown id is no error.
  auto deleted = ask(phone, R"({"op":"delete","id":"ffffffffffffffff"})");
  EXPECT_FALSE(deleted.contains("error"));
  EXPECT_EQ(deleted["items"], replaced["items"]);

  // Bad requests: the reason, the same list, the stream still open.
  const std::string save_start = R"({"op":"save","item":{)";
  const std::string nameless =
      save_start + R"("kind":"command","text":"t","enabled":true,"when":{"type":"interval","minutes":5}}})";
  const std::string huge_minute =
      save_start +
      R"("name":"n","kind":"command","text":"t","enabled":true,"when":{"type":"daily","minuteOfDay":70000,"days":[]}}})";
  // Faults inside the item are placed after the whole request.
  auto at_end = [](const std::string& request, std::string_view message) {
    return fmt::format("nesrozumitelná žádost: {} at line 1 column {}", message, request.size());
  };
  struct Bad {
    std::string request;
    std::string error;
  } bad[] = {
      {"not json", "nesrozumitelná žádost: expected ident at line 1 column 2"},
      {"", "nesrozumitelná žádost: EOF while parsing a value at line 1 column 0"},
      {R"({"op":"stop"})",
       "nesrozumitelná žádost: unknown variant `stop`, expected one of `list`, `save`, `delete`, `run` at line 1 column 12"},
      {nameless, at_end(nameless, "missing field `name`")},
      {save_start + R"("name":"n","kind":"command","text":"t","enabled":true,"when":{"type":"interval","minutes":4}}})",
       "nejkratší interval je 5 minut"},
      {huge_minute, at_end(huge_minute, "invalid value: integer `70000`, expected u16")},
      {save_start + R"("name":" \t ","kind":"command","text":"t","enabled":true,"when":{"type":"interval","minutes":5}}})",
       "plán nemá jméno"},
      {R"({"op":"run","id":"00000000000000AA"})", "plán neexistuje"},
  };
  for (const auto& b : bad) {
    auto answer = ask(phone, b.request);
    EXPECT_EQ(answer.value("error", ""), b.error) << b.request;
    EXPECT_EQ(answer["items"], replaced["items"]) << b.request;
    ASSERT_TRUE(phone.control->send(messages::Ping{}));
    auto pong = phone.control->recv();
    ASSERT_TRUE(pong && as<messages::Pong>(*pong)) << b.request;
  }

  // Answers went to the asking phone only.
  auto elsewhere = next_state(other, 300ms);
  EXPECT_FALSE(elsewhere) << *elsewhere;

  // The file is python's own pretty form, and the list survives a restart.
  auto file = fs::read_file(r.file()).value();
  expect_python_form(file, true);
  hang_up(phone);
  hang_up(other);
  r.stop();
  r.start();
  auto again = r.phone();
  auto reloaded = ask(again, R"({"op":"list"})");
  EXPECT_EQ(reloaded["items"], replaced["items"]);
  hang_up(again);
  r.stop();
}

// The expected tail of an output: at most `limit` bytes from a character on,
// after "…" and a line feed.
std::string tail_of(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  auto start = text.size() - limit;
  while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "\u2026\n" + text.substr(start);
}

TEST(Schedules, CommandsRunWhenDueAndWhenAsked) {
  Running r;
  r.pair_both();
  auto start = now_unix();
  r.write({command("00000000000000e3", "exit3", "echo hi; exit 3 # note", true, start + 3),
           command("00000000000000b1", "big",
                   "i=0\nwhile [ $i -lt 10000 ]; do echo \"řádek $i\"; i=$((i+1)); done", false, start + 100000),
           command("0000000000000051", "slow", "sleep 600 & sleep 600", false, start + 100000)});
  r.start();

  // Due seconds after the start, it runs with no phone connected: its texts
  // are in the Server's own language, and the phones find the run in the
  // list they ask for.
  ASSERT_TRUE(r.recorded("exit3", 1)) << r.server->output();
  auto phone = r.phone();
  auto other = r.second_phone();
  ASSERT_TRUE(phone.control && other.control);
  auto ran = ask(phone, R"({"op":"list"})");
  const json* exit3 = item_named(ran, "exit3");
  ASSERT_TRUE(exit3);
  const auto& run = (*exit3)["history"][0];
  EXPECT_EQ(run["result"], catalogue::translate(english(), "exit code {0}", {"3"}));
  EXPECT_EQ(run["ok"], false);
  EXPECT_EQ(run["manual"], false);
  EXPECT_EQ(run["output"], "hi\n");
  EXPECT_GE(run["startedUnix"].get<std::uint64_t>(), start + 3);
  EXPECT_EQ((*exit3)["lastRunUnix"], run["startedUnix"]);
  EXPECT_EQ((*exit3)["nextRunUnix"].get<std::uint64_t>(), run["startedUnix"].get<std::uint64_t>() + 300);
  EXPECT_EQ((*exit3)["lastOk"], false);
  auto conversation = (*exit3)["conversation"].get<std::string>();
  EXPECT_EQ(conversation.size(), 32u);
  EXPECT_TRUE(r.server->wait_for("plány: spouštím „exit3“")) << r.server->output();

  // "run" of a disabled schedule: answered at once, run within moments, in
  // the phones' language; every phone gets the list after it.
  auto asked = ask(phone, R"({"op":"run","id":"00000000000000b1"})");
  EXPECT_FALSE(asked.contains("error"));
  auto big = wait_for_runs(phone, "big", 1);
  EXPECT_EQ(wait_for_runs(other, "big", 1)["items"], big["items"]);
  const json* big_item = item_named(big, "big");
  ASSERT_TRUE(big_item);
  const auto& big_run = (*big_item)["history"][0];
  EXPECT_EQ(big_run["manual"], true);
  EXPECT_EQ(big_run["ok"], true);
  EXPECT_EQ(big_run["result"], catalogue::translate(czech(), "exit code {0}", {"0"}));
  EXPECT_EQ((*big_item)["nextRunUnix"], start + 100000);
  std::string printed;
  for (int i = 0; i < 10000; ++i) printed += fmt::format("řádek {}\n", i);
  auto event_output = tail_of(printed, 16384);
  EXPECT_EQ(big_run["output"], tail_of(event_output, 4096));

  // Again by hand: the same Conversation.
  ask(phone, R"({"op":"run","id":"00000000000000e3"})");
  auto twice = wait_for_runs(phone, "exit3", 2);
  EXPECT_EQ((*item_named(twice, "exit3"))["history"][0]["manual"], true);
  EXPECT_EQ((*item_named(twice, "exit3"))["conversation"], conversation);

  // Past the (shortened) limit the whole group is killed; its output is dropped.
  ask(phone, R"({"op":"run","id":"0000000000000051"})");
  EXPECT_TRUE(eventually([&] { return processes_in(r.project()).size() >= 2; }))
      << "the command's sleeps never ran\n" << r.server->output();
  auto slow = wait_for_runs(phone, "slow", 1);
  const auto& slow_run = (*item_named(slow, "slow"))["history"][0];
  EXPECT_EQ(slow_run["result"], catalogue::translate(czech(), "timed out after {0} minutes", {"30"}));
  EXPECT_EQ(slow_run["ok"], false);
  EXPECT_FALSE(slow_run.contains("output"));
  EXPECT_TRUE(eventually([&] { return processes_in(r.project()).empty(); })) << "a sleep was left running";

  // A command still running when the Server ends is killed and not recorded.
  ask(phone, R"({"op":"run","id":"0000000000000051"})");
  ASSERT_TRUE(eventually([&] { return processes_in(r.project()).size() >= 2; }));
  hang_up(phone);
  hang_up(other);
  r.stop();
  EXPECT_TRUE(eventually([&] { return processes_in(r.project()).empty(); })) << "a sleep outlived the Server";
  auto file = schedules::read_schedules(fs::read_file(r.file()).value()).value();
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2].history.size(), 1u);

  // The Conversations hold the runs as the Clients will see them.
  auto events_of = [&](const json& reply, std::string_view name) {
    return conversation_events(r.dir / "state", reply, name);
  };
  auto exit3_events = events_of(twice, "exit3");
  ASSERT_EQ(exit3_events.size(), 3u);
  EXPECT_EQ(std::get<messages::ConversationTopic>(exit3_events[0]).topic,
            catalogue::translate(english(), "Scheduled: {0}", {"exit3"}));
  auto first_run = std::get<messages::ScheduledRun>(exit3_events[1]);
  EXPECT_EQ(first_run.name, "exit3");
  EXPECT_EQ(first_run.command, "echo hi; exit 3 # note");
  EXPECT_EQ(first_run.exit_code, 3);
  EXPECT_FALSE(first_run.timed_out);
  EXPECT_EQ(first_run.output, "hi\n");
  // The command starts once the run has its Conversation: on a busy
  // machine a second or more after the run was taken.
  EXPECT_GE(first_run.started_unix, run["startedUnix"].get<std::uint64_t>());
  EXPECT_LE(first_run.started_unix, run["finishedUnix"].get<std::uint64_t>());
  auto big_events = events_of(big, "big");
  ASSERT_EQ(big_events.size(), 2u);
  EXPECT_EQ(std::get<messages::ConversationTopic>(big_events[0]).topic,
            catalogue::translate(czech(), "Scheduled: {0}", {"big"}));
  EXPECT_EQ(std::get<messages::ScheduledRun>(big_events[1]).output, event_output);
  auto slow_events = events_of(slow, "slow");
  ASSERT_EQ(slow_events.size(), 2u);
  auto timed_out = std::get<messages::ScheduledRun>(slow_events[1]);
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_EQ(timed_out.exit_code, std::nullopt);
  EXPECT_EQ(timed_out.output, "");
}

TEST(Schedules, PromptsReachTheAgent) {
  Running r;
  auto log = r.dir / "host.log";
  r.extra = {"--agent", "node", agent_host_fixture(), "log=" + log.string()};
  r.pair_both();
  auto start = now_unix();
  r.write({agent("00000000000000a1", "ranní", "say:2", true, start + 3),
           agent("00000000000000a2", "ručně", "text:ahoj", false, start + 100000)});
  r.start();

  // Due with no phone connected: texts in the Server's own language.
  ASSERT_TRUE(r.recorded("ranní", 1)) << r.server->output();
  auto phone = r.phone();
  auto other = r.second_phone();
  ASSERT_TRUE(phone.control && other.control);
  auto ran = ask(phone, R"({"op":"list"})");
  const json* item = item_named(ran, "ranní");
  ASSERT_TRUE(item);
  const auto& run = (*item)["history"][0];
  EXPECT_EQ(run["result"], catalogue::translate_plain(english(), "handed to the Agent"));
  EXPECT_EQ(run["ok"], true);
  EXPECT_EQ(run["manual"], false);
  EXPECT_FALSE(run.contains("output"));
  // Not before its time.
  EXPECT_GE(run["startedUnix"].get<std::uint64_t>(), start + 3);
  auto conversation = (*item)["conversation"].get<std::string>();
  EXPECT_EQ(conversation.size(), 32u);
  EXPECT_TRUE(r.server->wait_for("plány: spouštím „ranní“"));

  // The next run, asked for by hand, goes to the same Conversation; its
  // texts are in the phones' language and every phone gets the list.
  ask(phone, R"({"op":"run","id":"00000000000000a1"})");
  auto again = wait_for_runs(phone, "ranní", 2);
  EXPECT_EQ(wait_for_runs(other, "ranní", 2)["items"], again["items"]);
  EXPECT_EQ((*item_named(again, "ranní"))["conversation"], conversation);
  EXPECT_EQ((*item_named(again, "ranní"))["history"][0]["manual"], true);
  EXPECT_EQ((*item_named(again, "ranní"))["history"][0]["result"],
            catalogue::translate_plain(czech(), "handed to the Agent"));

  // The host got the Prompts and answered them.
  EXPECT_TRUE(eventually([&] {
    auto text = fs::read_file(log).value_or("");
    std::size_t prompts = 0;
    for (auto at = text.find("say:2"); at != std::string::npos; at = text.find("say:2", at + 1)) ++prompts;
    return prompts >= 2;
  })) << fs::read_file(log).value_or("");
  // And the Server recorded both answers: a stop before then would cut the
  // second turn short, which is no fault of the schedule.
  EXPECT_TRUE(eventually([&] {
    return all_of<messages::TurnFinished>(recorded_so_far(r.dir / "state", again, "ranní")).size() >= 2;
  }));
  hang_up(phone);
  hang_up(other);
  r.stop();
  auto events = conversation_events(r.dir / "state", again, "ranní");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<messages::ConversationTopic>(events[0]).topic,
            catalogue::translate(english(), "Scheduled: {0}", {"ranní"}));
  auto runs = all_of<messages::ScheduledRun>(events);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, "ranní");
  EXPECT_EQ(runs[0].command, "");
  EXPECT_EQ(runs[0].exit_code, std::nullopt);
  auto accepted = all_of<messages::PromptAccepted>(events);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].text, "say:2");
  // The Agent's answer to each Prompt, then the end of its turn.
  std::string answer;
  for (const auto& piece : all_of<messages::TextDelta>(events)) answer += piece.text;
  EXPECT_EQ(answer, "piece 1 piece 2 piece 1 piece 2 ");
  EXPECT_EQ(all_of<messages::TurnFinished>(events).size(), 2u);
}

TEST(Schedules, AnAgentThatCannotWorkRefusesTheRun) {
  Running r;
  r.write({agent("00000000000000a1", "ranní", "say:2", false, now_unix() + 100000)});
  r.extra = {"--agent", "node", agent_host_fixture(), "unavailable=není přihlášen"};
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  ASSERT_TRUE(r.server->wait_for("agent: unavailable")) << r.server->output();

  ask(phone, R"({"op":"run","id":"00000000000000a1"})");
  auto refused = wait_for_runs(phone, "ranní", 1);
  const auto& first = (*item_named(refused, "ranní"))["history"][0];
  EXPECT_EQ(first["ok"], false);
  auto reason = first["result"].get<std::string>();
  EXPECT_EQ(reason, "není přihlášen");
  auto conversation = (*item_named(refused, "ranní"))["conversation"].get<std::string>();
  EXPECT_EQ(conversation.size(), 32u);

  ask(phone, R"({"op":"run","id":"00000000000000a1"})");
  auto again = wait_for_runs(phone, "ranní", 2);
  EXPECT_EQ((*item_named(again, "ranní"))["conversation"], conversation);
  EXPECT_EQ((*item_named(again, "ranní"))["history"][0]["result"], reason);
  hang_up(phone);
  r.stop();
}

// A schedule whose next time was counted while the clock ran a month ahead
// (and was then put right) is counted again from now by the running Server,
// not left silent for that month.
TEST(Schedules, ATimeCountedByAClockThatRanAheadIsCountedAgain) {
  Running r;
  auto start = now_unix();
  r.write({command("00000000000000c1", "ahead", "true", true, start + 30 * 86400)});
  r.start();
  auto next_run = [&]() -> std::uint64_t {
    auto list = schedules::read_schedules(fs::read_file(r.file()).value_or(""));
    return list && list->size() == 1 ? (*list)[0].next_run_unix : 0;
  };
  EXPECT_TRUE(eventually([&] { return next_run() <= now_unix() + 300; })) << next_run() << "\n"
                                                                          << r.server->output();
  EXPECT_GE(next_run(), start + 300);
  r.stop();
}

TEST(Schedules, DamagedFileIsSetAsideAndSavesSurviveAKill) {
  Running r;
  const std::string damaged = "[{\"name\": \"rozbitý";
  ASSERT_TRUE(fs::write_file(r.file(), damaged));
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  EXPECT_TRUE(ask(phone, R"({"op":"list"})")["items"].empty());
  EXPECT_EQ(fs::read_file(r.file()).value(), damaged);
  auto saved = ask(phone, R"({"op":"save","item":{"name":"n","kind":"command","text":"true","enabled":false,)"
                          R"("when":{"type":"interval","minutes":5}}})");
  EXPECT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(fs::read_file(r.dir / "state" / "schedules.json.bad").value(), damaged);
  // The warning names both files and why the first did not load.
  EXPECT_TRUE(r.server->wait_for("plány: ")) << r.server->output();
  auto log = r.server->output();
  auto warning = log.substr(log.find("plány: "));
  warning = warning.substr(0, warning.find('\n'));
  EXPECT_NE(warning.find(r.file().string() + " "), std::string::npos) << warning;
  EXPECT_NE(warning.find(r.file().string() + ".bad"), std::string::npos) << warning;
  EXPECT_NE(warning.find("EOF while parsing"), std::string::npos) << warning;

  // Killed in the middle of saves: what is left always loads.
  hang_up(phone);
  std::size_t saved_before = 1;
  for (int round = 0; round < 3; ++round) {
    auto writer = std::make_unique<Phone>(r.phone());
    ASSERT_TRUE(writer->control);
    std::atomic<bool> stop{false};
    std::thread saves([&] {
      for (int i = 0; !stop; ++i) {
        auto request = fmt::format(R"({{"op":"save","item":{{"name":"plán {}","kind":"agent","text":"{}",)"
                                   R"("enabled":false,"when":{{"type":"interval","minutes":5}}}}}})",
                                   i, std::string(200, 'x'));
        if (!writer->control->send(messages::Schedules{request})) break;
      }
    });
    // Saves are reaching the file; the kill falls among the next ones.
    EXPECT_TRUE(eventually([&] {
      auto now = schedules::read_schedules(fs::read_file(r.file()).value_or(""));
      return now && now->size() > saved_before + 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    r.server->signal(SIGKILL);
    r.server->wait_exit();
    stop = true;
    saves.join();
    writer.reset();
    auto left = fs::read_file(r.file());
    ASSERT_TRUE(left);
    auto loaded = schedules::read_schedules(*left);
    ASSERT_TRUE(loaded) << loaded.error().joined();
    EXPECT_GT(loaded->size(), saved_before) << "no save reached the file";
    saved_before = loaded->size();
    expect_python_form(*left, true);
    if (round < 2) r.start();
  }
}


// Runs of one schedule overlap when it is run again before its last run has
// ended (a command still going, two phones asking at once): a schedule that
// has no Conversation yet gets one, which both runs share.
TEST(Schedules, OverlappingRunsShareTheConversationTheFirstOneMakes) {
  Running r;
  r.write({command("00000000000000d1", "souběh",
                   "touch started.$$; while [ ! -e gate ]; do sleep 0.1; done; echo konec", false,
                   now_unix() + 100000)});
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(r.project())) {
      if (entry.path().filename().string().starts_with("started.")) ++n;
    }
    return n;
  };
  ask(phone, R"({"op":"run","id":"00000000000000d1"})");
  ASSERT_TRUE(eventually([&] { return started() == 1; })) << r.server->output();
  ask(phone, R"({"op":"run","id":"00000000000000d1"})");
  ASSERT_TRUE(eventually([&] { return started() == 2; })) << r.server->output();
  ASSERT_TRUE(fs::write_file(r.project() / "gate", ""));
  auto both = wait_for_runs(phone, "souběh", 2);
  hang_up(phone);
  r.stop();

  auto store = store::load_server_state(r.dir / "state");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->conversations().size(), 1u);
  auto runs = all_of<messages::ScheduledRun>(conversation_events(r.dir / "state", both, "souběh"));
  EXPECT_EQ(runs.size(), 2u);
}

// A run whose Conversation a phone deletes while its command goes fails: its
// event has nowhere to go. Meanwhile another run of the schedule has made a
// new Conversation. Whether the failure is recorded before or after the
// other run's result, the schedule keeps the new Conversation, and the next
// run goes there too.
TEST(Schedules, AFailedRunLeavesTheConversationAnotherRunMade) {
  Running r;
  // The gates open only once other runs were recorded: a slow machine must
  // not reach the limit first.
  r.options.env["VEMOR_TEST_COMMAND_LIMIT_MS"] = "60000";
  r.write({command("00000000000000f1", "střídání",
                   "n=$(ls | grep -c '^run\\.'); touch run.$n; while [ ! -e gate.$n ]; do sleep 0.1; done; echo $n",
                   false, now_unix() + 100000)});
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  // Each run counts the runs before it, so the n-th one waits for gate.n.
  auto run = [&](int n) {
    ask(phone, R"({"op":"run","id":"00000000000000f1"})");
    return eventually([&] { return std::filesystem::exists(r.project() / fmt::format("run.{}", n)); });
  };
  auto open = [&](int n) { return fs::write_file(r.project() / fmt::format("gate.{}", n), "").has_value(); };
  auto conversation_of = [](const json& reply) {
    const json* item = item_named(reply, "střídání");
    return item ? (*item)["conversation"].get<std::string>() : std::string();
  };
  auto last_run = [](const json& reply) {
    const json* item = item_named(reply, "střídání");
    return item ? (*item)["history"][0] : json();
  };
  auto remove = [&](const std::string& hex) {
    auto id = session::optional_conversation_id(hex);
    if (!id || !phone.control->send(messages::ConversationDelete{*id})) return false;
    return phone.wait_control<messages::ConversationDeleted>().has_value();
  };

  // The failure is recorded while the run that made the new Conversation
  // still goes.
  ASSERT_TRUE(run(0)) << r.server->output();
  auto first = conversation_of(ask(phone, R"({"op":"list"})"));
  ASSERT_EQ(first.size(), 32u);
  ASSERT_TRUE(remove(first));
  ASSERT_TRUE(run(1)) << r.server->output();
  auto second = conversation_of(ask(phone, R"({"op":"list"})"));
  ASSERT_EQ(second.size(), 32u);
  ASSERT_NE(second, first);
  ASSERT_TRUE(open(0));
  auto failed = wait_for_runs(phone, "střídání", 1);
  EXPECT_EQ(last_run(failed)["ok"], false);
  EXPECT_EQ(conversation_of(failed), second);
  ASSERT_TRUE(open(1));
  auto done = wait_for_runs(phone, "střídání", 2);
  EXPECT_EQ(last_run(done)["ok"], true);
  EXPECT_EQ(conversation_of(done), second);

  // The failure is recorded after the other run's result.
  ASSERT_TRUE(run(2)) << r.server->output();
  ASSERT_TRUE(remove(second));
  ASSERT_TRUE(run(3)) << r.server->output();
  ASSERT_TRUE(open(3));
  auto third = conversation_of(wait_for_runs(phone, "střídání", 3));
  ASSERT_EQ(third.size(), 32u);
  ASSERT_NE(third, second);
  ASSERT_TRUE(open(2));
  failed = wait_for_runs(phone, "střídání", 4);
  EXPECT_EQ(last_run(failed)["ok"], false);
  EXPECT_EQ(conversation_of(failed), third);

  // The next run goes to that Conversation; no other is left.
  ASSERT_TRUE(open(4));
  ASSERT_TRUE(run(4)) << r.server->output();
  auto next = wait_for_runs(phone, "střídání", 5);
  EXPECT_EQ(last_run(next)["ok"], true);
  EXPECT_EQ(conversation_of(next), third);
  hang_up(phone);
  r.stop();
  auto store = store::load_server_state(r.dir / "state");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->conversations().size(), 1u);
  auto runs = all_of<messages::ScheduledRun>(conversation_events(r.dir / "state", next, "střídání"));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].output, "3\n");
  EXPECT_EQ(runs[1].output, "4\n");
}

// A run records its result into the schedule as the phone left it: an edit
// made while the command went stays, and a schedule deleted meanwhile does
// not come back.
TEST(Schedules, ARunRecordedAfterAnEditOrADeleteKeepsThem) {
  Running r;
  r.options.env["VEMOR_TEST_COMMAND_LIMIT_MS"] = "60000";
  r.write({command("00000000000000f2", "upravovaný", "touch edited.go; while [ ! -e edited.gate ]; do sleep 0.1; done",
                   false, now_unix() + 100000),
           command("00000000000000f3", "mazaný", "touch deleted.go; while [ ! -e deleted.gate ]; do sleep 0.1; done",
                   false, now_unix() + 100000)});
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  auto started = [&](std::string_view name) {
    return eventually([&] { return std::filesystem::exists(r.project() / fmt::format("{}.go", name)); });
  };
  ask(phone, R"({"op":"run","id":"00000000000000f2"})");
  ask(phone, R"({"op":"run","id":"00000000000000f3"})");
  ASSERT_TRUE(started("edited") && started("deleted")) << r.server->output();

  auto saved = ask(phone, R"({"op":"save","item":{"id":"00000000000000f2","name":"upraveno","kind":"command",)"
                          R"("text":"echo jinak","enabled":false,"when":{"type":"interval","minutes":45}}})");
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  ASSERT_TRUE(fs::write_file(r.project() / "edited.gate", ""));
  auto edited = wait_for_runs(phone, "upraveno", 1);
  const json* item = item_named(edited, "upraveno");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["text"], "echo jinak");
  EXPECT_EQ((*item)["when"]["minutes"], 45);
  EXPECT_EQ((*item)["history"][0]["ok"], true);

  auto deleted = ask(phone, R"({"op":"delete","id":"00000000000000f3"})");
  ASSERT_FALSE(deleted.contains("error")) << deleted.dump();
  ASSERT_TRUE(fs::write_file(r.project() / "deleted.gate", ""));
  // The list every phone gets after that run.
  auto after = next_state(phone);
  ASSERT_TRUE(after);
  EXPECT_FALSE(item_named(json::parse(*after), "mazaný"));
  hang_up(phone);
  r.stop();
  auto file = schedules::read_schedules(fs::read_file(r.file()).value()).value();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].name, "upraveno");
  EXPECT_EQ(file[0].history.size(), 1u);
}

// A phone takes back its own waiting Prompt 0; a scheduled run's Prompt
// waiting in the same Conversation, which the Server wrote and numbered 0
// too, is no Prompt of the phone's and stays.
TEST(Schedules, APhoneTakingBackItsPromptZeroLeavesTheScheduledOne) {
  Running r;
  auto log = r.dir / "host.log";
  r.extra = {"--agent", "node", agent_host_fixture(), "log=" + log.string()};
  r.write({agent("00000000000000a3", "fronta", "text:naplánováno", false, now_unix() + 100000)});
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  ask(phone, R"({"op":"run","id":"00000000000000a3"})");
  auto first = wait_for_runs(phone, "fronta", 1);
  auto hex = (*item_named(first, "fronta"))["conversation"].get<std::string>();
  auto id = session::optional_conversation_id(hex);
  ASSERT_TRUE(id);
  auto accepted_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& a : all_of<messages::PromptAccepted>(recorded_so_far(r.dir / "state", first, "fronta"))) {
      texts.push_back(a.text);
    }
    return texts;
  };
  auto finished = [&] {
    return all_of<messages::TurnFinished>(recorded_so_far(r.dir / "state", first, "fronta")).size();
  };
  ASSERT_TRUE(eventually([&] { return finished() == 1; })) << r.server->output();

  // The phone keeps the Agent busy, then the schedule's Prompt and the
  // phone's Prompt 0 wait behind that turn.
  ASSERT_TRUE(phone.open_conversation());
  ASSERT_TRUE(phone.conversation->send(messages::Attach{*id, 0, 0}));
  ASSERT_TRUE(phone.next<messages::Attached>());
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "hang", .request_id = 5}));
  ASSERT_TRUE(eventually([&] { return accepted_texts().size() == 2; })) << r.server->output();
  ask(phone, R"({"op":"run","id":"00000000000000a3"})");
  auto queued = wait_for_runs(phone, "fronta", 2);
  EXPECT_EQ((*item_named(queued, "fronta"))["history"][0]["ok"], true);
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "text:moje", .request_id = 0}));
  ASSERT_TRUE(phone.conversation->send(messages::CancelQueuedPrompt{0}));
  ASSERT_TRUE(phone.conversation->send(messages::Interrupt{}));

  // The schedule's Prompt is worked on once the busy turn ends; the phone's
  // is gone.
  EXPECT_TRUE(eventually([&] { return finished() == 2; })) << r.server->output();
  EXPECT_EQ(accepted_texts(), (std::vector<std::string>{"text:naplánováno", "hang", "text:naplánováno"}));
  EXPECT_EQ(fs::read_file(log).value_or("").find("moje"), std::string::npos);
  phone.conversation.reset();
  hang_up(phone);
  r.stop();
}

// The Conversation a run makes is the schedule's from then on, even when
// the Server stops before the run is recorded (its command is ended): the
// next run, after the start, goes there and makes no second one.
TEST(Schedules, TheConversationOfARunCutShortByAStopIsKept) {
  Running r;
  r.write({command("00000000000000f4", "přerušený", "touch go.$$; while [ ! -e gate ]; do sleep 0.1; done; echo hotovo",
                   false, now_unix() + 100000)});
  r.start();
  auto phone = r.phone();
  ASSERT_TRUE(phone.control);
  ask(phone, R"({"op":"run","id":"00000000000000f4"})");
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(r.project())) {
      if (entry.path().filename().string().starts_with("go.")) return true;
    }
    return false;
  })) << r.server->output();
  auto made = (*item_named(ask(phone, R"({"op":"list"})"), "přerušený"))["conversation"].get<std::string>();
  ASSERT_EQ(made.size(), 32u);
  hang_up(phone);
  r.stop();
  auto file = schedules::read_schedules(fs::read_file(r.file()).value()).value();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file[0].history.empty());
  EXPECT_EQ(file[0].conversation, made);

  ASSERT_TRUE(fs::write_file(r.project() / "gate", ""));
  r.start();
  phone = r.phone();
  ASSERT_TRUE(phone.control);
  ask(phone, R"({"op":"run","id":"00000000000000f4"})");
  auto ran = wait_for_runs(phone, "přerušený", 1);
  EXPECT_EQ((*item_named(ran, "přerušený"))["conversation"], made);
  hang_up(phone);
  r.stop();
  auto store = store::load_server_state(r.dir / "state");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->conversations().size(), 1u);
}

// Many schedules due at once: each run makes its own Conversation and
// records its own result, none lost among the others' saves.
TEST(Schedules, ManySchedulesDueAtOnceEachKeepTheirOwnRun) {
  Running r;
  constexpr int kCount = 40;
  std::vector<schedules::Schedule> list;
  for (int i = 0; i < kCount; ++i) {
    list.push_back(command(fmt::format("{:016x}", 0x100 + i), fmt::format("hromada {}", i),
                           fmt::format("echo {}", i), true, now_unix() - 10));
  }
  r.write(list);
  r.start();
  ASSERT_TRUE(eventually([&] {
    auto now = schedules::read_schedules(fs::read_file(r.file()).value_or(""));
    return now && std::all_of(now->begin(), now->end(), [](const auto& s) { return s.history.size() == 1; });
  })) << r.server->output();
  r.stop();
  auto file = schedules::read_schedules(fs::read_file(r.file()).value()).value();
  ASSERT_EQ(file.size(), std::size_t{kCount});
  auto store = store::load_server_state(r.dir / "state");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->conversations().size(), std::size_t{kCount});
  std::set<std::string> conversations;
  for (int i = 0; i < kCount; ++i) {
    const auto& s = file[i];
    EXPECT_EQ(s.name, fmt::format("hromada {}", i));
    EXPECT_EQ(s.history[0].output, fmt::format("{}\n", i));
    EXPECT_EQ(s.history[0].ok, true);
    EXPECT_EQ(s.next_run_unix, s.last_run_unix + 300);
    conversations.insert(s.conversation);
    auto id = session::optional_conversation_id(s.conversation);
    ASSERT_TRUE(id);
    const auto* c = store->conversation(*id);
    ASSERT_TRUE(c);
    std::vector<messages::AgentEvent> events;
    for (const auto& e : c->events) events.push_back(e.kind);
    auto runs = all_of<messages::ScheduledRun>(events);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].output, fmt::format("{}\n", i));
  }
  EXPECT_EQ(conversations.size(), std::size_t{kCount});
}

}  // namespace
}  // namespace vemor::testing::schedules_test
