#include "server/src/login/wizard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

#include <asio/this_coro.hpp>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/login/install.h"

namespace vemor::login {

namespace {

log::Logger& wizard_logger() {
  static auto& l = log::get("server::zprovozneni");
  return l;
}

// A line longer than this is not an answer; the rest of it is dropped.
constexpr std::size_t kLineLimit = 64 * 1024;

// Byte by byte, so that nothing after the line is taken from a program that
// reads the console next (the CLI's sign-in). A line that is not UTF-8 is
// no text and counts as a failed read (the question's default, no key):
// agent.json could never keep such a key, so none is taken for kept.
std::optional<std::string> read_line_blocking() {
  std::string line;
  bool any = false;
  while (true) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && !any) return std::nullopt;
    if (n <= 0 || c == '\n') {
      if (!text::is_utf8(line)) return std::nullopt;
      return line;
    }
    any = true;
    if (line.size() < kLineLimit) line.push_back(c);
  }
}

// The terminal as it was before a secret was typed, for the signal handler
// that puts it back: a Ctrl-C at the prompt must not leave the user's
// terminal without echo. The key is read on a blocking-pool thread while the
// signal is taken on whichever thread the kernel picks: the flag is an
// atomic (lock-free, so a handler may read it) that publishes the saved
// settings, which a volatile flag did not order across threads.
termios terminal_before_secret{};
std::atomic<bool> secret_echo_off{false};

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_terminal_and_end(int sig) {
  if (secret_echo_off.load(std::memory_order_acquire)) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_secret);
  // SA_RESETHAND has put the default action back: the signal ends the
  // process as it would have without us.
  ::raise(sig);
}

// The prompt, then one line typed without echo, as password prompts read
// one: a pasted key stays off the screen and out of the terminal's
// scroll-back. The echo goes off before the prompt shows, so that nothing
// typed at once is echoed; the line end still echoes, so the console reads
// as before. Input that is not a terminal is read as it is.
std::optional<std::string> read_secret_line_blocking(const std::string& prompt) {
  termios before{};
  if (::tcgetattr(STDIN_FILENO, &before) != 0) {
    print(prompt);
    return read_line_blocking();
  }
  terminal_before_secret = before;
  struct sigaction ending{};
  ending.sa_handler = restore_terminal_and_end;
  ending.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&ending.sa_mask);
  std::array<struct sigaction, kEndingSignals.size()> previous{};
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &previous[i]);
    // A signal the user had ignored (nohup) stays ignored.
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &ending, nullptr);
  }
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;
  secret_echo_off.store(true, std::memory_order_release);
  bool changed = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  print(prompt);
  auto line = read_line_blocking();
  if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
  secret_echo_off.store(false, std::memory_order_release);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  return line;
}

std::string tr(const catalogue::MessageTable* table, std::string_view key) {
  return catalogue::translate_plain(table, key);
}

void print_fine(const catalogue::MessageTable* table) {
  print_line(tr(table, "Fine. The Agent stays unavailable and `vemor-server start` will ask again."));
}

// The CLI's own sign-in on the console; its exit status, or why it could
// not start.
asio::awaitable<Result<process::ExitStatus>> run_auth_login(std::string program) {
  auto executor = co_await asio::this_coro::executor;
  process::Command command;
  command.program = std::move(program);
  command.args = {"auth", "login"};
  command.environment = process::inherited_environment();
  command.in = process::Stdio::inherit;
  command.out = process::Stdio::inherit;
  command.err = process::Stdio::inherit;
  // In the Server's group: a group of its own could not read the terminal.
  command.own_group = false;
  auto child = process::Child::spawn(executor, command);
  if (!child) co_return fail(std::move(child.error()));
  auto status = co_await child->wait();
  co_return status;
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  print(line);
}

asio::awaitable<std::optional<std::string>> read_line() {
  auto line = co_await rt::blocking(read_line_blocking);
  co_return line;
}

asio::awaitable<std::string> read_answer(std::string prompt) {
  print(prompt + " ");
  auto line = co_await read_line();
  if (!line) co_return std::string();
  co_return std::string(text::trim(*line));
}

asio::awaitable<bool> ask_yes(const catalogue::MessageTable* table, std::string question_key) {
  auto question = catalogue::translate(table, question_key, {tr(table, "[Y/n]")});
  print(question + " ");
  auto line = co_await read_line();
  if (!line) co_return true;
  co_return catalogue::read_yes_no_answer(table, *line, true);
}

asio::awaitable<std::optional<AgentSetup>> run_setup(std::filesystem::path state_dir, bool saved, bool missing,
                                                     std::string claude, const catalogue::MessageTable* table) {
  if (!stdin_is_terminal()) co_return std::nullopt;
  print_line("");
  if (saved) print_line(tr(table, "The saved sign-in does not work any more."));

  std::optional<std::string> installed;
  if (missing) {
    print_line(tr(table, "Claude Code is not on this computer — the Agent has nothing to work with."));
    auto node = co_await check_node();
    if (node && *node >= kNodeNeeded) {
      bool install = co_await ask_yes(table, "Install Claude Code now? {0}");
      if (!install) {
        print_fine(table);
        co_return std::nullopt;
      }
      print_line(tr(table, "Installing Claude Code…"));
      auto path = co_await install_claude_code(std::nullopt);
      if (!path) {
        print_line(catalogue::translate(table, "The installation did not go through ({0}).", {path.error().joined()}));
        print_line(tr(table,
                      "Install it by hand from https://docs.anthropic.com/en/docs/claude-code/setup and start the "
                      "Server again."));
        co_return std::nullopt;
      }
      print_line(catalogue::translate(table, "Installed: {0}", {*path}));
      installed = std::move(*path);
    } else {
      if (node) {
        print_line(catalogue::translate(table, "Installing it needs node {0} or newer, and this computer has node {1}.",
                                        {std::to_string(kNodeNeeded), std::to_string(*node)}));
      } else {
        print_line(catalogue::translate(table, "Installing it needs node {0} or newer, and this computer has none.",
                                        {std::to_string(kNodeNeeded)}));
      }
      bool download = co_await ask_yes(table, "Download node into your home directory? {0}");
      if (!download) {
        print_fine(table);
        co_return std::nullopt;
      }
      print_line(tr(table, "Downloading node…"));
      print_line(catalogue::translate(table, "Downloading node did not go through ({0}).",
                                      {"node is not downloaded for linux"}));
      print_line(tr(table, "Install node 18 or newer by hand and start the Server again."));
      co_return std::nullopt;
    }
  }

  print_line("");
  print_line(tr(table, "How is the Agent to sign in?"));
  print_line("  1) " + tr(table, "Claude subscription — the sign-in opens in a browser"));
  print_line("  2) " + tr(table, "API key from https://console.anthropic.com/settings/keys"));
  auto choice = co_await read_answer(tr(table, "Choose [1/2], or leave it empty to decide later:"));
  AgentSetup setup;
  setup.claude = installed;
  if (choice == "1") {
    print_line(tr(table, "Claude Code takes over now — finish the sign-in and come back."));
    // Claude Code found outside PATH (`VEMOR_CLAUDE`, ~/.local/bin, where
    // npm's per-user install puts it) signs in where it was found: the bare
    // name would not start there.
    auto status = co_await run_auth_login(installed.value_or(claude));
    if (!status) {
      print_line(catalogue::translate(table, "The sign-in did not go through ({0}).", {status.error().joined()}));
      co_return std::nullopt;
    }
    if (!status->success()) {
      print_line(catalogue::translate(table, "The sign-in did not go through ({0}).",
                                      {std::to_string(status->shell_code())}));
      co_return std::nullopt;
    }
    setup.auth = Predplatne{};
  } else if (choice == "2") {
    auto read_key = [prompt = tr(table, "Paste the API key:") + " "] { return read_secret_line_blocking(prompt); };
    auto typed = co_await rt::blocking(std::move(read_key));
    auto key = typed ? std::string(text::trim(*typed)) : std::string();
    if (key.empty()) {
      print_line(tr(table, "Nothing entered. The Agent stays unavailable."));
      co_return std::nullopt;
    }
    print_line(catalogue::translate(table, "The key is kept in {0} and is readable only by you.",
                                    {secret_agent_json_path(state_dir).string()}));
    setup.auth = Klic{std::move(key)};
  } else {
    print_fine(table);
    co_return std::nullopt;
  }

  // The wizard chose a new sign-in, not a new Claude Code or node: where the
  // stored setup found them is kept, as a sign-in from the phone keeps it,
  // unless the wizard installed Claude Code itself. Dropped, a Claude Code
  // that only the stored path names is missing at the next start.
  if (auto stored = load_agent_setup(state_dir)) {
    if (!setup.claude) setup.claude = std::move(stored->claude);
    setup.node = std::move(stored->node);
  }
  auto saved_setup = save_agent_setup(state_dir, setup);
  if (!saved_setup) wizard_logger().warn("agent: the choice could not be saved — {}", saved_setup.error().joined());
  print_line("");
  co_return setup;
}

}  // namespace vemor::login
