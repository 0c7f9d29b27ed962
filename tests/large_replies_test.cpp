// Replies that would grow past the Client's 1 MiB frame limit, against the
// built Server: long topics and many Conversations in Welcome and the
// Conversation list (also from logs an older Server wrote, after a
// restart), a project with 100,000 changed files on the git screen, and
// schedules whose histories hold many command outputs, a task too large
// for a frame and a task whose history is. Every phone stays
// connected, and the test Client's frame reader, which refuses a body over
// the limit, reads every answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/topic.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/schedules/records.h"
#include "server/src/tasks/store.h"
#include "tests/support/git_repo.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace vemor::testing::large_replies_test {
namespace {

using namespace std::chrono_literals;
using messages::ConversationId;
using messages::ConversationSummary;

// Closes the phone's streams and connection.
void hang_up(Phone& phone) {
  phone.conversation.reset();
  phone.control.reset();
  phone.client.reset();
}

// The phone still gets its answers.
void still_answers(Phone& phone) {
  ASSERT_TRUE(phone.control);
  ASSERT_TRUE(phone.control->send(messages::Ping{}));
  auto pong = phone.wait_control<messages::Pong>({}, 60s);
  EXPECT_TRUE(pong) << pong.error().joined();
}

// The next Control message of kind T, others passed over.
template <class T>
std::optional<T> next_of(Phone& phone, std::chrono::milliseconds limit = 60s) {
  auto got = phone.wait_control<T>({}, limit);
  EXPECT_TRUE(got) << got.error().joined();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// A Conversation log as a Server before topics were cut wrote it: one topic
// event, an hour old.
void write_old_log(const std::filesystem::path& state, const ConversationId& id, const std::string& topic) {
  auto dir = state / "conversations" / text::hex(id);
  ASSERT_TRUE(fs::create_dir_all(dir, 0700));
  messages::Event event{1, messages::ConversationTopic{topic}};
  auto file = dir / "events.frames";
  ASSERT_TRUE(fs::write_file(file, as_chars(messages::encode_event_frame(event))));
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 1h);
}

bool ascending(const std::vector<ConversationSummary>& list) {
  return std::is_sorted(list.begin(), list.end(),
                        [](const ConversationSummary& a, const ConversationSummary& b) { return a.id < b.id; });
}

bool all_cut(const std::vector<ConversationSummary>& list) {
  return std::all_of(list.begin(), list.end(), [](const ConversationSummary& s) {
    return conversation::cut_topic(s.topic) == s.topic && s.topic.size() <= 4 * conversation::kTopicLength + 3;
  });
}

bool lists(const std::vector<ConversationSummary>& list, const ConversationId& id) {
  return std::any_of(list.begin(), list.end(), [&](const ConversationSummary& s) { return s.id == id; });
}

// A phone paired with the start-up code, or with one from `pair`, or coming back.
Phone start_phone(RunningServer& r, const identity::ServerIdentity& id) {
  return connect_phone(r.rt, r.port, r.fingerprint, id, pairing_token(r.server->pairing_code().value()), "en");
}
Phone another_phone(RunningServer& r, const identity::ServerIdentity& id) {
  return connect_phone(r.rt, r.port, r.fingerprint, id, pairing_token(printed_code(r.run({"pair"}))), "en");
}

// The Conversation list of the phone's Conversation stream.
std::vector<ConversationSummary> listed(Phone& phone, std::uint32_t request_id) {
  EXPECT_TRUE(phone.conversation->send(messages::ListConversations{request_id}));
  auto list = phone.next<messages::ConversationList>(60s);
  EXPECT_TRUE(list) << list.error().joined();
  if (!list) return {};
  EXPECT_EQ(list->request_id, request_id);
  return list->conversation;
}

TEST(LargeReplies, ConversationListsFitOneFrameBeforeAndAfterARestart) {
  RunningServer r;
  ASSERT_TRUE(fs::create_dir_all(r.state(), 0700));
  // Twelve 100 KB topics and 900 topics of 300 four-byte characters: cut to
  // their stated length the summaries still take about 1.5 MB.
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "\U0001F600";
  for (int i = 0; i < 912; ++i) {
    ConversationId id{};
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    write_old_log(r.state(), id, i < 12 ? std::string(100'000, static_cast<char>('a' + i)) : emoji);
  }
  r.start();
  auto first_id = identity::generate("phone").value();
  auto second_id = identity::generate("phone").value();
  // Both are welcomed: the Welcome is a frame the Client reads.
  auto a = start_phone(r, first_id);
  auto b = another_phone(r, second_id);
  ASSERT_TRUE(a.control && b.control);
  EXPECT_TRUE(r.server->wait_for("Conversations fit the list, the least recent are left out"));

  // Three new Conversations with 1 MB topics: each topic is cut as it is stored.
  ASSERT_TRUE(a.open_conversation());
  std::vector<ConversationId> made;
  for (char c : {'x', 'y', 'z'}) {
    ASSERT_TRUE(a.conversation->send(messages::NewConversation{std::string(1'000'000, c)}));
    auto attached = a.next<messages::Attached>(60s);
    ASSERT_TRUE(attached) << attached.error().joined();
    made.push_back(attached->conversation);
    auto event = a.next<messages::Event>(60s);
    ASSERT_TRUE(event) << event.error().joined();
    EXPECT_EQ(event->seq, 1u);
    const auto* stored = std::get_if<messages::ConversationTopic>(&event->kind);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->topic, std::string(conversation::kTopicLength, c) + "\u2026");
  }
  // The newest are listed, the rest as far as one frame holds them.
  auto list = listed(a, 5);
  EXPECT_GT(list.size(), 100u);
  EXPECT_LT(list.size(), 915u);
  EXPECT_TRUE(ascending(list));
  EXPECT_TRUE(all_cut(list));
  for (const auto& id : made) EXPECT_TRUE(lists(list, id));
  still_answers(a);
  still_answers(b);

  // After a restart every phone is welcomed again, the newest listed.
  hang_up(a);
  hang_up(b);
  r.server->signal(SIGTERM);
  ASSERT_EQ(r.server->wait_exit(30s), 0) << r.server->output();
  r.start();
  a = connect_phone(r.rt, r.port, r.fingerprint, first_id, std::nullopt, "en");
  b = connect_phone(r.rt, r.port, r.fingerprint, second_id, std::nullopt, "en");
  for (auto* phone : {&a, &b}) {
    ASSERT_TRUE(phone->control);
    ASSERT_TRUE(phone->open_conversation());
    auto again = listed(*phone, 6);
    EXPECT_TRUE(ascending(again));
    EXPECT_TRUE(all_cut(again));
    for (const auto& id : made) EXPECT_TRUE(lists(again, id));
    still_answers(*phone);
  }
}

TEST(LargeReplies, TheGitScreenAnswersWithAHundredThousandChangedFiles) {
  RunningServer r;
  GitRepo repo(r.project());
  repo.write("README.c", "int x;\n");
  repo.commit_all("first");
  // Made by python3, which writes them many times faster than this build.
  auto made = run_program({"/usr/bin/python3", "-c",
                           "import sys\nfor i in range(100000): open(sys.argv[1] + f'/changed_file_{i}.c', 'w').write(str(i))",
                           r.project().string()});
  ASSERT_EQ(made.status, 0) << made.err;
  r.start();
  auto a = start_phone(r, identity::generate("phone").value());
  auto b = another_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(a.control && b.control);
  ASSERT_TRUE(a.control->send(messages::GitBranchesRequest{}));
  auto branches = next_of<messages::GitBranches>(a, 120s);
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->state, messages::GitState::Changed);
  ASSERT_EQ(branches->branches.size(), 1u);
  EXPECT_EQ(branches->branches[0].name, "main");
  EXPECT_GT(branches->changed.size(), 10'000u);
  EXPECT_LT(branches->changed.size(), 100'000u);
  EXPECT_TRUE(r.server->wait_for(fmt::format("git: {} of ", branches->changed.size())));
  EXPECT_TRUE(r.server->wait_for("changed entries fit the answer"));
  still_answers(a);
  still_answers(b);
}

// A cloned history whose commits each carry the longest subject and author
// the log keeps and a handful of long tags: 500 of them, the most a phone
// may ask for, are far more than one frame holds.
TEST(LargeReplies, TheHistoryOfAPlantedRepositoryStillAnswers) {
  RunningServer r;
  GitRepo repo(r.project());
  // Written as git's import stream by python3, many times faster than
  // committing one by one.
  const auto script = r.dir / "plant.py";
  ASSERT_TRUE(fs::write_file(script, R"(import sys
out = []
for i in range(500):
    msg = "commit %d " % i + "s" * 1100
    out.append("commit refs/heads/main\nmark :%d\n" % (i + 1))
    out.append("author %s <a@b> %d +0000\n" % ("A" * 300, 1700000000 + i))
    out.append("committer C <c@d> %d +0000\ndata %d\n%s\n" % (1700000000 + i, len(msg), msg))
    for j in range(8):
        out.append("reset refs/tags/t%d-%d-%s\nfrom :%d\n\n" % (i, j, "x" * 200, i + 1))
sys.stdout.write("".join(out))
)"));
  auto planted = run_program({"/bin/sh", "-c", "/usr/bin/python3 \"$0\" | git -C \"$1\" fast-import --quiet",
                              script.string(), r.project().string()},
                             git_options());
  ASSERT_EQ(planted.status, 0) << planted.err;
  r.start();
  auto a = start_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(a.control);
  ASSERT_TRUE(a.control->send(messages::GitLogRequest{500}));
  auto log = next_of<messages::GitLog>(a, 120s);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->branch, "main");
  ASSERT_GT(log->commits.size(), 10u);
  EXPECT_LT(log->commits.size(), 500u);
  // The newest commits stay, in git's order.
  EXPECT_TRUE(log->commits.front().description.starts_with("commit 499 "));
  EXPECT_TRUE(r.server->wait_for(fmt::format("git: {} of 500 commits fit the answer", log->commits.size())));
  still_answers(a);
}

// A commit hook of the project that prints more than a frame holds before
// it refuses: the phone still learns that the commit was not made.
TEST(LargeReplies, ACommitRefusedByANoisyHookIsAnswered) {
  RunningServer r;
  GitRepo repo(r.project());
  repo.write("a.c", "int a;\n");
  repo.commit_all("first");
  repo.write("a.c", "int b;\n");
  const auto hook = repo / ".git/hooks/pre-commit";
  ASSERT_TRUE(fs::write_file(hook, "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' e >&2\nexit 1\n"));
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  r.start();
  auto a = start_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(a.control);
  ASSERT_TRUE(a.control->send(
      messages::GitOperationRequest{messages::git_operation::Commit{"second", {"a.c"}}}));
  auto result = next_of<messages::GitOperationResult>(a, 120s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_TRUE(result->description.starts_with("eee"));
  EXPECT_TRUE(result->description.ends_with("…"));
  still_answers(a);
}

TEST(LargeReplies, SchedulesWithFullHistoriesOfNoisyCommandsStillList) {
  RunningServer r;
  ASSERT_TRUE(fs::create_dir_all(r.state(), 0700));
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Twenty command schedules, each printing 4 KB, with the twenty runs of
  // their history already kept. None falls due on its own: a run is asked
  // for once the first list is checked, so a slow start cannot mix one in.
  std::vector<schedules::Schedule> list;
  for (int i = 0; i < 20; ++i) {
    schedules::Schedule s;
    s.id = fmt::format("{:016x}", 0xa0 + i);
    s.name = fmt::format("noisy {}", i);
    s.kind = schedules::ScheduleKind::command;
    s.text = "head -c 4096 /dev/zero | tr '\\0' x";
    s.enabled = true;
    s.when = schedules::IntervalWhen{60};
    s.next_run_unix = now + 3600;
    for (int run = 0; run < 20; ++run) {
      schedules::Run kept;
      kept.started_unix = now - 3600 - static_cast<std::uint64_t>(run);
      kept.finished_unix = kept.started_unix;
      kept.ok = true;
      kept.output = std::string(4096, static_cast<char>('a' + run));
      s.history.push_back(std::move(kept));
    }
    list.push_back(std::move(s));
  }
  ASSERT_TRUE(fs::write_file(r.state() / "schedules.json", schedules::write_schedules(list).value()));
  RunOptions options;
  options.env["VEMOR_TEST_SCHEDULE_TICK_MS"] = "200";
  r.start({}, options);
  auto a = start_phone(r, identity::generate("phone").value());
  auto b = another_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(a.control && b.control);
  ASSERT_TRUE(a.control->send(messages::Schedules{R"({"op":"list"})"}));
  auto state = next_of<messages::SchedulesState>(a);
  ASSERT_TRUE(state);
  auto reply = nlohmann::json::parse(state->json);
  ASSERT_EQ(reply["items"].size(), 20u);
  // The newest outputs are kept first, the oldest runs keep theirs last.
  for (const auto& item : reply["items"]) {
    ASSERT_EQ(item["history"].size(), 20u);
    EXPECT_EQ(item["history"][0]["output"].get<std::string>().size(), 4096u);
    EXPECT_FALSE(item["history"][19].contains("output"));
  }
  EXPECT_TRUE(r.server->wait_for("plány: the list keeps the outputs of the last"));

  // As a command runs, every phone is sent the list again, each time whole.
  ASSERT_TRUE(a.control->send(messages::Schedules{fmt::format(R"({{"op":"run","id":"{}"}})", list[0].id)}));
  auto run_seen = [&](Phone& phone) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = next_of<messages::SchedulesState>(phone, 120s);
      if (!next) return false;
      auto json = nlohmann::json::parse(next->json);
      if (json["items"].size() != 20u) return false;
      for (const auto& item : json["items"]) {
        if (item["history"].size() > 0 && item["history"][0]["startedUnix"].get<std::uint64_t>() >= now) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(run_seen(a));
  EXPECT_TRUE(run_seen(b));
  still_answers(a);
  still_answers(b);
}

TEST(LargeReplies, ATaskAndAHistoryLargerThanAFrameStillReachThePhone) {
  RunningServer r;
  std::int64_t top = 0;
  {
    auto db = tasks::open_task_db(r.project());
    ASSERT_TRUE(db) << db.error().joined();
    tasks::NewTask small;
    small.text = "below";
    small.state = messages::TaskState::Todo;
    ASSERT_TRUE(tasks::insert_task(*db, small, 1));
    tasks::NewTask huge = small;
    huge.text = "on top";
    huge.context = std::string(frame::kMaxBody + 1000, 'k');
    top = tasks::insert_task(*db, huge, 1).value().id;
    // Moved back and forth 200,000 times.
    ASSERT_TRUE(db->conn.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "INSERT INTO task_history (task, from_state, to_state, at) SELECT {}, 'review', 'returned', i FROM n;",
        top)));
  }
  r.start();
  auto a = start_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(a.control);
  ASSERT_TRUE(a.control->send(messages::TasksRequest{{}, 50, 0}));
  auto page = next_of<messages::TasksPage>(a);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->tasks.size(), 1u);
  EXPECT_EQ(page->tasks[0].text, "on top");
  EXPECT_TRUE(page->more);
  ASSERT_TRUE(a.control->send(messages::TaskHistoryRequest{static_cast<std::uint64_t>(top)}));
  // Fitting 200,000 moves to a frame takes a few encodings of the list,
  // seconds each in the sanitizer build on a busy machine.
  auto history = next_of<messages::TaskHistory>(a, 180s);
  ASSERT_TRUE(history);
  ASSERT_GT(history->moves.size(), 1000u);
  EXPECT_EQ(history->moves[0].at, 200000u);
  still_answers(a);
}

}  // namespace
}  // namespace vemor::testing::large_replies_test
