// The task list driven as a phone drives it, against the built Server: pages,
// changes, comments, history and images checked against sqlite3's own
// reading of the database; `comment` run as its own process; the Server
// killed in the middle of bursts of changes; the skills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <thread>

#include "kernel/src/messages/control.h"
#include "platform/fs.h"
#include "server/src/tasks/attachments.h"
#include "tests/support/children.h"
#include "tests/support/process.h"
#include "tests/support/running_server.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace vemor::testing::tasks_test {
namespace {

namespace m = messages;
using namespace std::chrono_literals;
using m::TaskState;

std::string fixture(std::string_view name) { return fs::read_file(source_dir() / "tests" / "fixtures" / name).value(); }

struct TaskServer {
  RunningServer r;
  std::filesystem::path project = r.project();
  std::unique_ptr<ServerProcess>& server = r.server;
  identity::ServerIdentity phone_identity = identity::generate("phone").value();
  bool paired = false;

  void start() { r.start(); }

  Phone phone(std::string language = "cs") {
    std::optional<Bytes> token;
    if (!paired) token = pairing_token(server->pairing_code().value());
    paired = true;
    return connect_phone(r.rt, r.port, r.fingerprint, phone_identity, std::move(token), std::move(language));
  }

  // The `comment` command, as the Agent runs it beside the Server.
  RunResult comment(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), "comment");
    options.env.try_emplace("VEMOR_LANG", std::nullopt);
    return run_server(args, options);
  }

  std::string sql(const std::string& query) {
    auto db = (project / ".vemor" / "tasks.db").string();
    auto result = run_program({"sqlite3", "-cmd", ".timeout 5000", "-separator", "|", db, query});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

// The next message that is not a Server-wide notice.
std::optional<m::ControlMessage> next(Phone& phone, std::chrono::milliseconds limit = 60s) {
  while (true) {
    auto got = phone.control->recv(limit);
    if (!got || !*got) return std::nullopt;
    if (as<m::ServerState>(*got)) continue;
    return std::move(**got);
  }
}

template <class T>
T ask(Phone& phone, const m::ControlMessage& request) {
  EXPECT_TRUE(phone.control->send(request));
  auto reply = next(phone);
  EXPECT_TRUE(reply && std::holds_alternative<T>(*reply))
      << m::describe(request) << " got " << (reply ? m::describe(*reply) : std::string("nothing"));
  if (!reply || !std::holds_alternative<T>(*reply)) return T{};
  return std::get<T>(std::move(*reply));
}

// Nothing arrives for a while (Ping proves the stream still answers).
void expect_no_answer(Phone& phone) {
  EXPECT_TRUE(phone.control->send(m::Ping{}));
  auto reply = next(phone);
  EXPECT_TRUE(reply && std::holds_alternative<m::Pong>(*reply))
      << (reply ? m::describe(*reply) : std::string("nothing"));
}

void upload(Phone& phone, std::uint32_t number, std::string_view data, std::size_t chunk = 1 << 19) {
  std::uint32_t order = 0;
  std::size_t at = 0;
  do {
    auto piece = data.substr(at, chunk);
    at += piece.size();
    EXPECT_TRUE(phone.control->send(m::TaskUploadChunk{number, order++, to_bytes(piece), at >= data.size()}));
  } while (at < data.size());
}

// Every task as sqlite3 reads it, in the wire's shape, highest ord first.
std::vector<m::TaskInfo> tasks_in_database(TaskServer& s, std::string_view states) {
  std::vector<m::TaskInfo> out;
  auto rows = s.sql(fmt::format(
      "SELECT id, hex(text), state, hex(context), origin, conversation, created_at, updated_at, ord, hex(label),"
      " (SELECT hex(group_concat(path, char(10))) FROM (SELECT path FROM task_image WHERE task = task.id ORDER BY ord))"
      " FROM task WHERE state IN ({}) ORDER BY ord DESC",
      states));
  auto unhex = [](std::string_view hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return text;
  };
  const std::map<std::string, TaskState> state_of = {{"backlog", TaskState::Backlog},
                                                     {"todo", TaskState::Todo},
                                                     {"review", TaskState::Review},
                                                     {"returned", TaskState::Returned},
                                                     {"done", TaskState::Done}};
  const std::map<std::string, m::TaskOrigin> origin_of = {
      {"prompt", m::TaskOrigin::Prompt}, {"plan", m::TaskOrigin::Plan}, {"manual", m::TaskOrigin::Manual}};
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    f.resize(11);
    m::TaskInfo task;
    task.id = std::stoull(f[0]);
    task.text = unhex(f[1]);
    task.state = state_of.at(f[2]);
    task.context = unhex(f[3]);
    task.origin = origin_of.at(f[4]);
    task.conversation = f[5];
    task.created_at = std::stoull(f[6]);
    task.updated_at = std::stoull(f[7]);
    task.ord = std::stoull(f[8]);
    task.label = unhex(f[9]);
    auto images = unhex(f[10]);
    if (!images.empty()) {
      std::stringstream paths(images);
      for (std::string path; std::getline(paths, path);) task.images.push_back(path);
    }
    out.push_back(std::move(task));
  }
  return out;
}

TEST(TasksLive, TheDatabaseMatchesWhatThePhoneSees) {
  TaskServer s;
  ASSERT_TRUE(fs::write_file(s.project / ".gitignore", "node_modules"));
  struct stat before {};
  ::stat((s.project / ".gitignore").c_str(), &before);
  ASSERT_EQ(run_program({"git", "init", "-q", s.project.string()}).status, 0);
  s.start();
  auto phone = s.phone();

  // Images: one of each kind and a text file, then two new tasks using them.
  const std::string png = fixture("images/pixel.png"), jpg = fixture("images/pixel.jpg"),
                    gif = fixture("images/pixel.gif"), webp = fixture("images/pixel.webp"),
                    txt = fixture("images/note.txt");
  upload(phone, 1, png);
  upload(phone, 2, jpg);
  upload(phone, 3, txt);
  upload(phone, 4, gif);
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.context = "z porady";
  create.items = {{"Oprav zarovnání\nna úvodní stránce", TaskState::Todo, {1, 2}, " bug "},
                  {"Přidej export", TaskState::Backlog, {3, 9}, ""},
                  {"Zrychli seznam", TaskState::Todo, {}, "performance"},
                  {"Napiš testy", TaskState::Todo, {}, ""},
                  {"Smazat", TaskState::Todo, {4}, ""}};
  ask<m::TasksChanged>(phone, create);
  // The uploads were taken: an unused one is gone too.
  upload(phone, 5, webp);
  ask<m::TaskComments>(phone, m::TaskCommentAdd{2, "Chybí\nCSV", {5}});
  ask<m::TaskComments>(phone, m::TaskCommentAdd{2, "   ", {}});  // nothing to add
  auto thread = ask<m::TaskComments>(phone, m::TaskCommentAdd{1, "Pořád to ujíždí", {}});
  ASSERT_EQ(thread.items.size(), 1u);
  auto edited = ask<m::TaskComments>(phone, m::TaskEdit{1, thread.items[0].id, "Pořád to ujíždí doleva", {}, {}});
  EXPECT_EQ(edited.items.at(0).text, "Pořád to ujíždí doleva");
  EXPECT_TRUE(as<m::TasksChanged>(next(phone)));
  ask<m::TasksChanged>(phone, m::TaskEdit{3, 0, "Zrychli seznam úkolů", {}, {}});
  ask<m::TasksChanged>(phone, m::TaskUpdate{4, 3, std::nullopt});  // to Review
  ask<m::TasksChanged>(phone, m::TaskUpdate{3, 4, std::nullopt});  // to Returned
  ask<m::TasksChanged>(phone, m::TaskUpdate{2, 5, "Přidej export do CSV"});
  ask<m::TasksChanged>(phone, m::TaskLabel{4, "test"});
  ask<m::TasksChanged>(phone, m::TaskReorder{1, 0});
  ask<m::TasksChanged>(phone, m::TaskReorder{4, 3});
  ask<m::TasksChanged>(phone, m::TaskDelete{5});

  // Every page the phone gets is what sqlite3 reads.
  auto page = ask<m::TasksPage>(phone, m::TasksRequest{{}, 200, 0});
  EXPECT_EQ(page.tasks, tasks_in_database(s, "'backlog','todo','review','returned'"));
  EXPECT_FALSE(page.more);
  auto done = ask<m::TasksPage>(phone, m::TasksRequest{{TaskState::Done}, 200, 0});
  EXPECT_EQ(done.tasks, tasks_in_database(s, "'done'"));
  EXPECT_EQ(s.sql("SELECT state || '=' || count(*) FROM task GROUP BY state"),
            "done=1\nreturned=1\nreview=1\ntodo=1\n");
  EXPECT_EQ(page.counts.size(), 4u);
  // Paging: one by one from the top, each below the last.
  std::vector<m::TaskInfo> walked;
  std::uint64_t cursor = 0;
  for (int i = 0; i < 5; ++i) {
    auto one = ask<m::TasksPage>(phone, m::TasksRequest{{}, 1, cursor});
    if (one.tasks.empty()) break;
    walked.push_back(one.tasks[0]);
    cursor = one.tasks[0].ord;
    if (!one.more) break;
  }
  EXPECT_EQ(walked, page.tasks);

  for (std::uint64_t task = 1; task <= 5; ++task) {
    auto comments = ask<m::TaskComments>(phone, m::TaskCommentsRequest{task});
    EXPECT_EQ(comments.task, task);
    std::string seen;
    for (const auto& c : comments.items) {
      seen +=
          fmt::format("{}|{}|{}|{}|{}\n", c.id, c.by_user ? "user" : "agent", c.text, c.at, fmt::join(c.images, ","));
    }
    EXPECT_EQ(seen, s.sql(fmt::format(
                        "SELECT id, author, text, at, coalesce((SELECT group_concat(path, ',') FROM (SELECT path FROM "
                        "comment_image WHERE comment = c.id ORDER BY ord)), '') FROM task_comment c WHERE task = {} "
                        "ORDER BY id",
                        task)))
        << task;
    auto history = ask<m::TaskHistory>(phone, m::TaskHistoryRequest{task});
    std::string moves;
    for (const auto& move : history.moves) {
      moves += fmt::format("{}|{}|{}\n", move.from ? m::enum_name(*move.from) : "", m::enum_name(move.to), move.at);
    }
    EXPECT_EQ(moves, s.sql(fmt::format("SELECT coalesce(upper(substr(from_state,1,1)) || substr(from_state,2), ''), "
                                       "upper(substr(to_state,1,1)) || substr(to_state,2), at FROM task_history WHERE "
                                       "task = {} ORDER BY id DESC",
                                       task)))
        << task;
  }

  // Images landed with their bytes; the text file as "bin"; nothing for 9.
  auto first = page.tasks.front();
  ASSERT_EQ(first.id, 1u);
  ASSERT_EQ(first.images.size(), 2u);
  std::regex name(R"(\.vemor/images/rucni-(\d+)-(\d+)-([0-9a-f]+)\.(png|jpg|gif|webp|bin))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first.images[0], match, name)) << first.images[0];
  EXPECT_EQ(match[2], "1");
  EXPECT_EQ(match[3], fmt::format("{:x}", attachments::content_hash(as_bytes(png))));
  EXPECT_EQ(match[4], "png");
  EXPECT_EQ(fs::read_file(s.project / first.images[0]).value(), png);
  EXPECT_TRUE(first.images[1].ends_with(".jpg"));
  EXPECT_EQ(fs::read_file(s.project / first.images[1]).value(), jpg);
  auto exported = done.tasks.at(0);
  ASSERT_EQ(exported.images.size(), 1u);
  EXPECT_TRUE(exported.images[0].ends_with(".bin"));
  EXPECT_EQ(fs::read_file(s.project / exported.images[0]).value(), txt);

  EXPECT_EQ(s.sql("PRAGMA user_version"), "6\n");
  EXPECT_EQ(s.sql("PRAGMA integrity_check"), "ok\n");

  // TASKS.md, the upload times aside, is the golden file.
  auto tasks_md = fs::read_file(s.project / ".vemor" / "TASKS.md").value();
  tasks_md = std::regex_replace(tasks_md, std::regex(R"(rucni-\d+-)"), "rucni-{time}-");
  EXPECT_EQ(tasks_md, fixture("tasks.md.golden"));

  // .gitignore: extended in place, and git now ignores the folder.
  EXPECT_EQ(fs::read_file(s.project / ".gitignore").value(),
            "node_modules\n\n# úkoly a databáze aplikace vemor\n.vemor/\n");
  struct stat after {};
  ::stat((s.project / ".gitignore").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  RunOptions in_project;
  in_project.cwd = s.project;
  EXPECT_EQ(run_program({"git", "check-ignore", "-q", ".vemor/tasks.db"}, in_project).status, 0);
}

TEST(TasksLive, CommentCommandAnswersAsTheAgentBesideTheServer) {
  TaskServer s;
  s.start();
  auto phone = s.phone();
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  for (int i = 1; i <= 3; ++i) create.items.push_back({fmt::format("úkol {}", i), TaskState::Todo, {}, ""});
  ask<m::TasksChanged>(phone, create);

  auto dir = s.project.string();
  auto added = s.comment({"3", "Hotovo.\nZkontroluj prosím.", "--dir", dir});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Comment added to task 3\n");
  auto czech = s.comment({"3", "Ještě jedna věc", "--dir", dir, "--lang", "cs"});
  EXPECT_EQ(czech.status, 0) << czech.err;
  EXPECT_EQ(czech.out, "Komentář přidán k úkolu 3\n");
  // Without --dir: the current directory.
  RunOptions in_project;
  in_project.cwd = s.project;
  EXPECT_EQ(s.comment({"1", "odsud"}, in_project).status, 0);

  auto thread = ask<m::TaskComments>(phone, m::TaskCommentsRequest{3});
  ASSERT_EQ(thread.items.size(), 2u);
  EXPECT_FALSE(thread.items[0].by_user);
  EXPECT_EQ(thread.items[0].text, "Hotovo.\nZkontroluj prosím.");
  EXPECT_NE(fs::read_file(s.project / ".vemor" / "TASKS.md")
                .value()
                .find("- [3] úkol 3\n  - agent: Hotovo.\n    Zkontroluj prosím.\n  - agent: Ještě jedna věc\n"),
            std::string::npos);

  auto count = s.sql("SELECT count(*) FROM task_comment");
  auto missing = s.comment({"99", "nic", "--dir", dir});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: úkol 99 v tomhle projektu není\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(s.sql("SELECT count(*) FROM task_comment"), count);
  // A mistyped project directory is refused, not made with a database in it.
  auto typo = s.r.dir / "no-such-project";
  auto astray = s.comment({"3", "nic", "--dir", typo.string()});
  EXPECT_EQ(astray.status, 1);
  EXPECT_EQ(astray.out, "");
  EXPECT_EQ(astray.err, fmt::format("Error: the working directory {} does not exist\n", typo.string()));
  EXPECT_FALSE(std::filesystem::exists(typo));
  // Run from a directory removed under it: the system's reason reads as
  // every other one does.
  auto gone = s.r.dir / "gone";
  std::filesystem::create_directory(gone);
  RunOptions in_gone;
  in_gone.env["VEMOR_LANG"] = std::nullopt;
  auto homeless = run_program({"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" comment 1 nic", "sh",
                               gone.string(), server_binary().string()},
                              in_gone);
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err,
            "Error: nejde zjistit pracovní adresář\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM task_comment"), count);

  // A writer holding the database for two seconds is waited out.
  auto locked = s.r.dir / "locked";
  std::thread holder([&] {
    RunOptions script;
    script.stdin_text = fmt::format(
        "BEGIN EXCLUSIVE;\nUPDATE task SET text = text WHERE id = 1;\n.shell touch {}\n.shell sleep 2\nCOMMIT;\n",
        locked.string());
    run_program({"sqlite3", (s.project / ".vemor" / "tasks.db").string()}, script);
  });
  EXPECT_TRUE(eventually([&] { return fs::exists(locked); }));
  auto waited = s.comment({"2", "po zámku", "--dir", dir});
  holder.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(s.sql("SELECT text FROM task_comment WHERE task = 2"), "po zámku\n");
}

TEST(TasksLive, BadRequestsChangeNothingAndThePhoneStaysServed) {
  TaskServer s;
  s.start();
  auto phone = s.phone();
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{"jediný", TaskState::Todo, {}, ""}};
  ask<m::TasksChanged>(phone, create);
  auto before = s.sql("SELECT * FROM task; SELECT * FROM task_history; SELECT count(*) FROM task_comment");

  ask<m::TasksChanged>(phone, m::TaskUpdate{42, 5, "jiný"});
  ask<m::TasksChanged>(phone, m::TaskLabel{42, "bug"});
  ask<m::TasksChanged>(phone, m::TaskDelete{42});
  ask<m::TasksChanged>(phone, m::TaskReorder{42, 1});
  ask<m::TasksChanged>(phone, m::TaskUpdate{0xffffffffffffffffull, 5, "x"});
  EXPECT_TRUE(phone.control->send(m::TaskCommentAdd{42, "komu?", {}}));
  expect_no_answer(phone);
  EXPECT_TRUE(s.server->wait_for("komentář: "));
  EXPECT_EQ(ask<m::TaskComments>(phone, m::TaskCommentsRequest{42}).items.size(), 0u);
  EXPECT_EQ(ask<m::TaskHistory>(phone, m::TaskHistoryRequest{42}).moves.size(), 0u);
  EXPECT_EQ(s.sql("SELECT * FROM task; SELECT * FROM task_history; SELECT count(*) FROM task_comment"), before);
  ask<m::Pong>(phone, m::Ping{});
}

TEST(TasksLive, UploadsUpToTheLimitAreKept) {
  TaskServer s;
  s.start();
  auto phone = s.phone();
  std::string exact(20'971'520, 'x');
  upload(phone, 7, exact);
  upload(phone, 8, exact + "y");
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{"velký", TaskState::Todo, {7, 8}, ""}};
  ask<m::TasksChanged>(phone, create);
  EXPECT_TRUE(s.server->wait_for("úkoly: obrázek 8 je přes mez, zahazuju"));
  auto images = s.sql("SELECT path FROM task_image");
  ASSERT_TRUE(images.starts_with(".vemor/images/rucni-")) << images;
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 1);
  EXPECT_EQ(std::filesystem::file_size(s.project / images.substr(0, images.size() - 1)), exact.size());
}

// A picture of up to 20 MiB is written and flushed under a temporary name
// before it takes its own: a Server killed meanwhile leaves that file in the
// project, and no later write takes its name again. The next start removes
// what a process that no longer runs left; the pictures stay.
TEST(TasksLive, PictureCopiesOfAKilledServerAreRemovedAtTheNextStart) {
  TaskServer s;
  const int gone = ended_pid();
  ASSERT_GT(gone, 0);
  auto images = s.project / ".vemor" / "images";
  std::filesystem::create_directories(images);
  std::vector<std::string> left = {fmt::format(".rucni-1-7-abc.png.tmp{}.1", gone),
                                   fmt::format(".p1-0.png.tmp{}.4", gone)};
  std::vector<std::string> kept = {"rucni-1-7-abc.png", fmt::format(".rucni-2-7-abc.png.tmp{}.1", ::getpid())};
  for (const auto& name : left) ASSERT_TRUE(fs::write_file(images / name, std::string(1000, 'x')));
  for (const auto& name : kept) ASSERT_TRUE(fs::write_file(images / name, "x"));
  // And so does the task list, replaced the same way.
  auto list_left = s.project / ".vemor" / fmt::format(".TASKS.md.tmp{}.2", gone);
  ASSERT_TRUE(fs::write_file(list_left, "# Úkoly"));
  s.start();
  auto phone = s.phone();
  ASSERT_TRUE(phone.control);
  EXPECT_FALSE(std::filesystem::exists(list_left));
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(images / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(images / name)) << name;
}

// A Server killed after a change reached the database but before the list
// was written left TASKS.md without it (in about half of the restarts of a
// burst of changes): the Agent was told of the task only at the next change.
// The start writes the list again from the database.
TEST(TasksLive, TheListIsWrittenAgainAtTheStart) {
  TaskServer s;
  s.start();
  {
    auto phone = s.phone();
    m::TasksCreate create;
    create.origin = m::TaskOrigin::Manual;
    create.items = {{"potvrzený", TaskState::Todo, {}, ""}};
    ask<m::TasksChanged>(phone, create);
  }
  s.server->signal(SIGKILL);
  ASSERT_TRUE(s.server->wait_exit());
  // The change the kill cut off before its list: in the database only.
  s.sql("INSERT INTO task (text, state, origin, created_at, updated_at, ord) VALUES ('jen v databázi', 'todo', 'manual', 1, 1, 5)");
  auto list = s.project / ".vemor" / "TASKS.md";
  ASSERT_EQ(fs::read_file(list).value().find("jen v databázi"), std::string::npos);
  s.start();
  auto phone = s.phone();
  ASSERT_TRUE(phone.control);
  auto text = fs::read_file(list).value();
  EXPECT_NE(text.find("potvrzený"), std::string::npos) << text;
  EXPECT_NE(text.find("jen v databázi"), std::string::npos) << text;
}

TEST(TasksLive, SkillsAreReportedAndInstalled) {
  TaskServer s;
  s.start();
  auto phone = s.phone();
  auto fresh = ask<m::SkillsState>(phone, m::SkillsRequest{false, false});
  std::string seen;
  for (const auto& item : fresh.items)
    seen += fmt::format("{} {} {}\n", item.name, item.version, m::enum_name(item.state));
  EXPECT_EQ(seen,
            "vemor-test-docs 3 Missing\nvemor-test-results 4 Missing\nvemor-criteria 4 Missing\n"
            "vemor-tasks 6 Missing\nvemor-explanations 7 Missing\n");
  EXPECT_FALSE(fs::exists(s.project / ".claude"));

  auto installed = ask<m::SkillsState>(phone, m::SkillsRequest{true, false});
  for (const auto& item : installed.items) EXPECT_EQ(item.state, m::SkillStatus::Current) << item.name;
  auto path = s.project / ".claude" / "skills" / "vemor-tasks" / "SKILL.md";
  auto text = fs::read_file(path).value();
  ASSERT_TRUE(fs::write_file(path, text + "\nmoje úprava\n"));
  auto kept = ask<m::SkillsState>(phone, m::SkillsRequest{true, false});
  EXPECT_EQ(kept.items.at(3).state, m::SkillStatus::Changed);
  EXPECT_TRUE(s.server->wait_for("skills: vemor-tasks was changed by hand, leaving it be"));
  auto forced = ask<m::SkillsState>(phone, m::SkillsRequest{true, true});
  EXPECT_EQ(forced.items.at(3).state, m::SkillStatus::Current);
  EXPECT_EQ(fs::read_file(path).value(), text);
}

// Kills the Server with SIGKILL in the middle of bursts of changes, again and
// again: every change the phone got an answer for is there after the
// restart, the database is sound, and the next change works.
TEST(TasksLive, SurvivesBeingKilledDuringBurstsOfChanges) {
  TaskServer s;
  std::mt19937 random(20260906);
  std::vector<std::string> answered;
  for (int round = 0; round < 8; ++round) {
    s.start();
    auto phone = s.phone();
    if (round > 0) {
      auto stored = s.sql("SELECT text FROM task");
      for (const auto& text : answered) EXPECT_NE(stored.find(text + "\n"), std::string::npos) << text;
      EXPECT_EQ(s.sql("PRAGMA integrity_check"), "ok\n");
    }
    auto burst = std::uniform_int_distribution<int>(3, 15)(random);
    for (int i = 0; i < burst; ++i) {
      auto text = fmt::format("kolo {} změna {}", round, i);
      m::TasksCreate create;
      create.origin = m::TaskOrigin::Manual;
      create.items = {{text, TaskState::Todo, {}, ""}};
      ASSERT_TRUE(phone.control->send(create));
      auto reply = next(phone);
      ASSERT_TRUE(reply && std::holds_alternative<m::TasksChanged>(*reply));
      answered.push_back(text);
      ask<m::TasksChanged>(phone, m::TaskReorder{static_cast<std::uint64_t>(i + 1), 1});
    }
    // More changes in flight, then the kill.
    for (int i = 0; i < 20; ++i) {
      m::TasksCreate create;
      create.origin = m::TaskOrigin::Manual;
      create.items = {{fmt::format("kolo {} bez odpovědi {}", round, i), TaskState::Todo, {}, ""}};
      (void)phone.control->send(create);
      (void)phone.control->send(m::TaskUpdate{static_cast<std::uint64_t>(i + 1), 3, std::nullopt});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    s.server->signal(SIGKILL);
    ASSERT_TRUE(s.server->wait_exit());
  }
  s.start();
  auto phone = s.phone();
  EXPECT_EQ(s.sql("PRAGMA integrity_check"), "ok\n");
  auto stored = s.sql("SELECT text FROM task");
  for (const auto& text : answered) EXPECT_NE(stored.find(text + "\n"), std::string::npos) << text;
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{"po všem", TaskState::Todo, {}, ""}};
  ask<m::TasksChanged>(phone, create);
  EXPECT_NE(s.sql("SELECT text FROM task").find("po všem\n"), std::string::npos);
}

}  // namespace
}  // namespace vemor::testing::tasks_test
