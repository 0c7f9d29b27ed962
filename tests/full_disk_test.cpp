// The built Server with its state directory and its project on a small disk
// of the test's own that fills up while a phone works: what could not be
// stored is never answered as done, the files already there stay whole,
// the phone is served again once there is room, and a restart loads it all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/documents.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/documents_channel.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"
#include "tests/support/small_disk.h"

namespace vemor::testing::full_disk_test {
namespace {

namespace m = messages;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kDiskBytes = 4 << 20;

struct OnSmallDisk {
  TempDir dir;
  stdfs::path at = stdfs::canonical(dir.path()) / "disk";
  std::optional<HeldSmallDisk> disk;
  rt::Runtime rt;
  std::unique_ptr<ServerProcess> server;
  identity::ServerIdentity phone_identity = identity::generate("phone").value();
  bool paired = false;

  explicit OnSmallDisk(std::size_t bytes = kDiskBytes) {
    stdfs::create_directories(at);
    disk.emplace(at, bytes, dir.path());
    if (!disk->ready()) return;
    stdfs::create_directories(outside("project/docs"));
    EXPECT_TRUE(fs::create_dir_all(outside("state"), 0700));
  }

  bool ready() const { return disk->ready(); }
  stdfs::path project() const { return at / "project"; }
  stdfs::path state() const { return at / "state"; }
  // A file of the disk, as the test reads and writes it.
  stdfs::path outside(const stdfs::path& relative) const { return disk->outside(at / relative); }
  std::string read(const stdfs::path& relative) const { return fs::read_file(outside(relative)).value_or("<missing>"); }

  void start(std::vector<std::string> extra = {}) {
    RunOptions options;
    options.program = disk->server_program();
    server = std::make_unique<ServerProcess>(start_args(project(), state(), std::move(extra)), options);
  }
  void stop() {
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
  }

  Phone phone() {
    std::optional<Bytes> token;
    if (!paired) token = pairing_token(server->pairing_code().value());
    paired = true;
    return connect_phone(rt, server->port(), server->fingerprint(), phone_identity, std::move(token));
  }

  void fill() { fill_disk(outside("ballast")); }
  void free() { stdfs::remove(outside("ballast")); }
};

std::optional<m::ControlMessage> next(Phone& phone, std::chrono::milliseconds limit = 60s) {
  auto got = phone.control->recv_until(
      [](const m::ControlMessage& next) { return !std::holds_alternative<m::ServerState>(next); }, limit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::string what(const std::optional<m::ControlMessage>& message) {
  return message ? m::describe(*message) : std::string("nothing");
}

// The schedules' answer to a request.
nlohmann::json schedules(Phone& phone, std::string request) {
  EXPECT_TRUE(phone.control->send(m::Schedules{std::move(request)}));
  auto got = phone.control->recv_until(
      [](const m::ControlMessage& next) { return std::holds_alternative<m::SchedulesState>(next); }, 60s);
  if (!got) return nlohmann::json();
  return nlohmann::json::parse(std::get<m::SchedulesState>(*got).json);
}

std::string save_schedule(std::string_view name) {
  return fmt::format(R"({{"op":"save","item":{{"name":"{}","kind":"command","text":"echo x","enabled":false,)"
                     R"("when":{{"minutes":90,"type":"interval"}},"nextRunUnix":5,"history":[]}}}})",
                     name);
}

// Creates a task; true when the Server answered that it changed the list.
bool create_task(Phone& phone, std::string text) {
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{std::move(text), m::TaskState::Todo, {}, ""}};
  EXPECT_TRUE(phone.control->send(create));
  // A failed save has no answer: the Pong behind it tells.
  EXPECT_TRUE(phone.control->send(m::Ping{}));
  auto reply = next(phone);
  if (reply && std::holds_alternative<m::TasksChanged>(*reply)) {
    auto pong = next(phone);
    EXPECT_TRUE(pong && std::holds_alternative<m::Pong>(*pong)) << what(pong);
    return true;
  }
  EXPECT_TRUE(reply && std::holds_alternative<m::Pong>(*reply)) << what(reply);
  return false;
}

std::vector<std::string> task_texts(Phone& phone) {
  EXPECT_TRUE(phone.control->send(m::TasksRequest{{}, 200, 0}));
  auto reply = next(phone);
  std::vector<std::string> texts;
  if (const auto* page = reply ? std::get_if<m::TasksPage>(&*reply) : nullptr) {
    for (const auto& task : page->tasks) texts.push_back(task.text);
  } else {
    ADD_FAILURE() << "no page of tasks: " << what(reply);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A whole document written over the Documents stream; its answer.
m::DocWriteResult write_document(rt::Runtime& rt, Phone& phone, const std::string& path, const m::Hash& base,
                                 const std::string& content) {
  auto docs = DocumentsChannel::open(rt, *phone.client);
  if (!docs) return m::DocWriteResult{999, docs.error().joined(), {}};
  EXPECT_TRUE(docs->send(m::DocWrite{path, base, content.size()}));
  EXPECT_TRUE(docs->send(m::DocWriteChunk{to_bytes(content), true}));
  while (true) {
    auto got = docs->recv(60s);
    if (!got || !*got) return m::DocWriteResult{999, got ? "the end of the stream" : got.error().joined(), {}};
    if (const auto* result = std::get_if<m::DocWriteResult>(&**got)) return *result;
  }
}

m::Hash hash_of(const std::string& content) {
  auto run = run_program({"b3sum", "--no-names"}, RunOptions{{}, {}, {}, content});
  EXPECT_EQ(run.status, 0) << run.err;
  m::Hash h{};
  auto bytes = text::unhex(text::trim(run.out)).value();
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

TEST(FullDisk, NothingIsAnsweredAsStoredAndEverythingLoadsOnceThereIsRoom) {
  OnSmallDisk s;
  if (!s.ready()) GTEST_SKIP() << "no user and mount namespace here";
  const std::string plan = "# Plán\n" + std::string(20'000, 'p') + "\n";
  ASSERT_TRUE(fs::write_file(s.outside("project/docs/plan.md"), plan));
  s.start();
  auto phone = s.phone();
  ASSERT_TRUE(phone.control);

  // With room: a task, a schedule and an edit are stored.
  ASSERT_TRUE(create_task(phone, "první úkol"));
  auto saved = schedules(phone, save_schedule("první"));
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  const std::string edited = plan + "upraveno\n";
  auto written = write_document(s.rt, phone, "docs/plan.md", hash_of(plan), edited);
  ASSERT_EQ(written.code, 0u) << written.description;
  const auto tasks_md = s.read("project/.vemor/TASKS.md");
  const auto schedules_json = s.read("state/schedules.json");
  const auto clients_json = s.read("state/clients.json");

  s.fill();
  // On the full disk nothing is answered as stored, and what was there stays.
  EXPECT_FALSE(create_task(phone, std::string(30'000, 'u')));
  auto refused = schedules(phone, save_schedule(std::string(30'000, 'd')));
  EXPECT_TRUE(refused.contains("error")) << refused.dump().substr(0, 300);
  auto cut = write_document(s.rt, phone, "docs/plan.md", hash_of(edited), edited + std::string(50'000, 'n'));
  EXPECT_NE(cut.code, 0u);
  EXPECT_EQ(s.read("project/docs/plan.md"), edited);
  EXPECT_EQ(s.read("project/.vemor/TASKS.md"), tasks_md);
  EXPECT_EQ(s.read("state/schedules.json"), schedules_json);
  EXPECT_EQ(s.read("state/clients.json"), clients_json);
  EXPECT_EQ(task_texts(phone), std::vector<std::string>{"první úkol"});

  // Room again: the phone is served as before.
  s.free();
  EXPECT_TRUE(create_task(phone, "druhý úkol"));
  auto again = schedules(phone, save_schedule("druhý"));
  EXPECT_FALSE(again.contains("error")) << again.dump();
  auto rewritten = write_document(s.rt, phone, "docs/plan.md", hash_of(edited), "# Nový plán\n");
  EXPECT_EQ(rewritten.code, 0u) << rewritten.description;

  // A restart loads all of it, and the phone is still paired.
  phone = Phone{};
  s.stop();
  s.start();
  auto back = s.phone();
  ASSERT_TRUE(back.control);
  EXPECT_EQ(task_texts(back), (std::vector<std::string>{"druhý úkol", "první úkol"}));
  // (A schedule whose save failed lives on in memory, and the next save
  // stored it too.)
  auto listed = schedules(back, R"({"op":"list"})");
  std::vector<std::string> names;
  for (const auto& item : listed["items"]) names.push_back(item["name"].get<std::string>().substr(0, 10));
  EXPECT_EQ(names, (std::vector<std::string>{"první", std::string(10, 'd'), "druhý"})) << listed.dump();
  EXPECT_EQ(s.read("project/docs/plan.md"), "# Nový plán\n");
}

// The events that arrive on the Conversation stream until `until` holds for
// one, or nothing more comes within `quiet`.
std::vector<m::Event> events_until(Phone& phone, const std::function<bool(const m::Event&)>& until,
                                   std::chrono::milliseconds quiet = 60s) {
  std::vector<m::Event> seen;
  while (true) {
    auto got = phone.conversation->recv(quiet);
    if (!got || !*got) break;
    const auto* event = std::get_if<m::Event>(&**got);
    if (!event) continue;
    seen.push_back(*event);
    if (until(*event)) break;
  }
  return seen;
}

// The disk fills while a turn waits for an approval (a Prompt starts only
// with 256 MiB free): the text that follows cannot be recorded. What the
// phone was shown live is what a restart loads, no more and no less, the
// turn still ends, and the phone is served.
TEST(FullDisk, ATurnShowsOnlyWhatWasRecorded) {
  OnSmallDisk s(300 << 20);
  if (!s.ready()) GTEST_SKIP() << "no user and mount namespace here";
  const std::vector<std::string> agent{"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()};
  s.start(agent);
  ASSERT_TRUE(s.server->wait_for("agent: the host is ready")) << s.server->output();
  auto phone = s.phone();
  ASSERT_TRUE(phone.control);
  ASSERT_TRUE(phone.open_conversation());
  ASSERT_TRUE(phone.conversation->send(m::Attach{}));
  auto attached = phone.next<m::Attached>();
  ASSERT_TRUE(attached) << attached.error().joined();
  ASSERT_TRUE(phone.conversation->send(m::Prompt{.text = "say:3 approval:5:300 texts:5:8000", .request_id = 1}));
  auto live = events_until(phone, [](const m::Event& e) { return std::holds_alternative<m::ApprovalRequest>(e.kind); });
  ASSERT_EQ(live.size(), 3u);

  s.fill();
  ASSERT_TRUE(phone.conversation->send(m::ApprovalDecision{5, true, false}));
  auto rest = events_until(phone, [](const m::Event& e) { return std::holds_alternative<m::TurnFinished>(e.kind); });
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<m::TurnFinished>(rest.back().kind));
  EXPECT_TRUE(s.server->wait_for("No space left on device"));
  live.insert(live.end(), rest.begin(), rest.end());
  for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i].seq, i + 1);

  s.free();
  ASSERT_TRUE(phone.control->send(m::Ping{}));
  auto pong = next(phone);
  EXPECT_TRUE(pong && std::holds_alternative<m::Pong>(*pong)) << what(pong);

  phone = Phone{};
  s.stop();
  s.start(agent);
  auto back = s.phone();
  ASSERT_TRUE(back.control);
  ASSERT_TRUE(back.open_conversation());
  ASSERT_TRUE(back.conversation->send(m::Attach{attached->conversation, 0, 0}));
  auto reattached = back.next<m::Attached>();
  ASSERT_TRUE(reattached) << reattached.error().joined();
  EXPECT_EQ(reattached->last_seq, live.size());
  EXPECT_EQ(events_until(back, [&](const m::Event& e) { return e.seq >= live.size(); }), live);
}

}  // namespace
}  // namespace vemor::testing::full_disk_test
