#include "tests/support/process.h"
#include "tests/support/claude_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vemor::testing {

std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::string asan_options_with_quarantine(int mb) {
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string options = own ? own : "";
  // A later setting overrides an earlier one.
  return options + (options.empty() ? "" : ":") + "quarantine_size_mb=" + std::to_string(mb);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  auto env = child_environment(options);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    // Fall back to a PATH lookup for tools named bare.
    execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // No command a test runs takes minutes: one that hangs (or leaves a child
  // holding its output open) fails the test with its name instead of holding
  // it until the suite's own limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
      }
      result.err += "\n[" + argv.front() + " was still running after 5 minutes and was killed]\n";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path server_binary() { return VEMOR_SERVER_BINARY; }

int ended_pid() {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(0);
  return ::waitpid(pid, nullptr, 0) == pid ? pid : -1;
}
std::filesystem::path source_dir() { return VEMOR_SOURCE_DIR; }

std::filesystem::path claude_stand_in() { return source_dir() / "tests" / "fixtures" / "claude"; }

RunOptions with_claude_stand_in(RunOptions options) {
  options.env.try_emplace("VEMOR_CLAUDE", claude_stand_in().string());
  return options;
}

RunResult run_server(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{options.program.value_or(server_binary()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, with_claude_stand_in(options));
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vemor-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<long> peak_growth_kib_in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages >> pages;
    long before = pages * (::sysconf(_SC_PAGESIZE) / 1024);
    bool ok = work();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    long growth = usage.ru_maxrss - before;
    bool told = ::write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::_exit(ok && told ? 0 : 1);
  }
  ::close(fds[1]);
  long growth = 0;
  ssize_t got = 0;
  do {
    got = ::read(fds[0], &growth, sizeof growth);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof growth) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return growth;
}

}  // namespace vemor::testing
