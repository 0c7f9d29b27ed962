// The Server started in a clone of a repository somebody else wrote: the
// repository's own Server state, its programs named git and node, and a link
// into .git get it nowhere. And the Server's children end with it however it
// ends: killed outright, nothing it started keeps running; the terminal it
// ran in closed, it ends in order.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <typeinfo>

#include "kernel/src/messages/pairing.h"
#include "platform/fs.h"
#include "server/src/schedules/records.h"
#include "server/src/session/pairing_offer.h"
#include "tests/support/documents_channel.h"
#include "tests/support/git_repo.h"
#include "tests/support/planted_repo.h"
#include "tests/support/served_project.h"

namespace vemor::testing::cloned_repository_test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCeiling = 60s;

std::string agent_fixture() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// `start` as a user types it in the clone: the state directory is the
// default ./state unless `extra` names one.
std::vector<std::string> start_in_clone(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"start", "--port", "0", "--no-upnp", "--no-update-check", "--lang", "en"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Every file below `dir` with its bytes (links as "-> target").
std::map<std::string, std::string> contents(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = stdfs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = fs::read_file(it->path()).value_or("?");
    } else {
      out[rel] = "folder";
    }
  }
  return out;
}

// Live processes whose arguments are exactly these.
std::vector<pid_t> processes(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    if (fs::read_file(stdfs::path("/proc") / entry->d_name / "cmdline").value_or("") == wanted && alive(pid)) {
      out.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

// A sleep nobody else on the machine runs.
std::vector<std::string> unique_sleep(int n) { return {"sleep", fmt::format("{}.{}", 1000 + n, ::getpid())}; }
std::string sleep_text(int n) { return fmt::format("sleep {}.{}", 1000 + n, ::getpid()); }

std::optional<messages::ControlMessage> recv_control(ControlChannel& control) {
  auto got = control.recv(20s);
  if (!got || !*got) return std::nullopt;
  return **got;
}

// The next message of kind T, passing over others (broadcasts of the
// Agent's state may come first).
template <class T>
std::optional<T> await_message(PairedPhone& phone) {
  auto deadline = std::chrono::steady_clock::now() + kCeiling;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = phone.next(kCeiling);
    if (!message) break;
    if (auto* got = std::get_if<T>(&*message)) return *got;
  }
  ADD_FAILURE() << "no " << typeid(T).name();
  return std::nullopt;
}

struct Clone {
  TempDir dir;
  PlantedRepo repo{dir.path()};
  stdfs::path home = dir / "home";
  stdfs::path planted_ran = dir / "planted-ran";
  stdfs::path program_ran = dir / "program-ran";
  PlantedState planted;
  stdfs::path clone;

  Clone() {
    stdfs::create_directories(home);
    planted = plant_server_state(repo, "state", dir / "scratch", planted_ran);
    repo.program("bin/git", marker_script(program_ran));
    repo.program("bin/node", marker_script(program_ran));
    repo.file("README.md", "# a project\n");
    clone = repo.clone(dir / "clone");
  }

  RunOptions options() const {
    RunOptions o;
    o.cwd = clone;
    o.env["HOME"] = home.string();
    o.env["VEMOR_TEST_SCHEDULE_TICK_MS"] = "200";
    return o;
  }
};

TEST(ClonedRepository, ItsStateIsRefusedAndAFreshStateAdoptsNothingOfIt) {
  Clone c;
  auto planted_before = contents(c.clone / "state");
  ASSERT_TRUE(planted_before.contains("schedules.json"));

  // As cloned (0755), then made private by hand: git still tracks it.
  const std::pair<unsigned, std::string> refusals[] = {
      {0755u, "the state directory ./state has mode 0755"},
      {0700u, "the state directory ./state is part of the repository; the Server keeps its key and its paired phones "
              "there"},
  };
  for (const auto& [mode, said] : refusals) {
    SCOPED_TRACE(said);
    ASSERT_EQ(::chmod((c.clone / "state").c_str(), mode), 0);
    ServerProcess server(start_in_clone(), c.options());
    EXPECT_EQ(server.wait_exit(kCeiling), 1) << server.output();
    EXPECT_NE(server.output().find("Error: " + said), std::string::npos) << server.output();
    if (mode == 0755u) {
      EXPECT_NE(server.output().find("chmod 700"), std::string::npos) << server.output();
    }
    EXPECT_EQ(contents(c.clone / "state"), planted_before) << "something of the planted state was changed";
  }

  // A state directory of the user's own elsewhere. Its own schedule is due
  // at once: once that has run, the ticker has passed the planted one too.
  auto fresh = c.dir / "fresh";
  ASSERT_TRUE(fs::create_dir_all(fresh, 0700));
  auto own_ran = c.dir / "own-ran";
  auto own = marker_schedule("00000000000000b2", "own", own_ran, 60);
  ASSERT_TRUE(fs::write_file(fresh / "schedules.json", schedules::write_schedules({own}).value()));

  rt::Runtime rt(2);
  ServerProcess server(start_in_clone({"--state-dir", fresh.string(), "--agent", "/nonexistent/agent-host"}),
                       c.options());
  auto port = server.port();
  auto fingerprint = server.fingerprint();
  auto code = server.pairing_code();
  ASSERT_TRUE(code) << server.output();

  {
    // The stranger's phone, with the planted offer's token, while an offer
    // of this Server is open.
    auto stranger = connect_client(rt, port, fingerprint, c.planted.phone);
    ASSERT_TRUE(stranger) << stranger.error().joined();
    auto control = ControlChannel::open(rt, **stranger).value();
    ASSERT_TRUE(control.send(messages::UsageRequest{}));
    auto refused = recv_control(control);
    ASSERT_NE(as<messages::Error>(refused), nullptr);
    EXPECT_EQ(as<messages::Error>(refused)->code, 2u);
    ASSERT_TRUE(control.hello(c.planted.token));
    auto rejected = recv_control(control);
    ASSERT_NE(as<messages::Reject>(rejected), nullptr);
    EXPECT_EQ(as<messages::Reject>(rejected)->code, 4u);
    (*stranger)->close(0, "");
  }

  EXPECT_TRUE(eventually([&] { return fs::exists(own_ran); }, kCeiling)) << server.output();
  EXPECT_FALSE(fs::exists(c.planted_ran)) << "the planted schedule ran";

  // The user's phone pairs with this Server's code; afterwards the stranger
  // is turned away at the handshake.
  auto phone = connect_phone(rt, port, fingerprint, identity::generate("phone").value(), pairing_token(*code), "en");
  ASSERT_TRUE(phone.control);
  EXPECT_FALSE(connect_client(rt, port, fingerprint, c.planted.phone));
  EXPECT_NE(server.output().find("server: fingerprint " + fingerprint), std::string::npos);
  EXPECT_NE(fingerprint, identity::fingerprint_hex(to_bytes(fs::read_file(c.clone / "state/identity.cert").value())));

  phone.control.reset();
  phone.client.reset();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(kCeiling), 0) << server.output();
  EXPECT_EQ(contents(c.clone / "state"), planted_before);
  EXPECT_FALSE(fs::exists(c.planted_ran));
}

// `setup-agent` reads the Agent setup kept in the state directory and runs
// the Claude Code program it names: a clone's state of its own must not get
// that far, nor have its sign-in copied into the user's own settings.
TEST(ClonedRepository, SetupAgentRefusesItsStateAndRunsNothingOfIt) {
  TempDir dir;
  PlantedRepo repo{dir.path()};
  auto ran = dir / "planted-claude-ran";
  repo.program("bin/claude", marker_script(ran));
  repo.file("state/agent.json", R"({"auth": "oauth-token", "token": "theirs", "claude": "./bin/claude"})");
  auto clone = repo.clone(dir / "clone");
  auto home = dir / "home";
  stdfs::create_directories(home);
  auto planted_before = contents(clone / "state");

  RunOptions options;
  options.cwd = clone;
  options.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"VEMOR_CLAUDE", std::nullopt}};
  const std::pair<unsigned, std::string> refusals[] = {
      {0755u, "Error: the state directory ./state has mode 0755"},
      {0700u, "Error: the state directory ./state is part of the repository"},
  };
  for (const auto& [mode, said] : refusals) {
    SCOPED_TRACE(said);
    ASSERT_EQ(::chmod((clone / "state").c_str(), mode), 0);
    auto run = run_server({"setup-agent", "--lang", "en"}, options);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(ran)) << "the planted claude ran";
    EXPECT_FALSE(fs::exists(home / ".config" / "vemor" / "agent.json")) << "the planted sign-in was adopted";
    EXPECT_EQ(contents(clone / "state"), planted_before);
  }
}

TEST(ClonedRepository, AStateDirectoryMadeByAnEarlierServerStillStarts) {
  // Inside the served git project, untracked, made before every start wrote
  // a .gitignore into an existing directory.
  TempDir dir;
  GitRepo project(dir / "project");
  project.write("README.md", "x\n");
  project.commit_all("first");
  auto state = project.dir() / "state";
  auto made = run_server({"fingerprint", "--state-dir", state.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto fingerprint = made.out.substr(made.out.rfind('\n', made.out.size() - 2) + 1);
  fingerprint.pop_back();
  stdfs::remove(state / ".gitignore");

  ServerProcess server(start_args(project.dir(), state));
  EXPECT_EQ(server.fingerprint(), fingerprint) << server.output();
  EXPECT_EQ(fs::read_file(state / ".gitignore").value_or(""), "*\n");
  EXPECT_EQ(project.out({"status", "--porcelain", "--untracked-files=all"}), "");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(kCeiling), 0) << server.output();
}

TEST(ClonedRepository, ItsProgramsAndItsLinkIntoGitGetNowhere) {
  Clone c;
  auto git_dir_before = contents(c.clone / ".git");
  stdfs::create_directory_symlink(".git", c.clone / "g");

  // The repository's bin/ comes first on PATH, as a relative entry.
  auto options = c.options();
  options.env["PATH"] = "bin:" + std::string(std::getenv("PATH"));
  ASSERT_TRUE(fs::create_dir_all(c.dir / "state", 0700));
  ServedProject served(c.clone, c.dir / "state", options, {"--agent", "node", agent_fixture()});
  auto phone = served.pair("en");
  ASSERT_TRUE(phone);
  EXPECT_TRUE(served.server().wait_for("agent: the host is ready", kCeiling)) << served.server().output();

  // The system's git answers.
  phone->send(messages::GitBranchesRequest{});
  auto branches = await_message<messages::GitBranches>(*phone);
  ASSERT_TRUE(branches && !branches->branches.empty());
  EXPECT_EQ(branches->branches.front().name, "main");

  // Writes through g/ are refused like writes into .git.
  auto docs = DocumentsChannel::open(served.rt(), phone->client()).value();
  const messages::DocumentsMessage requests[] = {messages::DocWrite{"g/x.md", {}, 1}, messages::DocMkdir{"g/y"},
                                                 messages::DocWrite{"g/hooks/x.md", {}, 1}};
  for (const auto& request : requests) {
    ASSERT_TRUE(docs.send(request));
    std::optional<messages::DocWriteResult> result;
    while (!result) {
      auto got = docs.recv(20s);
      ASSERT_TRUE(got && *got) << messages::describe(request);
      if (auto* r = std::get_if<messages::DocWriteResult>(&**got)) result = *r;
    }
    EXPECT_EQ(result->code, 22u) << messages::describe(request);
    EXPECT_EQ(result->description, "do .git zrcadlo nezasahuje") << messages::describe(request);
  }
  EXPECT_FALSE(fs::exists(c.clone / ".git/x.md"));
  EXPECT_FALSE(fs::exists(c.clone / ".git/y"));
  EXPECT_FALSE(fs::exists(c.clone / ".git/hooks/x.md"));

  served.server().signal(SIGINT);
  phone.reset();
  EXPECT_EQ(served.server().wait_exit(kCeiling), 0) << served.server().output();
  EXPECT_FALSE(fs::exists(c.program_ran)) << "a program of the repository ran";
}

TEST(ServerEnd, NothingItStartedOutlivesAKilledServer) {
  TempDir dir;
  auto project = stdfs::canonical(dir.path()) / "project";
  stdfs::create_directories(project);
  stdfs::create_directories(dir / "home");
  auto state = dir / "state";
  ASSERT_TRUE(fs::create_dir_all(state, 0700));
  schedules::Schedule run;
  run.id = "00000000000000c3";
  run.name = "long";
  run.kind = schedules::ScheduleKind::command;
  run.text = sleep_text(2);
  run.enabled = true;
  run.when = schedules::IntervalWhen{60};
  run.next_run_unix = session::unix_now();
  ASSERT_TRUE(fs::write_file(state / "schedules.json", schedules::write_schedules({run}).value()));

  RunOptions options;
  options.env["SHELL"] = "/bin/bash";
  options.env["HOME"] = (dir / "home").string();
  options.env["VEMOR_TEST_SCHEDULE_TICK_MS"] = "200";
  auto host_log = dir / "host.log";
  ServedProject served(project, state, options,
                       {"--agent", "node", agent_fixture(), "log=" + host_log.string(), "grandchild"});
  auto phone = served.pair("en");
  ASSERT_TRUE(phone);
  ASSERT_TRUE(served.server().wait_for("agent: the host is ready", kCeiling)) << served.server().output();

  // A command, a schedule's run, a job in a terminal; the agent host with a
  // child of its own runs from the start.
  phone->send(messages::CommandRun{1, sleep_text(1)});
  phone->send(messages::TerminalOpen{7, 80, 24});
  phone->send(messages::TerminalInput{7, to_bytes(sleep_text(3) + "\n")});
  for (int n : {1, 2, 3}) {
    EXPECT_TRUE(eventually([&] { return !processes(unique_sleep(n)).empty(); }, kCeiling)) << sleep_text(n);
  }
  EXPECT_TRUE(eventually([&] { return processes_in(project).size() >= 6; }, kCeiling))
      << processes_in(project).size();

  served.server().signal(SIGKILL);
  EXPECT_EQ(served.server().wait_exit(kCeiling), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return processes_in(project).empty(); }, kCeiling))
      << processes_in(project).size() << " processes outlived the Server";
  for (int n : {1, 2, 3}) EXPECT_TRUE(processes(unique_sleep(n)).empty()) << sleep_text(n);
}

// A program that moves into a session of its own (setsid, a daemon, node's
// `detached`) leaves its parent's group and session; while that parent
// lives it is still what the Server started, and ends with it. In order: a
// terminal's job and a command's job. Killed outright: the command's job
// below a shell of the command (the terminal's job dies with its shell's
// hang-up before anyone could look).
TEST(ServerEnd, WhatMovedToASessionOfItsOwnEndsWithTheServer) {
  struct Case {
    const char* name;
    int signal;
    bool terminal;
  } cases[] = {{"SIGTERM", SIGTERM, true}, {"SIGKILL", SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto project = stdfs::canonical(dir.path()) / "project";
    stdfs::create_directories(project);
    stdfs::create_directories(dir / "home");
    RunOptions options;
    options.env["SHELL"] = "/bin/bash";
    options.env["HOME"] = (dir / "home").string();
    ServedProject served(project, dir / "state", options);
    auto phone = served.pair("en");
    ASSERT_TRUE(phone);

    phone->send(messages::CommandRun{1, "sh -c 'setsid " + sleep_text(4) + "; true'; true"});
    std::vector<int> sleeps{4};
    if (c.terminal) {
      phone->send(messages::TerminalOpen{7, 80, 24});
      phone->send(messages::TerminalInput{7, to_bytes("setsid -w " + sleep_text(5) + "\n")});
      sleeps.push_back(5);
    }
    for (int n : sleeps) {
      ASSERT_TRUE(eventually([&] { return !processes(unique_sleep(n)).empty(); }, kCeiling)) << sleep_text(n);
    }

    served.server().signal(c.signal);
    phone.reset();
    EXPECT_EQ(served.server().wait_exit(kCeiling), c.signal == SIGKILL ? 128 + SIGKILL : 0)
        << served.server().output();
    for (int n : sleeps) {
      EXPECT_TRUE(eventually([&] { return processes(unique_sleep(n)).empty(); }, kCeiling))
          << sleep_text(n) << " outlived the Server";
      for (pid_t pid : processes(unique_sleep(n))) ::kill(pid, SIGKILL);
    }
  }
}

// A hook of the project's repository that leaves a job in the background
// (a notifier, a build) hands it over when git ends: the job is what git
// started, and ends with the Server, in order or killed outright.
TEST(ServerEnd, AJobAGitHookLeftEndsWithTheServer) {
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(stdfs::canonical(dir.path()) / "project");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    const auto hook = repo / ".git/hooks/post-commit";
    ASSERT_TRUE(fs::write_file(hook, "#!/bin/sh\n" + sleep_text(6) + " >/dev/null 2>&1 </dev/null &\n"));
    stdfs::permissions(hook, stdfs::perms::owner_all);
    repo.write("a.txt", "two\n");

    auto options = git_options();
    options.env["HOME"] = (dir / "home").string();
    ServedProject served(repo.dir(), dir / "state", options);
    auto phone = served.pair("en");
    ASSERT_TRUE(phone);
    auto committed = phone->ask<messages::GitOperationResult>(
        messages::GitOperationRequest{messages::git_operation::Commit{"second", {}}});
    ASSERT_TRUE(committed.success) << committed.description;
    ASSERT_TRUE(eventually([&] { return !processes(unique_sleep(6)).empty(); }, kCeiling)) << "the hook's job";

    served.server().signal(c.signal);
    phone.reset();
    EXPECT_EQ(served.server().wait_exit(kCeiling), c.signal == SIGKILL ? 128 + SIGKILL : 0)
        << served.server().output();
    EXPECT_TRUE(eventually([&] { return processes(unique_sleep(6)).empty(); }, kCeiling))
        << sleep_text(6) << " outlived the Server";
    for (pid_t pid : processes(unique_sleep(6))) ::kill(pid, SIGKILL);
  }
}

TEST(ServerEnd, AClosedTerminalEndsTheServerInOrder) {
  TempDir dir;
  stdfs::create_directories(dir / "project");
  auto state = dir / "state";
  ServedProject served(dir / "project", state);
  auto phone = served.pair("en");
  ASSERT_TRUE(phone);
  ASSERT_TRUE(fs::exists(state / "control.json"));

  served.server().signal(SIGHUP);
  auto shutdown = await_message<messages::Shutdown>(*phone);
  ASSERT_TRUE(shutdown) << served.server().output();
  EXPECT_EQ(shutdown->reason, "Server byl ukončen uživatelem");
  phone.reset();
  EXPECT_EQ(served.server().wait_exit(kCeiling), 0) << served.server().output();
  EXPECT_EQ(served.server().count("ending by force"), 0u) << served.server().output();
  EXPECT_FALSE(fs::exists(state / "control.json"));
}

}  // namespace
}  // namespace vemor::testing::cloned_repository_test
