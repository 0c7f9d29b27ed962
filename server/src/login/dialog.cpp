#include "server/src/login/dialog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/text.h"
#include "server/src/login/places.h"
#include "server/src/login/scan.h"

namespace vemor::login {

namespace {

log::Logger& dialog_logger() {
  static auto& l = log::get("server::agent_login");
  return l;
}

constexpr std::string_view kCursorQuery = "\x1b[6n";
constexpr std::string_view kCursorAnswer = "\x1b[1;1R";
constexpr auto kWatchInterval = std::chrono::milliseconds(500);
// A dialog that takes none of its input for this long has stopped reading:
// the write fails rather than hold the writer, and with it the sign-in.
constexpr auto kInputStall = std::chrono::seconds(10);

enum class Vendor { claude, antigravity };

}  // namespace

struct DialogState {
  explicit DialogState(pty::Pty terminal) : pty(std::move(terminal)) {}
  // Writer, child and terminal in one handle; the locks keep their uses apart.
  pty::Pty pty;
  std::mutex writer_lock;
  std::mutex child_lock;
  std::mutex transcript_lock;
  std::string transcript;
  std::vector<std::string> codes;
  std::atomic<bool> link_sent{false};
  std::atomic<bool> finished{false};
};

namespace {

void report(const KindSender& kinds, LoginKind kind) { (void)kinds.try_send(std::move(kind)); }

std::string transcript_copy(DialogState& state, std::vector<std::string>* codes = nullptr) {
  std::lock_guard lock(state.transcript_lock);
  if (codes) *codes = state.codes;
  return state.transcript;
}

void kill_dialog(DialogState& state) {
  std::lock_guard lock(state.child_lock);
  state.pty.kill_session();
}

// Answers each cursor-position query once; `scanned` is where the search
// goes on next time (a query may be split between two reads).
void answer_queries(DialogState& state, std::string_view output, std::size_t& scanned) {
  std::size_t from = scanned >= kCursorQuery.size() ? scanned - (kCursorQuery.size() - 1) : 0;
  for (auto at = output.find(kCursorQuery, from); at != std::string_view::npos;
       at = output.find(kCursorQuery, at + kCursorQuery.size())) {
    std::lock_guard lock(state.writer_lock);
    (void)state.pty.write(as_bytes(kCursorAnswer), kInputStall);
  }
  scanned = output.size();
}

// The Antigravity CLI's refusal of a code, looked for in the output from
// `from` on (moved on so that each byte is searched about once).
bool rejection_since(std::string_view output, std::size_t& from) {
  constexpr std::string_view kRefusals[] = {"Failed to authenticate", "Authorization code is required"};
  std::size_t longest = 0;
  for (auto refusal : kRefusals) {
    if (output.find(refusal, from) != std::string_view::npos) return true;
    longest = std::max(longest, refusal.size());
  }
  if (output.size() >= longest) from = std::max(from, output.size() - (longest - 1));
  return false;
}

// Each read is looked at for what only its bytes can add: the work of a read
// does not grow with the output before it, so a dialog that prints without
// end costs the Server neither time nor memory in proportion to it.
void dialog_reader(std::shared_ptr<DialogState> state, KindSender kinds, Vendor vendor) {
  std::string output;
  std::size_t scanned = 0;
  std::size_t rejection_from = 0;
  OutputScan scan;
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    auto n = state->pty.read(buffer);
    if (!n || *n == 0) {
      if (vendor == Vendor::claude && !state->finished.exchange(true)) {
        std::vector<std::string> codes;
        (void)transcript_copy(*state, &codes);
        auto outcome = find_oauth_token(output, codes);
        if (outcome.token) {
          report(kinds, TokenFound{std::move(*outcome.token)});
        } else {
          report(kinds, Failed{std::move(outcome.failure)});
        }
      }
      return;
    }
    // Past the limit the output is drained and nothing more is searched.
    if (output.size() >= kTranscriptLimit) continue;
    auto chunk = text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    auto added = text::first_bytes(chunk, kTranscriptLimit - output.size());
    output += added;
    {
      std::lock_guard lock(state->transcript_lock);
      state->transcript += added;
    }
    answer_queries(*state, output, scanned);
    if (!state->link_sent.load()) {
      if (auto url = scan.login_url(output)) {
        state->link_sent.store(true);
        report(kinds, Link{std::move(*url)});
      }
    }
    if (vendor == Vendor::claude) {
      if (auto error = scan.oauth_error(output)) {
        std::vector<std::string> codes;
        (void)transcript_copy(*state, &codes);
        dialog_logger().warn("agent: přihlášení: {}", log_login_output(output, codes));
        // A dialog that draws its own input line may redraw it in place as
        // the error: the code typed there then stands in the error line.
        if (!state->finished.exchange(true)) report(kinds, Failed{mask_codes(std::move(*error), codes)});
        return;
      }
    } else if (rejection_since(output, rejection_from)) {
      if (!state->finished.exchange(true)) report(kinds, Failed{"Google kód nepřijal — začni přihlášení znovu."});
      return;
    }
  }
}

std::optional<int> exit_now(DialogState& state, bool& ask_failed) {
  std::lock_guard lock(state.child_lock);
  auto exited = state.pty.try_exit();
  if (!exited) {
    ask_failed = true;
    return std::nullopt;
  }
  return *exited;
}

void claude_watcher(std::shared_ptr<DialogState> state, KindSender kinds) {
  auto start = std::chrono::steady_clock::now();
  auto link_limit = test_limit("VEMOR_TEST_LOGIN_LINK_MS", std::chrono::seconds(90));
  while (true) {
    if (state->pty.wait_stopped(kWatchInterval) || state->finished.load()) return;
    bool ask_failed = false;
    auto code = exit_now(*state, ask_failed);
    bool ended = code.has_value() || ask_failed;
    if (!ended) {
      if (state->link_sent.load() || std::chrono::steady_clock::now() - start <= link_limit) continue;
      std::vector<std::string> codes;
      auto transcript = transcript_copy(*state, &codes);
      if (!state->finished.exchange(true)) {
        dialog_logger().warn("agent: přihlášení: odkaz nepřišel do {}s: {}",
                             std::chrono::duration_cast<std::chrono::seconds>(link_limit).count(),
                             log_login_output(transcript, codes));
        report(kinds, Failed{"Claude Code neukázal odkaz na přihlášení. Naposledy napsal: " +
                             last_output_line(transcript, codes)});
      }
      kill_dialog(*state);
      return;
    }
    // The reader may still be taking the last output.
    (void)state->pty.wait_stopped(std::chrono::seconds(1));
    std::vector<std::string> codes;
    auto transcript = transcript_copy(*state, &codes);
    if (!state->finished.exchange(true)) {
      auto outcome = find_oauth_token(transcript, codes);
      if (outcome.token) {
        report(kinds, TokenFound{std::move(*outcome.token)});
      } else {
        report(kinds, Failed{std::move(outcome.failure)});
      }
    }
    return;
  }
}

void antigravity_watcher(std::shared_ptr<DialogState> state, KindSender kinds) {
  auto start = std::chrono::steady_clock::now();
  auto link_limit = test_limit("VEMOR_TEST_LOGIN_LINK_MS", std::chrono::seconds(90));
  auto whole_limit = test_limit("VEMOR_TEST_AGY_LOGIN_MS", std::chrono::seconds(300));
  while (true) {
    bool stopped = state->pty.wait_stopped(kWatchInterval);
    if (state->finished.load()) {
      kill_dialog(*state);
      return;
    }
    bool ask_failed = false;
    auto code = stopped ? std::optional<int>(-1) : exit_now(*state, ask_failed);
    if (code == 0) {
      if (!state->finished.exchange(true)) report(kinds, SignInComplete{});
      return;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    bool give_up = (!state->link_sent.load() && elapsed > link_limit) || code.has_value() || ask_failed ||
                   elapsed > whole_limit;
    if (!give_up) continue;
    std::vector<std::string> codes;
    auto transcript = transcript_copy(*state, &codes);
    if (!state->finished.exchange(true)) {
      dialog_logger().warn("agent: přihlášení Antigravity: {}", log_login_output(transcript, codes));
      report(kinds, Failed{"Antigravity CLI přihlášení nedokončilo. Naposledy napsalo: " +
                           last_output_line(transcript, codes)});
    }
    kill_dialog(*state);
    return;
  }
}

std::filesystem::path absolute_or_same(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec || dir.empty() ? dir : absolute;
}

// The program path a pty start needs: a bare name is looked up on the PATH
// the child gets.
std::string program_path(const std::string& program, const std::vector<std::string>& environment) {
  auto path = process::variable(environment, "PATH").value_or("");
  auto found = process::find_program(program, path);
  return found ? found->string() : program;
}

Result<LoginDialog> start_dialog(DialogCommand command, Vendor vendor, std::string_view start_context,
                                 KindSender kinds) {
  auto terminal = pty::Pty::open({static_cast<std::uint16_t>(kDialogColumns), static_cast<std::uint16_t>(kDialogRows)});
  if (!terminal) return fail(std::move(terminal.error()).context("pseudoterminál"));
  pty::Command start;
  start.program = program_path(command.program, command.environment);
  start.arg0 = command.program;
  start.args = std::move(command.args);
  start.cwd = std::move(command.working_dir);
  start.environment = std::move(command.environment);
  auto started = terminal->start(start);
  if (!started) return fail(std::move(started.error()).context(std::string(start_context)));
  auto state = std::make_shared<DialogState>(*terminal);
  std::thread(dialog_reader, state, kinds, vendor).detach();
  if (vendor == Vendor::claude) {
    std::thread(claude_watcher, state, kinds).detach();
  } else {
    std::thread(antigravity_watcher, state, kinds).detach();
  }
  return LoginDialog(std::move(state));
}

}  // namespace

std::chrono::milliseconds test_limit(const char* variable, std::chrono::milliseconds product) {
  const char* value = std::getenv(variable);
  if (!value) return product;
  std::string_view text(value);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size()) return product;
  return std::chrono::milliseconds(ms);
}

LoginDialog::LoginDialog(std::shared_ptr<DialogState> state) : state_(std::move(state)) {}

LoginDialog& LoginDialog::operator=(LoginDialog&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

LoginDialog::~LoginDialog() { end(); }

void LoginDialog::end() {
  if (!state_) return;
  kill_dialog(*state_);
  state_->pty.stop();
  state_.reset();
}

Result<void> LoginDialog::write(std::string_view bytes) const {
  std::lock_guard lock(state_->writer_lock);
  return state_->pty.write(as_bytes(bytes), kInputStall);
}

void LoginDialog::remember_code(std::string code) const {
  std::lock_guard lock(state_->transcript_lock);
  state_->codes.push_back(std::move(code));
}

std::string LoginDialog::output_excerpt() const {
  std::vector<std::string> codes;
  auto transcript = transcript_copy(*state_, &codes);
  return log_login_output(transcript, codes);
}

pid_t LoginDialog::pid() const { return state_->pty.pid(); }

std::vector<std::string> agent_program_environment(const std::optional<std::filesystem::path>& node_dir) {
  auto environment = process::inherited_environment();
  if (auto path = path_with_dir(node_dir)) process::set_variable(environment, "PATH", *path);
  return environment;
}

Result<LoginDialog> claude_setup_token_pty(const std::string& program, const std::vector<std::string>& leading_args,
                                           const std::filesystem::path& project_dir,
                                           const std::optional<std::filesystem::path>& node_dir, KindSender kinds) {
  DialogCommand command;
  command.program = program;
  command.args = leading_args;
  command.args.push_back("setup-token");
  command.working_dir = absolute_or_same(project_dir);
  command.environment = agent_program_environment(node_dir);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && text::to_lower(self.stem().string()) == "vemor-server") {
    process::set_variable(command.environment, "BROWSER", self.string());
  }
  return start_dialog(std::move(command), Vendor::claude, "claude setup-token se nespustil", std::move(kinds));
}

Result<LoginDialog> antigravity_login_pty(const std::string& cli, const std::filesystem::path& project_dir,
                                          const std::optional<std::filesystem::path>& node_dir, KindSender kinds) {
  DialogCommand command;
  command.program = cli;
  command.args = {"acp", "--login"};
  command.working_dir = absolute_or_same(project_dir);
  command.environment = agent_program_environment(node_dir);
  process::set_variable(command.environment, "SSH_CONNECTION", "0.0.0.0 0 0.0.0.0 22");
  process::set_variable(command.environment, "NO_BROWSER", "true");
  return start_dialog(std::move(command), Vendor::antigravity, "agy se nespustil", std::move(kinds));
}

}  // namespace vemor::login
