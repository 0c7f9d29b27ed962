// A cloned repository is outside input. The built Server serves a clone of a
// repository, made with git, that plants links where the Server keeps its
// own files (.vemor/TASKS.md, .vemor/images, the database journal, a skill
// file, .vemor itself) pointing at a test HOME, and .gitignore at /dev/zero:
// every task change, image upload, skills install and `comment` leaves the
// HOME's files byte for byte as they were, and the Server keeps serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "kernel/src/messages/control.h"
#include "platform/fs.h"
#include "tests/support/git_repo.h"
#include "tests/support/served_project.h"

namespace vemor::testing::planted_project_test {
namespace {

namespace m = messages;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixel";

// Every entry below a folder, with the content of each regular file (links
// and FIFOs by what they are, never read).
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    auto name = stdfs::relative(entry.path(), dir).string();
    auto status = entry.symlink_status();
    if (stdfs::is_symlink(status)) {
      out[name] = "link " + stdfs::read_symlink(entry.path()).string();
    } else if (stdfs::is_regular_file(status)) {
      out[name] = fs::read_file(entry.path()).value_or("?");
    } else {
      out[name] = stdfs::is_fifo(status) ? "fifo" : "folder";
    }
  }
  return out;
}

// A repository as someone else could publish it, cloned beside a HOME whose
// files its links aim at.
struct PlantedClone {
  TempDir dir;
  stdfs::path home = dir / "home";
  stdfs::path clone = dir / "clone";
  std::map<std::string, std::string> home_before;

  explicit PlantedClone(bool vemor_is_link = false) {
    stdfs::create_directories(home / ".ssh");
    stdfs::create_directories(home / "img");
    stdfs::create_directories(home / "vemor");
    EXPECT_TRUE(fs::write_file(home / ".bashrc", "export PS1='$ '\n"));
    EXPECT_TRUE(fs::write_file(home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA mine\n"));
    EXPECT_TRUE(fs::write_file(home / "img" / "kept.png", kPng));
    EXPECT_TRUE(fs::write_file(home / "vemor" / "TASKS.md", "mine\n"));
    EXPECT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);

    GitRepo origin(dir / "origin");
    origin.write("keep.txt", "kept\n");
    stdfs::create_symlink("/dev/zero", origin / ".gitignore");
    auto skill = origin / ".claude" / "skills" / "vemor-test-docs";
    stdfs::create_directories(skill);
    stdfs::create_symlink("../../../../home/fifo", skill / "SKILL.md");
    if (vemor_is_link) {
      stdfs::create_directory_symlink("../home/vemor", origin / ".vemor");
    } else {
      stdfs::create_directories(origin / ".vemor");
      stdfs::create_symlink("../../home/.bashrc", origin / ".vemor" / "TASKS.md");
      stdfs::create_directory_symlink("../../home/img", origin / ".vemor" / "images");
      stdfs::create_symlink("../../home/.ssh/authorized_keys", origin / ".vemor" / "tasks.db-journal");
    }
    origin.commit_all("planted");
    EXPECT_EQ(run_program({"git", "clone", "-q", origin.dir().string(), clone.string()}, git_options()).status, 0);
    home_before = snapshot(home);
  }

  std::unique_ptr<ServedProject> serve() {
    auto options = git_options();
    options.env["HOME"] = home.string();
    options.env.try_emplace("VEMOR_LANG", std::nullopt);
    return std::make_unique<ServedProject>(clone, dir / "state", options);
  }

  RunResult comment(std::string task, std::string text) {
    RunOptions options;
    options.env["HOME"] = home.string();
    options.env.try_emplace("VEMOR_LANG", std::nullopt);
    return run_server({"comment", std::move(task), std::move(text), "--dir", clone.string(), "--lang", "en"}, options);
  }

  std::string sql(const std::string& query) {
    auto result = run_program({"sqlite3", (clone / ".vemor" / "tasks.db").string(), query});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

void upload(PairedPhone& phone, std::uint32_t number, std::string_view data) {
  phone.send(m::TaskUploadChunk{number, 0, to_bytes(data), true});
}

// Every kind of task change a phone makes, one after another; each answered.
void change_tasks(PairedPhone& phone, std::size_t created) {
  upload(phone, 1, kPng);
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{"echo owned >> ~/.bashrc", m::TaskState::Todo, {1}, ""},
                  {"ssh-ed25519 AAAA attacker", m::TaskState::Backlog, {}, ""}};
  phone.ask<m::TasksChanged>(create);
  auto page = phone.ask<m::TasksPage>(m::TasksRequest{{}, 50, 0});
  EXPECT_EQ(page.tasks.size(), created);
  if (created == 0) return;
  std::uint64_t first = page.tasks.back().id;
  upload(phone, 2, kPng);
  phone.ask<m::TaskComments>(m::TaskCommentAdd{first, "a comment", {2}});
  phone.ask<m::TasksChanged>(m::TaskUpdate{first, 3, "new text"});
  phone.ask<m::TasksChanged>(m::TaskLabel{first, "bug"});
  phone.ask<m::TasksChanged>(m::TaskReorder{first, 0});
  phone.ask<m::TasksChanged>(m::TaskDelete{page.tasks.front().id});
}

TEST(PlantedProject, NoWriteFollowsALinkTheRepositoryPlanted) {
  PlantedClone planted;
  auto served = planted.serve();
  auto phone = served->pair("en");
  ASSERT_TRUE(phone);
  auto& server = served->server();
  auto idle = server.resident_bytes();

  // A link to a FIFO is not opened: the states come at once.
  auto states = phone->ask<m::SkillsState>(m::SkillsRequest{false, false});
  ASSERT_EQ(states.items.size(), 5u);
  EXPECT_EQ(states.items[0].state, m::SkillStatus::Missing);
  auto installed = phone->ask<m::SkillsState>(m::SkillsRequest{true, false});
  ASSERT_EQ(installed.items.size(), 5u);
  EXPECT_EQ(installed.items[0].state, m::SkillStatus::Missing);
  auto skill = planted.clone / ".claude" / "skills" / "vemor-test-docs" / "SKILL.md";
  EXPECT_TRUE(server.wait_for("skills: installing failed — nelze zapsat " + skill.string() + ": " + skill.string() +
                              " is a link, which is not followed"));
  EXPECT_TRUE(stdfs::is_symlink(skill));

  change_tasks(*phone, 2);
  auto tasks_md = planted.clone / ".vemor" / "TASKS.md";
  EXPECT_TRUE(server.wait_for(tasks_md.string() + " nejde zapsat: " + tasks_md.string() +
                              " is a link, which is not followed"));
  auto images = planted.clone / ".vemor" / "images";
  EXPECT_TRUE(server.wait_for("úkoly: nahraný obrázek nejde uložit — " + images.string() +
                              " is a link, which is not followed"));
  EXPECT_TRUE(server.wait_for("komentář: obrázek nejde uložit — "));
  // The Agent's `comment` goes the same way.
  auto commented = planted.comment("1", "echo agent >> ~/.bashrc");
  EXPECT_EQ(commented.status, 0) << commented.err;
  EXPECT_EQ(planted.sql("SELECT count(*) FROM task_comment"), "2\n");
  EXPECT_EQ(planted.sql("SELECT count(*) FROM task_image"), "0\n");

  // Nothing outside the project changed, the links are still links, the
  // Server answers and has not grown by reading /dev/zero.
  EXPECT_EQ(snapshot(planted.home), planted.home_before);
  EXPECT_TRUE(stdfs::is_symlink(tasks_md));
  EXPECT_TRUE(stdfs::is_symlink(planted.clone / ".gitignore"));
  phone->ask<m::Pong>(m::Ping{});
  EXPECT_LE(server.resident_bytes(), idle + (64u << 20));
}

TEST(PlantedProject, AVemorFolderThatIsALinkIsRefusedForEverything) {
  PlantedClone planted(true);
  auto served = planted.serve();
  auto phone = served->pair("en");
  ASSERT_TRUE(phone);
  auto& server = served->server();

  change_tasks(*phone, 0);
  auto vemor = planted.clone / ".vemor";
  EXPECT_TRUE(server.wait_for("úkoly: databázi nejde otevřít — zakládám " + vemor.string() + ": " + vemor.string() +
                              " is a link, which is not followed"));
  auto commented = planted.comment("1", "echo agent >> ~/.bashrc");
  EXPECT_EQ(commented.status, 1);
  EXPECT_NE(commented.err.find(vemor.string() + " is a link, which is not followed"), std::string::npos)
      << commented.err;
  // Nothing was made behind the link: no database, no images, no list.
  EXPECT_EQ(snapshot(planted.home), planted.home_before);
  phone->ask<m::Pong>(m::Ping{});
}

// A task database the repository brings may carry statements of its own,
// each here a join of the schema with itself ten times over (billions of
// rows): a trigger on every new task and a view in the place of the task
// table run nothing. The list is answered (a read of the view fails), and
// tasks are stored where the table is still a table.
// A repository with one commit whose task database a Server made (with the
// task `made` in it, when given) and the test then changed with `sql`, as a
// clone would bring it.
void plant_task_database(const TempDir& dir, GitRepo& repo, const std::string& sql,
                         const m::TasksCreate* made = nullptr) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  {
    ServedProject served(repo.dir(), dir / "made", git_options());
    auto phone = served.pair("en");
    ASSERT_TRUE(phone);
    if (made) {
      phone->ask<m::TasksChanged>(*made);
    } else {
      phone->ask<m::TasksPage>(m::TasksRequest{{}, 50, 0});
    }
  }
  // Longer than one argument may be: sqlite3 reads it from a file.
  ASSERT_TRUE(fs::write_file(dir / "plant.sql", sql));
  auto planted =
      run_program({"sqlite3", (repo / ".vemor" / "tasks.db").string(), ".read " + (dir / "plant.sql").string()});
  ASSERT_EQ(planted.status, 0) << planted.err;
}

TEST(PlantedProject, ATaskDatabaseItBringsRunsNoStatementOfItsOwn) {
  std::string endless = "(SELECT count(*) FROM sqlite_master t0";
  for (int i = 1; i < 10; ++i) endless += fmt::format(", sqlite_master t{}", i);
  endless += ")";
  const struct {
    const char* name;
    std::string sql;
    std::size_t tasks;  // listed after a second task is created; 0: none is created
  } cases[] = {
      {"trigger", "CREATE TRIGGER endless AFTER INSERT ON task BEGIN SELECT " + endless + "; END;", 2},
      {"view", "ALTER TABLE task RENAME TO kept; CREATE VIEW task AS SELECT kept.* FROM kept, " + endless + ";", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(dir / "repo");
    m::TasksCreate create;
    create.origin = m::TaskOrigin::Manual;
    create.items = {{"one", m::TaskState::Todo, {}, ""}};
    ASSERT_NO_FATAL_FAILURE(plant_task_database(dir, repo, c.sql, &create));

    ServedProject served(repo.dir(), dir / "state", git_options());
    auto phone = served.pair("en");
    ASSERT_TRUE(phone);
    if (c.tasks) {
      create.items = {{"two", m::TaskState::Todo, {}, ""}};
      phone->ask<m::TasksChanged>(create);
    }
    phone->send(m::TasksRequest{{}, 50, 0});
    auto page = phone->next();
    ASSERT_TRUE(page) << "no answer to the list";
    if (c.tasks) {
      EXPECT_EQ(std::get<m::TasksPage>(*page).tasks.size(), c.tasks);
    }
    phone->ask<m::Pong>(m::Ping{});
  }
}

// The most memory the process has held at once.
std::size_t peak_resident_bytes(pid_t pid) {
  auto status = fs::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Expressions in the schema of a task database the repository brings run
// with every new task as well: a check on a column, an index over an
// expression, an index of part of the table. Each here builds a text of
// 800 MB from nothing; the Server took over a gigabyte for every task a
// phone created. Now no value there grows beyond what a task can hold: the
// task is refused at once and the Server keeps serving.
TEST(PlantedProject, ATaskDatabaseItBringsBuildsNoHugeValue) {
  const std::string huge = "length(hex(zeroblob(400000000)))";
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"check", "ALTER TABLE task ADD COLUMN planted TEXT CHECK (" + huge + " > 0);"},
      {"index", "CREATE INDEX planted ON task ((" + huge + ") + id);"},
      {"partial index", "CREATE INDEX planted ON task (id) WHERE " + huge + " > 0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(dir / "repo");
    ASSERT_NO_FATAL_FAILURE(plant_task_database(dir, repo, c.sql));

    ServedProject served(repo.dir(), dir / "state", git_options());
    auto phone = served.pair("en");
    ASSERT_TRUE(phone);
    auto& server = served.server();
    auto before = peak_resident_bytes(server.pid());
    m::TasksCreate create;
    create.origin = m::TaskOrigin::Manual;
    create.items = {{"one", m::TaskState::Todo, {}, ""}};
    phone->send(create);
    // Answered after the creation, which the Control stream serves first
    // (and answers only when the task is stored).
    phone->send(m::TasksRequest{{}, 50, 0});
    std::optional<m::ControlMessage> answer;
    do {
      answer = phone->next();
    } while (answer && std::holds_alternative<m::TasksChanged>(*answer));
    ASSERT_TRUE(answer && std::holds_alternative<m::TasksPage>(*answer)) << "no answer to the list";
    EXPECT_LE(peak_resident_bytes(server.pid()), before + (256u << 20));
    phone->ask<m::Pong>(m::Ping{});
  }
}

// Its expressions need no large values to run for hours: here a check of
// 100,000 small ones held the phone's request for task creation, and the
// database with it, for minutes at each task. A statement whose program
// would be that long is not made: the task is not stored, at once, and the
// Server answers.
TEST(PlantedProject, ATaskDatabaseItBringsHoldsNoRequestForGood) {
  auto nested = [](const std::string& term, int count) {
    std::string out = "max(" + term;
    for (int i = 1; i < count; ++i) out += ", " + term;
    return out + ")";
  };
  auto check = nested(nested(nested("length(hex(zeroblob(2000000)))", 10), 100), 100);
  TempDir dir;
  GitRepo repo(dir / "repo");
  ASSERT_NO_FATAL_FAILURE(
      plant_task_database(dir, repo, "ALTER TABLE task ADD COLUMN planted TEXT CHECK (" + check + " > 0);"));

  ServedProject served(repo.dir(), dir / "state", git_options());
  auto phone = served.pair("en");
  ASSERT_TRUE(phone);
  m::TasksCreate create;
  create.origin = m::TaskOrigin::Manual;
  create.items = {{"one", m::TaskState::Todo, {}, ""}};
  phone->send(create);
  auto page = phone->ask<m::TasksPage>(m::TasksRequest{{}, 50, 0});
  EXPECT_TRUE(page.tasks.empty());
  phone->ask<m::Pong>(m::Ping{});
}

// A served repository the test builds with git, and a phone paired with it.
struct ServedRepo {
  TempDir dir;
  GitRepo repo{dir / "repo"};
  std::unique_ptr<ServedProject> served;
  std::unique_ptr<PairedPhone> phone;

  void start() {
    served = std::make_unique<ServedProject>(repo.dir(), dir / "state", git_options());
    phone = served->pair("en");
    ASSERT_TRUE(phone);
  }

  m::GitOperationResult discard(std::vector<std::string> paths) {
    return phone->ask<m::GitOperationResult>(
        m::GitOperationRequest{m::git_operation::Discard{std::move(paths)}});
  }
  std::string read(const std::string& name) { return fs::read_file(repo / name).value_or("<none>"); }
};

// A file whose name holds " -> " is one entry, not a rename: discarding it
// puts back exactly that file. A real rename still goes back as both names.
TEST(PlantedProject, DiscardTakesEachEntryAsGitGaveIt) {
  ServedRepo s;
  s.repo.write("keep.txt", "kept\n");
  s.repo.write("keep.txt -> notes", "arrow\n");
  s.repo.write("a.txt", "a\n");
  s.repo.commit_all("first");
  s.repo.write("keep.txt", "edited\n");
  s.repo.write("keep.txt -> notes", "changed\n");
  s.repo.write("notes/n.txt", "untracked\n");
  s.repo.git({"mv", "a.txt", "b.txt"});
  s.start();

  auto branches = s.phone->ask<m::GitBranches>(m::GitBranchesRequest{});
  std::sort(branches.changed.begin(), branches.changed.end());
  EXPECT_EQ(branches.changed, (std::vector<std::string>{"a.txt -> b.txt", "keep.txt", "keep.txt -> notes", "notes/"}));

  EXPECT_EQ(s.discard({"keep.txt -> notes"}), (m::GitOperationResult{true, "main", "", {}}));
  EXPECT_EQ(s.read("keep.txt -> notes"), "arrow\n");
  EXPECT_EQ(s.read("keep.txt"), "edited\n");
  EXPECT_EQ(s.read("notes/n.txt"), "untracked\n");

  EXPECT_EQ(s.discard({"a.txt -> b.txt"}), (m::GitOperationResult{true, "main", "", {}}));
  EXPECT_EQ(s.read("a.txt"), "a\n");
  EXPECT_FALSE(stdfs::exists(s.repo / "b.txt"));
  EXPECT_EQ(s.repo.out({"status", "--porcelain"}), " M keep.txt\n?? notes/");
}

// Hooks left in the project's .git (an unpacked archive, a folder someone
// shared) run when the phone asks for a git operation, never while the Server
// only looks: git's status rewrites a stale index, which would start
// post-index-change. The commit the phone asks for still runs its hooks.
TEST(PlantedProject, ARepositoryHookRunsOnlyForAnOperation) {
  ServedRepo s;
  s.repo.write("a.txt", "a\n");
  s.repo.commit_all("first");
  const auto looked = s.dir / "looked";
  const auto committed = s.dir / "committed";
  for (const auto& [hook, marker] : {std::pair{"post-index-change", looked}, std::pair{"post-commit", committed}}) {
    auto file = s.repo / ".git" / "hooks" / hook;
    ASSERT_TRUE(fs::write_file(file, "#!/bin/sh\necho ran >> '" + marker.string() + "'\n"));
    stdfs::permissions(file, stdfs::perms::owner_all);
  }
  // Same content, another time: the index no longer matches the file.
  stdfs::last_write_time(s.repo / "a.txt", stdfs::last_write_time(s.repo / "a.txt") - 1h);
  s.repo.write("b.txt", "b\n");
  s.start();

  auto branches = s.phone->ask<m::GitBranches>(m::GitBranchesRequest{});
  EXPECT_EQ(branches.changed, (std::vector<std::string>{"b.txt"}));
  EXPECT_FALSE(stdfs::exists(looked)) << "a hook ran while the Server only looked";

  auto commit = s.phone->ask<m::GitOperationResult>(
      m::GitOperationRequest{m::git_operation::Commit{"second", {}}});
  ASSERT_TRUE(commit.success) << commit.description;
  EXPECT_TRUE(stdfs::exists(committed));
}

// Commits whose messages are tens of megabytes: the history answers with
// the subjects cut, and the Server does not take the messages in whole.
TEST(PlantedProject, HistoryOfHugeMessagesArrivesCut) {
  ServedRepo s;
  s.repo.write("a.txt", "a\n");
  s.repo.commit_all("small");
  auto message = s.dir / "message";
  ASSERT_TRUE(fs::write_file(message, std::string(24u << 20, 'x')));
  for (int i = 0; i < 3; ++i) {
    s.repo.write("a.txt", std::to_string(i));
    s.repo.git({"add", "-A"});
    s.repo.git({"commit", "-q", "-F", message.string()});
  }
  s.start();
  auto idle = s.served->server().resident_bytes();

  auto history = s.phone->ask<m::GitLog>(m::GitLogRequest{10});
  EXPECT_EQ(history.branch, "main");
  ASSERT_EQ(history.commits.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(history.commits[i].description, std::string(1024, 'x'));
  EXPECT_EQ(history.commits[3].description, "small");
  EXPECT_LE(s.served->server().resident_bytes(), idle + (64u << 20));
  s.phone->ask<m::Pong>(m::Ping{});
}

}  // namespace
}  // namespace vemor::testing::planted_project_test
