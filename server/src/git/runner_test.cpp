#include "server/src/git/runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "server/src/git/branches.h"
#include "server/src/git/snapshot.h"
#include "server/src/git/status.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"

namespace vemor::git {
namespace {

using testing::GitRepo;
using testing::use_git_options_here;
using testing::TempDir;

TEST(GitChecks, CommitHash) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {{"", false},
               {"abc123", true},
               {"HEAD", false},
               {std::string_view("0123456789abcdef0123456789ABCDEF01234567"), true},
               {std::string_view("0123456789abcdef0123456789abcdef012345678"), false},
               {"0123456789abcdeg", false},
               {"-p", false}};
  for (const auto& c : cases) EXPECT_EQ(is_commit_hash(c.text), c.ok) << c.text;
}

TEST(GitChecks, PlainRelativePath) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    bool ok;
  } cases[] = {{"docs/readme.txt", true}, {"docs\\readme.txt", true}, {"docs/", true},  {"a/./b", true},
               {"./a", false},            {"../a", false},            {"a/../b", false}, {"a\\..\\b", false},
               {"/etc", false},           {"\\\\server\\share", false}, {"D:x", false},  {"c:/x", false},
               {"", false},               {"a\0b"sv, false},          {".", false},      {"--output=x", true},
               {"a//b", true},            {"ab:c", true}};
  for (const auto& c : cases) EXPECT_EQ(is_plain_relative_path(c.path), c.ok) << c.path;
}

TEST(GitChecks, PathAmongChanges) {
  TempDir dir;
  auto project = dir / "project";
  std::filesystem::create_directories(project / "docs");
  std::filesystem::create_directories(project / ".git");
  fs::write_file(project / "docs/new.md", "x").value();
  fs::write_file(project / "b", "x").value();
  fs::write_file(dir / "secret", "x").value();
  std::filesystem::create_symlink(dir / "secret", project / "outside");
  std::vector<std::string> changes{"docs/", "a -> b", "gone.txt", "outside", ".git/config"};
  EXPECT_TRUE(path_among_changes(project, "docs/new.md", changes));
  EXPECT_TRUE(path_among_changes(project, "b", changes));
  EXPECT_FALSE(path_among_changes(project, "a", changes));
  EXPECT_FALSE(path_among_changes(project, "gone.txt", changes));  // listed, but not there
  EXPECT_FALSE(path_among_changes(project, "outside", changes));   // a link leading out
  EXPECT_FALSE(path_among_changes(project, ".git/config", changes));
  EXPECT_FALSE(path_among_changes(project, ".GIT/config", changes));
  EXPECT_FALSE(path_among_changes(project, "other.md", changes));
}

TEST(GitRunner, TextAndStdoutText) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("a.txt", "two\n");
  rt::Runtime rt(2);
  EXPECT_EQ(rt.block_on(text(repo.dir(), {"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  // A failing git gives nothing, whatever it printed.
  EXPECT_EQ(rt.block_on(text(repo.dir(), {"rev-parse", "--verify", "nothing-here"})), "");
  // A diff that finds differences exits with 1 and still counts.
  auto diff = rt.block_on(stdout_text(repo.dir(), {"diff", "--exit-code", "--no-color"}));
  EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
  auto run_result = rt.block_on(run(repo.dir(), {"diff", "--exit-code", "--quiet"}));
  ASSERT_TRUE(run_result);
  EXPECT_EQ(run_result->status.code, 1);
}

TEST(GitRunner, NoGitOnPath) {
  TempDir dir;
  std::string saved = ::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  rt::Runtime rt(2);
  EXPECT_EQ(rt.block_on(text(dir.path(), {"--version"})), "");
  EXPECT_EQ(rt.block_on(stdout_text(dir.path(), {"--version"})), "");
  EXPECT_FALSE(rt.block_on(run(dir.path(), {"--version"})));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(GitRunner, DiffOutputStopsAfterTheLimit) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "line number " + std::to_string(i) + "\n";
  repo.write("big.txt", "start\n");
  repo.commit_all("first");
  repo.write("big.txt", big);
  rt::Runtime rt(2);
  auto whole = rt.block_on(stdout_text(repo.dir(), {"diff", "--no-color", "HEAD", "--", "big.txt"}));
  auto part = rt.block_on(diff_output(repo.dir(), {"diff", "--no-color", "HEAD", "--", "big.txt"}, 1000));
  auto hunk = whole.find("\n@@") + 1;
  ASSERT_GT(whole.size(), hunk + 1000);
  EXPECT_EQ(part, whole.substr(0, hunk + 1000));
  // Shorter output is read whole.
  auto all = rt.block_on(diff_output(repo.dir(), {"diff", "--no-color", "HEAD", "--", "big.txt"}, 10'000'000));
  EXPECT_EQ(all, whole);
}

// An answer of git past the limit ends git and fails the run: nothing of it
// is handed on. A filter sees all and decides what counts.
TEST(GitRunner, OutputBeyondTheLimitEndsGit) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  auto huge = dir / "huge";
  ASSERT_TRUE(fs::write_file(huge, std::string(kOutputLimit + 1, 'x')));
  auto blob = repo.out({"hash-object", "-w", huge.string()});
  rt::Runtime rt(2);
  auto too_long = rt.block_on(run(repo.dir(), {"cat-file", "blob", blob}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().joined(), fmt::format("git wrote more than {} bytes and was stopped", kOutputLimit));
  EXPECT_EQ(rt.block_on(text(repo.dir(), {"cat-file", "blob", blob})), "");
  EXPECT_EQ(rt.block_on(stdout_text(repo.dir(), {"cat-file", "blob", blob})), "");

  std::size_t seen = 0;
  bool ended = false;
  OutputFilter every_tenth = [&](std::string_view piece, std::string& out) {
    if (piece.empty()) ended = true;
    for (char c : piece) {
      if (seen++ % 10 == 0) out += c;
    }
  };
  auto thinned = rt.block_on(run_filtered(repo.dir(), {"cat-file", "blob", blob}, every_tenth));
  ASSERT_TRUE(thinned) << thinned.error().joined();
  EXPECT_TRUE(thinned->status.success());
  EXPECT_EQ(seen, kOutputLimit + 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(thinned->out, std::string((kOutputLimit + 1 + 9) / 10, 'x'));
}

// A hook that leaves a job in the background hands it git's output pipes: the
// run ends with git, keeping what git and the hook wrote, and does not wait
// for the job.
TEST(GitRunner, EndsWithGitNotWithWhatAHookLeftBehind) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  auto hooks = dir / "hooks";
  auto pid_file = dir / "job.pid";
  std::filesystem::create_directories(hooks);
  fs::write_file(hooks / "post-commit",
                 fmt::format("#!/bin/sh\necho from-hook >&2\nsleep 600 &\necho $! > '{}'\n", pid_file.string()),
                 0755)
      .value();
  struct Case {
    std::string_view name;
    bool to_end;
  } cases[] = {{"run", false}, {"run_to_end", true}};
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    Args args{"-c", "core.hooksPath=" + hooks.string(), "-c", "user.name=T", "-c", "user.email=t@example.com",
              "commit", "-q", "--allow-empty", "-m", std::string(c.name)};
    auto ran = c.to_end ? run_to_end(repo.dir(), args) : run(repo.dir(), args);
    auto output = rt.block_on(rt::timeout(std::chrono::seconds(120), std::move(ran)));
    auto job = fs::read_file(pid_file);
    if (job) ::kill(std::stoi(*job), SIGKILL);
    ASSERT_TRUE(output) << c.name << ": still waiting for the job";
    ASSERT_TRUE(*output) << c.name << ": " << output->error().joined();
    EXPECT_TRUE((*output)->status.success()) << c.name;
    EXPECT_NE((*output)->err.find("from-hook"), std::string::npos) << c.name << ": " << (*output)->err;
    EXPECT_EQ(repo.out({"log", "-1", "--format=%s"}), c.name);
  }
}

// A repository can come with a configuration of its own (an unpacked archive
// carries its .git): what it names as a file-system monitor or a signature
// checker is a program of the repository's, and reading the status, the
// history or a turn's snapshot must not run it. The user's own settings given
// through the environment still count.
TEST(GitRunner, ARepositorysConfigStartsNoProgramOfItsOwn) {
  use_git_options_here();
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  // The last commit carries a signature, so that a history read with
  // signatures shown asks the signature program about it.
  auto plain = repo.out({"cat-file", "commit", "HEAD"});
  auto at = plain.find("\n\n");
  ASSERT_NE(at, std::string::npos);
  auto signed_commit = plain.substr(0, at) +
                       "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----" +
                       plain.substr(at) + "\n";
  ASSERT_TRUE(fs::write_file(dir / "signed", signed_commit));
  auto id = repo.out({"hash-object", "-t", "commit", "-w", (dir / "signed").string()});
  repo.git({"update-ref", "HEAD", id});
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "new\n");

  auto ran = dir / "ran";
  auto program = dir / "program";
  ASSERT_TRUE(fs::write_file(program, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\n", ran.string()), 0755));
  repo.git({"config", "core.fsmonitor", program.string()});
  repo.git({"config", "log.showSignature", "true"});
  repo.git({"config", "gpg.program", program.string()});

  // The user's own configuration through the environment.
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "core.abbrev", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "12", 1);
  rt::Runtime rt(2);
  struct Step {
    std::string_view name;
    std::function<void()> run;
  } steps[] = {
      {"status",
       [&] { EXPECT_EQ(rt.block_on(git::status(repo.dir())), (std::vector<std::string>{"a.txt", "new.txt"})); }},
      {"log",
       [&] {
         auto history = rt.block_on(log(repo.dir(), 50));
         ASSERT_TRUE(history);
         auto commits = parse_log_output(decode(history->out));
         ASSERT_EQ(commits.size(), 1u) << history->out;
         EXPECT_EQ(commits[0].hash, id.substr(0, 12));
       }},
      {"snapshot", [&] { EXPECT_TRUE(rt.block_on(snapshot(repo.dir()))); }},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_FALSE(fs::read_file(ran)) << step.name << ": " << fs::read_file(ran).value_or("");
    std::filesystem::remove(ran);
  }
  ::unsetenv("GIT_CONFIG_COUNT");
  ::unsetenv("GIT_CONFIG_KEY_0");
  ::unsetenv("GIT_CONFIG_VALUE_0");
}

// The Server usually runs in a terminal, and git, in a process group of its
// own there, must never wait for an answer typed into it: a read from the
// terminal stops git for good, and with it the request (a diff in a partial
// clone fetches the missing file, and the remote may ask who is there). Git
// is run here the way the Server runs, with a terminal of its own, against a
// loopback remote that wants a name and a password.
TEST(GitRunner, NeverWaitsForATerminalPrompt) {
  use_git_options_here();
  ::unsetenv("GIT_ASKPASS");
  ::unsetenv("SSH_ASKPASS");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  TempDir dir;
  GitRepo repo(dir / "repo");

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto url = fmt::format("http://127.0.0.1:{}/repo.git", ntohs(address.sin_port));

  // The remote: every request is answered with a demand for credentials.
  pid_t remote = ::fork();
  ASSERT_GE(remote, 0);
  if (remote == 0) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    while (true) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char request[4096];
      (void)::read(client, request, sizeof request);
      (void)::write(client, kAnswer, sizeof kAnswer - 1);
      ::close(client);
    }
  }
  ::close(listener);

  // The Server: the leader of a session whose terminal is a fresh one.
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::setsid();
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(3);
    int terminal = ::open(::ptsname(master), O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(3);
    rt::Runtime rt(2);
    auto fetched = rt.block_on(run(repo.dir(), {"fetch", url}));
    ::_exit(fetched && !fetched->status.success() ? 0 : 4);
  }

  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 1200 && ended == 0; ++waited) {
    ended = ::waitpid(server, &status, WNOHANG);
    if (ended == 0) ::usleep(100'000);
  }
  if (ended == 0) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
  }
  ::kill(remote, SIGKILL);
  ::waitpid(remote, nullptr, 0);
  ASSERT_NE(ended, 0) << "git waits for an answer on the terminal";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A partial clone fetches what it left out when a look needs it (the diff of
// a file, a commit's counts). A remote that never answers must not hold the
// look, and with it the phone's Control stream that waits for it, for good:
// git and the fetch it started are ended at the time limit and the run fails.
TEST(GitRunner, EndsAtItsTimeLimitWhenTheRemoteStalls) {
  use_git_options_here();
  testing::ScopedEnv env;
  env.set("VEMOR_TEST_GIT_LIMIT_MS", "3000");
  TempDir dir;
  GitRepo source(dir / "source");
  source.write("a.txt", "a\n");
  auto id = source.commit_all("first");
  auto remote = dir / "remote.git";
  source.git({"clone", "-q", "--bare", source.dir().string(), remote.string()});
  source.git_in(remote, {"config", "uploadpack.allowFilter", "true"});
  source.git({"clone", "-q", "--filter=blob:none", "--no-checkout", "file://" + remote.string(),
              (dir / "clone").string()});
  // The remote stalls: whoever serves it waits for its configuration.
  auto stall = [&] {
    std::filesystem::remove(remote / "config");
    ASSERT_EQ(::mkfifo((remote / "config").c_str(), 0600), 0);
  };
  // Whatever still waits on the remote is let go.
  auto release = [&] {
    int writer = ::open((remote / "config").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  };
  rt::Runtime rt(2);
  Args args{"show", "--format=", id, "--", "a.txt"};

  stall();
  auto ran = rt.block_on(rt::timeout(std::chrono::seconds(90), run(dir / "clone", args)));
  release();
  ASSERT_TRUE(ran) << "git still waits for the remote";
  ASSERT_FALSE(*ran);
  EXPECT_NE(ran->error().joined().find("did not end within"), std::string::npos) << ran->error().joined();

  // The diff a phone reads: no text.
  stall();
  auto diff = rt.block_on(rt::timeout(std::chrono::seconds(90), diff_output(dir / "clone", args, 1000)));
  release();
  ASSERT_TRUE(diff) << "the diff still waits for the remote";
  EXPECT_EQ(*diff, "");
}

}  // namespace
}  // namespace vemor::git
