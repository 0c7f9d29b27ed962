// Figures of the git screens, the command line and the terminals against the
// built Server, each beside its reference from the same run:
// - a repository of 10,000 files with 1,000 changed: GitBranchesRequest,
//   GitCommitRequest and GitDiffRequest round trips (median of 41) beside
//   the same git command lines run directly one after another;
// - terminal echo round trip (median and p99 of 300 keystrokes) beside a bare
//   forkpty running cat;
// - command output in MB/s beside `sh -c` into a plain pipe;
// - the Server's resident memory while a terminal runs `yes` for 30 s and the
//   phone reads slowly, beside the idle Server;
// - `update --check` against a release feed over HTTPS on 127.0.0.1 (median
//   of 50) beside curl alone fetching the same feed with the same arguments;
//   the SHA-256 of a 256 MiB download in MB/s beside sha256sum on the same
//   file, and the peak memory of `update` downloading and verifying it;
// - on its own (`huge-log`): GitLogRequest on three commits with 200 MB
//   messages, the subjects as they arrive and the Server's anonymous resident
//   memory while git prints 600 MB, beside the idle Server and `git log`
//   into a pipe.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   ninja -C build/bench git_term_bench
//   build/bench/git_term_bench [seconds of yes | log | update | huge-log | command]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/update/command.h"
#include "tests/support/git_repo.h"
#include "tests/support/release_feed.h"
#include "tests/support/served_project.h"

extern char** environ;

namespace {

using namespace vemor;
using namespace vemor::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "git_term_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Ran {
  int status = 0;  // as waitpid gives it
  long peak_kb = 0;
};

// Runs a program to its end, its output read and dropped; the way a reference
// git line is run.
Ran run_quietly(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[65536];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  Ran ran;
  struct rusage usage {};
  ::wait4(pid, &ran.status, 0, &usage);
  ran.peak_kb = usage.ru_maxrss;
  return ran;
}

double run_lines(const std::filesystem::path& dir, const std::vector<std::vector<std::string>>& lines) {
  auto start = Clock::now();
  for (const auto& line : lines) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), line.begin(), line.end());
    run_quietly(argv);
  }
  return ms_since(start);
}

template <class Answer>
double round_trip(PairedPhone& phone, const messages::ControlMessage& request) {
  auto start = Clock::now();
  phone.send(request);
  auto answer = phone.next(120s);
  if (!answer || !std::holds_alternative<Answer>(*answer)) die("no answer");
  return ms_since(start);
}

void git_figures() {
  constexpr int kRuns = 41;
  TempDir dir;
  GitRepo repo(dir / "repo");
  for (int i = 0; i < 10'000; ++i) {
    repo.write(fmt::format("src/d{}/f{}.txt", i / 100, i), fmt::format("line one {}\nline two\nline three\n", i));
  }
  repo.commit_all("ten thousand files");
  for (int i = 0; i < 1'000; ++i) {
    repo.write(fmt::format("src/d{}/f{}.txt", i / 10, i * 10), fmt::format("line one {}\nchanged\nline three\n", i));
  }
  auto commit = repo.commit_all("a thousand changed");
  repo.git({"branch", "feature"});
  repo.git({"branch", "other", "HEAD~1"});
  for (int i = 0; i < 1'000; ++i) {
    repo.write(fmt::format("src/d{}/f{}.txt", i / 10, i * 10 + 1), "changed in the working tree\n");
  }
  auto options = git_options();
  ServedProject served(repo.dir(), dir / "state", options);
  auto phone = served.pair();
  if (!phone) die("pairing");

  // The command lines the Server runs for each answer, in its order.
  std::vector<std::vector<std::string>> branches_lines = {
      {"for-each-ref", "--format=%(refname:short)\x1f%(committerdate:unix)\x1f%(HEAD)", "refs/heads"},
      {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"},
      {"rev-parse", "--verify", "--quiet", "main"},
      {"rev-list", "--left-right", "--count", "main...feature"},
      {"rev-list", "--left-right", "--count", "main...other"},
      {"rev-parse", "--is-inside-work-tree"},
      {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"},
      {"symbolic-ref", "--quiet", "HEAD"},
      {"rev-parse", "--show-prefix"},
      {"status", "--porcelain", "-z"},
      {"rev-parse", "--show-prefix"},
      {"status", "--porcelain", "-z"}};
  std::vector<std::vector<std::string>> commit_lines = {
      {"-c", "core.quotePath=false", "show", "--format=", "--name-status", "-M", "--relative", commit, "--"},
      {"-c", "core.quotePath=false", "show", "--format=", "--numstat", "-M", "--relative", commit, "--"}};
  std::vector<std::vector<std::string>> diff_lines = {
      {"show", "--format=", "-M", "--no-color", "--no-ext-diff", "--unified=3", commit, "--", "src/d5/f50.txt"}};

  struct Figure {
    const char* name;
    messages::ControlMessage request;
    const std::vector<std::vector<std::string>>* lines;
    int kind;
  } figures[] = {{"GitBranchesRequest", messages::GitBranchesRequest{}, &branches_lines, 0},
                 {"GitCommitRequest  ", messages::GitCommitRequest{commit, ""}, &commit_lines, 1},
                 {"GitDiffRequest    ", messages::GitDiffRequest{commit, "src/d5/f50.txt", ""}, &diff_lines, 2}};
  // What the transport alone costs a round trip, for scale.
  std::vector<double> pings, refused;
  for (int run = 0; run < kRuns; ++run) {
    pings.push_back(round_trip<messages::Pong>(*phone, messages::Ping{}));
    refused.push_back(round_trip<messages::GitDiff>(*phone, messages::GitDiffRequest{"-", "x", ""}));
  }
  std::printf("git, 10,000 files, 1,000 changed (median of %d, ms):\n", kRuns);
  std::printf("  Ping round trip %.2f; a GitDiffRequest refused before git runs %.2f\n", percentile(pings, 0.5),
              percentile(refused, 0.5));
  for (const auto& f : figures) {
    std::vector<double> server, direct;
    for (int run = 0; run < kRuns; ++run) {
      switch (f.kind) {
        case 0: server.push_back(round_trip<messages::GitBranches>(*phone, f.request)); break;
        case 1: server.push_back(round_trip<messages::GitCommit>(*phone, f.request)); break;
        default: server.push_back(round_trip<messages::GitDiff>(*phone, f.request)); break;
      }
      direct.push_back(run_lines(repo.dir(), *f.lines));
    }
    double s = percentile(server, 0.5);
    double d = percentile(direct, 0.5);
    std::printf("  %s  Server %8.2f   git directly %8.2f   ratio %.2f\n", f.name, s, d, s / d);
  }
}

// GitLogRequest of 500 commits, its fields cut as they stream in, beside the
// same two git command lines run directly: `git -C <repo> log --branches HEAD
// --max-count=500 --date-order --pretty=format:<the Server's format>` and then
// `git -C <repo> rev-parse --abbrev-ref HEAD`, one after the other, each
// started with posix_spawnp, its output read to the end in 64 KiB pieces and
// dropped, its error output into /dev/null. The Server's figure holds in
// addition the round trip over QUIC, its reading of both outputs, the
// parsing and the encoding of the answer.
void log_figures() {
  constexpr int kRuns = 41;
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  RunOptions options = git_options();
  options.cwd = repo.dir();
  auto made = run_program(
      {"sh", "-c", "for i in $(seq 1 600); do git commit -q --allow-empty -m \"commit number $i of the history\"; done"},
      options);
  if (made.status != 0) die("commits: " + made.err);
  ServedProject served(repo.dir(), dir / "state", git_options());
  auto phone = served.pair();
  if (!phone) die("pairing");
  std::vector<std::vector<std::string>> log_lines = {
      {"log", "--branches", "HEAD", "--max-count=500", "--date-order",
       "--pretty=format:%h\x1f%p\x1f%an\x1f%at\x1f%s\x1f%D"},
      {"rev-parse", "--abbrev-ref", "HEAD"}};
  std::vector<double> server, direct;
  for (int run = 0; run < kRuns; ++run) {
    server.push_back(round_trip<messages::GitLog>(*phone, messages::GitLogRequest{500}));
    direct.push_back(run_lines(repo.dir(), log_lines));
  }
  double s = percentile(server, 0.5);
  double d = percentile(direct, 0.5);
  std::printf("  GitLogRequest 500   Server %8.2f   git directly %8.2f   ratio %.2f\n", s, d, s / d);
}

// GitLogRequest on three commits whose messages are 200 MB of one byte each,
// as a repository somebody else wrote can carry them.
void huge_log_figures() {
  constexpr std::size_t kMessage = 200'000'000;
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("small");
  auto message = dir / "message";
  if (!fs::write_file(message, std::string(kMessage, 'x'))) die("writing the message");
  // commit-tree and update-ref: no reflog line or COMMIT_EDITMSG repeats
  // the message, so the repository stays a few megabytes.
  auto tree = repo.out({"rev-parse", "HEAD^{tree}"});
  for (int i = 0; i < 3; ++i) {
    auto parent = repo.out({"rev-parse", "HEAD"});
    auto made = repo.out({"commit-tree", tree, "-p", parent, "-F", message.string()});
    repo.git({"update-ref", "refs/heads/main", made});
  }
  std::filesystem::remove(message);

  ServedProject served(repo.dir(), dir / "state", git_options());
  auto phone = served.pair();
  if (!phone) die("pairing");
  std::this_thread::sleep_for(500ms);
  auto& server = served.server();
  std::size_t idle = server.resident_bytes();
  std::atomic<bool> answered{false};
  std::size_t peak = idle;
  std::thread sampler([&] {
    while (!answered) {
      peak = std::max(peak, server.resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = Clock::now();
  phone->send(messages::GitLogRequest{10});
  auto answer = phone->next(600s);
  double server_ms = ms_since(start);
  answered = true;
  sampler.join();
  auto* log = answer ? std::get_if<messages::GitLog>(&*answer) : nullptr;
  if (!log) die("no GitLog");
  std::string subjects;
  for (const auto& commit : log->commits) subjects += fmt::format(" {}", commit.description.size());
  double direct_ms = run_lines(repo.dir(), {{"log", "--branches", "HEAD", "--max-count=10", "--date-order",
                                             "--pretty=format:%h\x1f%p\x1f%an\x1f%at\x1f%s\x1f%D"}});
  constexpr double kMiB = 1 << 20;
  std::printf("GitLogRequest, 3 commits with 200 MB messages: %zu commits, subject bytes%s\n", log->commits.size(),
              subjects.c_str());
  std::printf("  answer %.0f ms   git log into a pipe %.0f ms   ratio %.2f\n", server_ms, direct_ms,
              server_ms / direct_ms);
  std::printf("  resident memory, anonymous (MiB): idle %.1f   peak while answering %.1f   growth %.1f (bound 64)\n",
              static_cast<double>(idle) / kMiB, static_cast<double>(peak) / kMiB,
              static_cast<double>(peak - idle) / kMiB);
}

// The echo of one byte through a bare forkpty running cat.
std::vector<double> bare_echo(int count) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) die("forkpty");
  if (pid == 0) {
    ::execlp("cat", "cat", nullptr);
    ::_exit(127);
  }
  std::vector<double> times;
  char c = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (::write(master, "x", 1) != 1) die("write");
    if (::read(master, &c, 1) != 1) die("read");
    times.push_back(ms_since(start));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return times;
}

// The Server's resident memory in KiB.
long rss_kib(pid_t pid) {
  auto status = fs::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// The bytes of CommandOutput until CommandDone, read on the phone's own
// runtime the way an app reads its stream: on and on, not one message per
// call from another thread with the stream unread in between, which would
// leave the Server waiting for the phone's credit.
asio::awaitable<Result<std::size_t>> command_output_bytes(TestStream& stream) {
  std::size_t bytes = 0;
  while (true) {
    auto frame = co_await stream.recv();
    if (!frame || !*frame) co_return fail("the Control stream failed or ended");
    auto m = messages::decode_control((*frame)->type, (*frame)->body);
    if (!m) co_return fail(std::move(m.error()));
    if (auto* out = std::get_if<messages::CommandOutput>(&*m)) bytes += out->text.size();
    if (std::holds_alternative<messages::CommandDone>(*m)) co_return bytes;
  }
}

std::size_t read_command_output(rt::Runtime& rt, PairedPhone& phone) {
  auto bytes = rt.block_on(rt::timeout(60s, command_output_bytes(phone.control().stream())));
  if (!bytes || !*bytes) die("command output");
  return **bytes;
}

// Command output: 4,000,000 bytes (within the limit) to the phone, beside the
// same command line run by `sh -c` into a plain pipe, one after the other.
void command_output_figures(rt::Runtime& rt, PairedPhone& phone) {
  constexpr int kRuns = 5;
  const std::string produce = "head -c 4000000 /dev/zero | tr '\\0' a";
  std::vector<double> server_rates, pipe_rates;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    phone.send(messages::CommandRun{static_cast<std::uint32_t>(100 + run), produce});
    std::size_t bytes = read_command_output(rt, phone);
    server_rates.push_back(static_cast<double>(bytes) / 1e3 / ms_since(start));
    start = Clock::now();
    run_quietly({"sh", "-c", produce});
    pipe_rates.push_back(4e6 / 1e3 / ms_since(start));
  }
  double server = percentile(server_rates, 0.5), pipe = percentile(pipe_rates, 0.5);
  std::printf("command output (MB/s, median of %d): Server %.1f   sh -c into a pipe %.1f   ratio %.2fx (target at "
              "least 0.5x)\n",
              kRuns, server, pipe, server / pipe);
}

void terminal_and_command_figures(int yes_seconds) {
  TempDir dir;
  std::filesystem::create_directories(dir / "project");
  RunOptions options;
  options.env["SHELL"] = "/bin/sh";
  options.env["HOME"] = dir.path().string();
  options.env["ENV"] = "";
  ServedProject served(dir / "project", dir / "state", options, {}, 1);
  auto phone = served.pair();
  if (!phone) die("pairing");

  // Echo: one keystroke out, its echo back.
  phone->send(messages::TerminalOpen{1, 80, 24});
  auto wait_output = [&](std::string_view needle) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
      auto m = phone->next(20s);
      if (!m) die("terminal output");
      if (auto* out = std::get_if<messages::TerminalOutput>(&*m)) seen += to_string(out->data);
    }
  };
  phone->send(messages::TerminalInput{1, to_bytes("stty -icanon; cat\n")});
  wait_output("cat\r\n");
  std::this_thread::sleep_for(200ms);
  constexpr int kEchoes = 300;
  std::vector<double> echoes;
  for (int i = 0; i < kEchoes; ++i) {
    auto start = Clock::now();
    phone->send(messages::TerminalInput{1, to_bytes("x")});
    wait_output("x");
    echoes.push_back(ms_since(start));
  }
  auto bare = bare_echo(kEchoes);
  std::printf("terminal echo (ms): Server median %.3f p99 %.3f   bare forkpty median %.3f p99 %.3f\n",
              percentile(echoes, 0.5), percentile(echoes, 0.99), percentile(bare, 0.5), percentile(bare, 0.99));
  phone->send(messages::TerminalClose{1});

  command_output_figures(served.rt(), *phone);

  // Memory: `yes` for a while, the phone reading one message every 20 ms.
  std::this_thread::sleep_for(500ms);
  long idle = rss_kib(served.server().pid());
  phone->send(messages::TerminalOpen{2, 80, 24});
  phone->send(messages::TerminalInput{2, to_bytes("yes\n")});
  long peak = idle;
  std::size_t received = 0;
  auto end = Clock::now() + std::chrono::seconds(yes_seconds);
  while (Clock::now() < end) {
    auto m = phone->next(5s);
    if (auto* out = m ? std::get_if<messages::TerminalOutput>(&*m) : nullptr) received += out->data.size();
    peak = std::max(peak, rss_kib(served.server().pid()));
    std::this_thread::sleep_for(20ms);
  }
  phone->send(messages::TerminalClose{2});
  std::printf("resident memory (MiB): idle %.1f   peak while yes runs %d s and the phone reads slowly %.1f"
              "   (%.1f MiB read by the phone)\n",
              static_cast<double>(idle) / 1024, yes_seconds, static_cast<double>(peak) / 1024,
              static_cast<double>(received) / (1 << 20));
}

// The command output figures alone.
void command_figures() {
  TempDir dir;
  std::filesystem::create_directories(dir / "project");
  RunOptions options;
  options.env["SHELL"] = "/bin/sh";
  options.env["HOME"] = dir.path().string();
  ServedProject served(dir / "project", dir / "state", options, {}, 1);
  auto phone = served.pair();
  if (!phone) die("pairing");
  command_output_figures(served.rt(), *phone);
}

}  // namespace

// Runs a program to its end (it must succeed); its peak resident memory in KiB.
long run_measured(const std::vector<std::string>& argv) {
  auto ran = run_quietly(argv);
  if (!WIFEXITED(ran.status) || WEXITSTATUS(ran.status) != 0) die(argv[0] + " failed");
  return ran.peak_kb;
}

// Runs a program to its end (it must succeed) under GNU time; its peak
// resident memory in KiB. wait4 of a program spawned from this one would
// count this process's pages, which the child holds until its exec.
long peak_of(const std::vector<std::string>& argv) {
  TempDir dir;
  auto report = dir / "peak";
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report.string()};
  timed.insert(timed.end(), argv.begin(), argv.end());
  run_measured(timed);
  auto text = fs::read_file(report).value_or("");
  auto at = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
  return std::atol(text.c_str() + (at == std::string::npos ? 0 : at + 1));
}

void update_figures() {
  constexpr int kRuns = 50;
  ReleaseFeed feed;
  TempDir home;
  ::setenv("CURL_CA_BUNDLE", feed.ca().string().c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VEMOR_LANG", "en", 1);
  feed.put("vydani.json", R"({"verze":"1.5.1","datum":"2026-12-01"})");
  auto address = feed.url("/vydani.json");
  std::vector<std::string> command{server_binary().string(), "update", "--check", "--from", address};
  std::vector<std::string> reference{"curl",   "--silent", "--show-error", "--location",  "--fail", "--max-time",
                                     "15",     "--user-agent", "vemor/1.5.1", "--url", address};
  std::vector<double> ours, curl;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    run_measured(command);
    ours.push_back(ms_since(start));
    start = Clock::now();
    run_measured(reference);
    curl.push_back(ms_since(start));
  }
  double a = percentile(ours, 0.5), b = percentile(curl, 0.5);
  std::printf("update --check (median of %d, ms): Server %.2f   curl alone %.2f   ratio %.2f\n", kRuns, a, b, a / b);

  // 256 MiB of installer: the digest the command computes, read in pieces.
  constexpr std::size_t kSize = 256u << 20;
  std::string installer(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) installer[i] = static_cast<char>((i * 2654435761u) >> 24);
  feed.put("v.deb", installer);
  TempDir scratch;
  auto file = scratch / "v.deb";
  if (!fs::write_file(file, installer)) die("writing the installer");
  installer.clear();
  installer.shrink_to_fit();
  auto start = Clock::now();
  auto digest = update::file_sha256_hex(file);
  double sha_ms = ms_since(start);
  if (!digest) die("hashing");
  start = Clock::now();
  run_quietly({"sha256sum", file.string()});
  double sum_ms = ms_since(start);
  double mb = static_cast<double>(kSize) / 1e6;
  std::printf("SHA-256 of 256 MiB (MB/s): Server %.0f   sha256sum %.0f   ratio %.2f\n", mb / (sha_ms / 1000),
              mb / (sum_ms / 1000), sum_ms / sha_ms);

  nlohmann::json package{{"soubor", "v.deb"}, {"odkaz", feed.url("/v.deb")}, {"otisk", *digest}};
  feed.put("velky.json", nlohmann::json{{"verze", "1.6.0"}, {"balicky", {{"linux", {package}}}}}.dump());
  long peak_kb = peak_of({server_binary().string(), "update", "--from", feed.url("/velky.json")});
  long check_kb = peak_of(command);
  std::printf("update downloading and verifying 256 MiB: peak resident %.1f MiB   (update --check: %.1f MiB)\n",
              static_cast<double>(peak_kb) / 1024.0, static_cast<double>(check_kb) / 1024.0);
}

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "update") {
    update_figures();
    return 0;
  }
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  if (mode == "log") {
    log_figures();
    return 0;
  }
  if (mode == "huge-log") {
    huge_log_figures();
    return 0;
  }
  if (mode == "command") {
    command_figures();
    return 0;
  }
  int yes_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  git_figures();
  log_figures();
  terminal_and_command_figures(yes_seconds);
  update_figures();
}
