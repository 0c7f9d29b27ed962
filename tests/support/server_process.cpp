#include "tests/support/server_process.h"

#include "tests/support/claude_stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

namespace vemor::testing {

namespace {

// The signals a test sends a Server to end it, and whether each was ignored
// when this test program started (a script's background job ignores SIGINT,
// nohup SIGHUP). The Server keeps a signal ignored by what started it, and
// the tests signal it as a user at a terminal would: a Server gets those
// back in force. What a test ignores itself around a start stays ignored.
constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};
const std::array<bool, 3> kIgnoredAtStart = [] {
  std::array<bool, 3> ignored{};
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction now {};
    ignored[i] = ::sigaction(kEndingSignals[i], nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }
  return ignored;
}();

// Plain lines in the default language unless the test asks otherwise.
std::vector<std::string> environment_with(RunOptions options) {
  options.env.try_emplace("NO_COLOR", "1");
  options.env.try_emplace("VEMOR_LANG", std::nullopt);
  options.env.try_emplace("SPDLOG_LEVEL", std::nullopt);
  return child_environment(with_claude_stand_in(std::move(options)));
}

// Servers not yet waited for. A benchmark that gives up calls exit(), which
// runs no destructor: these are killed then, rather than left running.
std::mutex running_lock;
std::set<pid_t>& running_servers() {
  static auto* servers = new std::set<pid_t>;
  return *servers;
}

void kill_servers_left() {
  std::lock_guard lock(running_lock);
  for (pid_t pid : running_servers()) ::kill(pid, SIGKILL);
}

void note_running(pid_t pid) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(kill_servers_left); });
  std::lock_guard lock(running_lock);
  running_servers().insert(pid);
}

void note_reaped(pid_t pid) {
  std::lock_guard lock(running_lock);
  running_servers().erase(pid);
}

}  // namespace

std::vector<std::string> start_args(const std::filesystem::path& project, const std::filesystem::path& state,
                                    std::vector<std::string> extra) {
  std::vector<std::string> args{"start", "--dir", project.string(), "--state-dir", state.string(),
                                "--port", "0", "--no-upnp", "--no-update-check"};
  if (std::find(extra.begin(), extra.end(), "--agent") == extra.end()) {
    args.insert(args.end(), {"--agent", "/nonexistent/agent-host"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, RunOptions options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  auto env = environment_with(options);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> argv{options.program.value_or(server_binary()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> arg_ptrs;
  for (auto& a : argv) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (kIgnoredAtStart[i]) ::signal(kEndingSignals[i], SIG_DFL);
    }
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  note_running(pid_);
  close(out_pipe[1]);
  close(err_pipe[1]);
  open_pipes_ = 2;
  readers_.emplace_back([this, fd = out_pipe[0]] { collect(fd); });
  readers_.emplace_back([this, fd = err_pipe[0]] { collect(fd); });
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  for (auto& r : readers_) r.join();
}

void ServerProcess::collect(int fd) {
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      --open_pipes_;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool ServerProcess::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return output_.find(text) != std::string::npos || open_pipes_ == 0;
  }) && output_.find(text) != std::string::npos;
}

std::string ServerProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

namespace {

size_t output_occurrences(const std::string& output, std::string_view text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace

size_t ServerProcess::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return output_occurrences(output_, text);
}

size_t ServerProcess::wait_for_count(std::string_view text, size_t times, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return output_occurrences(output_, text) >= times || open_pipes_ == 0; });
  return output_occurrences(output_, text);
}

// The first group of `pattern` in the output, once a line with `marker` is there.
// A start loads the whole store and its settings first: on a machine busy with
// other builds and tests a sanitizer build can take well over a minute for it.
std::string ServerProcess::start_up_value(std::string_view marker, const std::string& pattern) {
  if (!wait_for(marker, std::chrono::minutes(3))) throw std::runtime_error("the Server did not start:\n" + output());
  std::smatch m;
  auto out = output();
  if (!std::regex_search(out, m, std::regex(pattern))) throw std::runtime_error("no line with " + pattern);
  return m[1];
}

std::uint16_t ServerProcess::port() {
  return static_cast<std::uint16_t>(std::stoi(start_up_value("server: listening on ", R"(server: listening on \S*:(\d+))")));
}

std::string ServerProcess::fingerprint() {
  return start_up_value("server: fingerprint ", R"(server: fingerprint ([0-9a-f]{64}))");
}

std::optional<std::string> ServerProcess::pairing_code(std::chrono::milliseconds limit) {
  wait_for("Do not photograph", limit);
  auto out = output();
  auto at = out.find("\nvmpair:1:");
  if (at == std::string::npos) return std::nullopt;
  auto end = out.find('\n', at + 1);
  return out.substr(at + 1, end - at - 1);
}

std::optional<std::string> ServerProcess::qr_drawing(std::chrono::milliseconds limit) {
  wait_for("Do not photograph", limit);
  auto out = output();
  auto heading = out.find("scan this code in the app:\n\n");
  auto code = out.find("\nvmpair:1:");
  if (heading == std::string::npos || code == std::string::npos) return std::nullopt;
  auto start = heading + std::string_view("scan this code in the app:\n\n").size();
  return out.substr(start, code - start);
}

// The Server's own memory: anonymous pages (heap, stacks, buffers). The
// pages of the program file it has read are left out: how many of its
// code and data pages a run touches says nothing about what it holds.
std::size_t ServerProcess::resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

bool ServerProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    note_reaped(pid_);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace vemor::testing
