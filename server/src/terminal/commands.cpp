#include "server/src/terminal/commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/text_frame.h"
#include "platform/eager_read.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/rt/task.h"
#include "platform/rt/watch.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace vemor::commands {

namespace {

// A command from its CommandRun on: it is entered before its runner task
// starts, so that a cancel arriving before the command is started still
// finds it.
struct Running {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;  // this run's own mark: ids may be reused
  process::Killer killer;
  bool started = false;
  bool cancelled = false;
};

// What a cancelled command ends with: the code of a shell killed by SIGKILL.
constexpr std::int64_t kCancelledCode = 128 + SIGKILL;

}  // namespace

struct CommandShell::State {
  mutable std::mutex cwd_lock;
  std::filesystem::path cwd;

  std::mutex running_lock;
  std::vector<Running> running;  // in the order the commands were asked for
  std::uint64_t next_serial = 0;
  // The shell is gone: a runner that had not started its command yet must
  // not leave one behind that nothing would end.
  bool closed = false;

  std::filesystem::path current() const {
    std::lock_guard guard(cwd_lock);
    return cwd;
  }
  void set_current(std::filesystem::path dir) {
    std::lock_guard guard(cwd_lock);
    cwd = std::move(dir);
  }
  bool is_closed() {
    std::lock_guard guard(running_lock);
    return closed;
  }
  std::uint64_t enter(std::uint32_t id) {
    std::lock_guard guard(running_lock);
    auto serial = next_serial++;
    running.push_back({id, serial, {}, false, false});
    return serial;
  }
  // The entry of the run, if still there; the caller holds running_lock.
  Running* find(std::uint64_t serial) {
    auto found = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.serial == serial; });
    return found == running.end() ? nullptr : &*found;
  }
  bool is_cancelled(std::uint64_t serial) {
    std::lock_guard guard(running_lock);
    auto* found = find(serial);
    return found && found->cancelled;
  }
  // A command started while the shell went, or cancelled while it was
  // being started, is ended at once.
  void started(std::uint64_t serial, process::Killer killer) {
    {
      std::lock_guard guard(running_lock);
      auto* found = find(serial);
      if (!closed && found && !found->cancelled) {
        found->killer = std::move(killer);
        found->started = true;
        return;
      }
    }
    killer.kill_group();
  }
  void remove(std::uint64_t serial) {
    std::lock_guard guard(running_lock);
    std::erase_if(running, [&](const Running& r) { return r.serial == serial; });
  }
};

namespace {

void send(const Outgoing& outgoing, const messages::ControlMessage& message) {
  (void)outgoing.try_send(messages::encode_control(message));
}

// A directory as CommandDone names it: a text field carries UTF-8 only,
// so a name that is none is shown with U+FFFD.
std::string shown(const std::filesystem::path& dir) { return text::to_valid_utf8(dir.native()); }

std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The directory the command ended in, when the file names one.
std::optional<std::filesystem::path> ended_in(const std::filesystem::path& pwd_file) {
  auto content = fs::read_file(pwd_file);
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  // pwd ends the name with one line break; blanks and line breaks before it
  // belong to the folder's name (a cloned project may hold "src " beside
  // "src"), and trimming them moved the shell to another folder.
  std::string_view named(*content);
  if (named.ends_with('\n')) named.remove_suffix(1);
  auto dir = std::filesystem::path(std::string(named));
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::uint64_t now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The shell's exit; `ended` learns of it once it is collected (and with it
// the end of the shell's group).
asio::awaitable<Result<process::ExitStatus>> wait_for(process::Child* child, rt::Watch<bool> ended) {
  auto status = co_await child->wait();
  ended.send(true);
  co_return status;
}

// Sends the output piece by piece until it ends. Each read lands in one
// buffer, behind the bytes of a character the last read cut off; what is
// ready goes out in a frame of its own size. Commands often write in pieces
// far smaller than a read may take (4 KiB from a pipeline), and a frame
// that kept a whole read's room would hold several times its bytes while it
// waits in the Client's queue.
asio::awaitable<void> forward_output(process::ReadPipe out, std::uint32_t id, Outgoing outgoing,
                                     rt::Watch<bool>::Receiver shell_ended) {
  constexpr std::size_t kCarriedAtMost = 3;  // a character's bytes short of its last
  const std::uint64_t code = messages::control_code(messages::CommandOutput{});
  const std::uint64_t numbers[] = {id};
  std::vector<char> buffer(kCarriedAtMost + kOutputPiece);
  std::size_t carried = 0;  // bytes at the front of the buffer, left by the last read
  std::size_t total = 0;
  bool cut = false;
  process::EagerReads eager;
  while (true) {
    // Past the cut (or with nobody left to read) the rest is read and
    // dropped, so the command never blocks on a full pipe.
    if (cut) carried = 0;
    auto got = co_await eager.read_until(&out, std::span<char>(buffer.data() + carried, kOutputPiece), shell_ended);
    if (!got || *got == 0) break;
    if (cut) continue;
    std::string_view pending(buffer.data(), carried + *got);
    bool valid = text::is_utf8(pending);
    std::size_t ready = valid ? pending.size() : decodable_prefix(pending);
    if (ready == 0) {
      carried = pending.size();
      continue;
    }
    std::size_t piece_size = ready;
    Bytes frame;
    if (valid || ready < pending.size()) {
      // The prefix is UTF-8 as it is (only a character cut off at its end
      // is held back).
      frame = messages::text_frame(code, numbers, pending.substr(0, ready));
    } else {
      auto piece = text::to_valid_utf8(pending.substr(0, ready));
      piece_size = piece.size();
      frame = messages::encode_control(messages::CommandOutput{id, std::move(piece)});
    }
    // A slow Client holds the command back (its pipe fills, and it waits)
    // instead of filling memory.
    bool open = co_await outgoing.send_within(std::move(frame), kUnsentLimit);
    // What waits for the rest of its character opens the next piece.
    carried = pending.size() - ready;
    std::memmove(buffer.data(), pending.data() + ready, carried);
    total += piece_size;
    if (open && total > kOutputLimit) {
      Bytes notice = messages::encode_control(messages::CommandOutput{id, std::string(kCutNotice)});
      open = co_await outgoing.send_within(std::move(notice), kUnsentLimit);
      cut = true;
    }
    if (!open) cut = true;
  }
  if (!cut && carried > 0) {
    Bytes last = messages::encode_control(
        messages::CommandOutput{id, text::to_valid_utf8(std::string_view(buffer.data(), carried))});
    bool sent = co_await outgoing.send_within(std::move(last), kUnsentLimit);
    (void)sent;
  }
}

asio::awaitable<void> run_command(std::shared_ptr<CommandShell::State> shell, std::uint64_t serial, std::uint32_t id,
                                  std::string command, Outgoing outgoing) {
  auto cwd = shell->current();
  if (shell->is_closed()) co_return;
  if (text::trim(command).empty()) {
    shell->remove(serial);
    send(outgoing, messages::CommandDone{id, 0, shown(cwd), ""});
    co_return;
  }
  // Cancelled before it could start: it never runs.
  if (shell->is_cancelled(serial)) {
    shell->remove(serial);
    send(outgoing, messages::CommandDone{id, kCancelledCode, shown(cwd), ""});
    co_return;
  }
  auto pwd_name = fmt::format("vemor-pwd-{}-{}-{}", ::getpid(), id, now_ns());
  auto pwd_file = temp_dir::create_file(pwd_name, "");
  if (!pwd_file) {
    shell->remove(serial);
    send(outgoing, messages::CommandDone{id, -1, shown(cwd), pwd_file.error().joined()});
    co_return;
  }

  process::Command sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", shell_script(command, *pwd_file)};
  sh.cwd = cwd;
  sh.environment = process::inherited_environment();
  // The shell takes PWD as its directory when it names the one it starts in:
  // a folder reached through a link keeps the name it was reached by.
  process::set_variable(sh.environment, "PWD", cwd.string());
  process::set_variable(sh.environment, "TERM", "dumb");
  process::set_variable(sh.environment, "NO_COLOR", "1");
  sh.in = process::Stdio::null;
  sh.out = process::Stdio::pipe;
  sh.err = process::Stdio::merge;
  // Jobs the command left in the background would hold its output open.
  sh.kill_group_on_exit = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(executor, sh);
  if (!child) {
    shell->remove(serial);
    temp_dir::remove_file(*pwd_file);
    auto error = std::move(child.error()).context("shell se nespustil");
    send(outgoing, messages::CommandDone{id, -1, shown(cwd), error.joined()});
    co_return;
  }
  shell->started(serial, child->killer());

  // The exit is awaited beside the reading: once the shell ends, its group
  // goes, and the output ends with what is left in the pipe (a job that
  // moved to a session of its own may hold it open for good).
  rt::Watch<bool> shell_ended(false);
  auto exit = rt::spawn(executor, wait_for(&*child, shell_ended), "command exit");
  co_await forward_output(child->take_stdout(), id, outgoing, shell_ended.subscribe());
  auto status = co_await exit.join();
  std::int64_t code = -1;
  if (status && *status) code = (*status)->shell_code();
  shell->remove(serial);

  auto dir = ended_in(*pwd_file);
  temp_dir::remove_file(*pwd_file);
  if (dir) cwd = std::move(*dir);
  // Stored also when the command named no directory (killed, or gone
  // before it could say): the last command to end decides, so the next one
  // runs where this CommandDone says, not where an overlapping one went.
  shell->set_current(cwd);
  send(outgoing, messages::CommandDone{id, code, shown(cwd), ""});
}

}  // namespace

std::string shell_script(std::string_view command, const std::filesystem::path& pwd_file) {
  // The command starts on the script's first line, so the shell's messages
  // ("1: foo: not found") count the lines as the user typed them; the brace
  // closes on a line of its own, after a comment the command may end with.
  return fmt::format("{{ {}\n}} 2>&1; c=$?; pwd >{}; exit $c", command, sh_quoted(pwd_file.string()));
}

std::size_t decodable_prefix(std::string_view pending) {
  if (text::is_utf8(pending)) return pending.size();
  // The start of the last sequence, within the last four bytes.
  std::size_t at = pending.size();
  while (at > 0 && pending.size() - at < 4 && (static_cast<unsigned char>(pending[at - 1]) & 0xC0) == 0x80) --at;
  if (at == 0) return pending.size();
  --at;
  auto lead = static_cast<unsigned char>(pending[at]);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  std::size_t have = pending.size() - at;
  if (length == 0 || have >= length || !text::is_utf8(pending.substr(0, at))) return pending.size();
  if (have >= 2) {
    // The second byte's range depends on the lead (no overlong form, no
    // surrogate, nothing above U+10FFFF).
    auto second = static_cast<unsigned char>(pending[at + 1]);
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return pending.size();
  }
  return at;
}

CommandShell::CommandShell(const std::filesystem::path& project) : state_(std::make_shared<State>()) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(project, ec);
  state_->cwd = ec ? project : absolute;
}

CommandShell::~CommandShell() {
  std::vector<Running> running;
  {
    std::lock_guard guard(state_->running_lock);
    state_->closed = true;
    running = state_->running;
  }
  for (const auto& r : running) {
    if (r.started) r.killer.kill_group();
  }
}

std::filesystem::path CommandShell::cwd() const { return state_->current(); }

void spawn_run(const asio::any_io_executor& executor, const CommandShell& shell, std::uint32_t id,
               std::string command, Outgoing outgoing) {
  auto serial = shell.state_->enter(id);
  // The output's reader races the pipe against the shell's end, and the
  // loser's cancellation must not run beside it on a runtime of several
  // threads: each command keeps to a strand of its own.
  rt::spawn(asio::make_strand(executor), run_command(shell.state_, serial, id, std::move(command), std::move(outgoing)),
            "command");
}

void kill_tree(const CommandShell& shell, std::uint32_t id) {
  process::Killer newest;
  bool started = false;
  {
    std::lock_guard guard(shell.state_->running_lock);
    auto& running = shell.state_->running;
    auto found = std::find_if(running.rbegin(), running.rend(), [&](const Running& r) { return r.id == id; });
    if (found == running.rend()) return;
    // Not started yet: its runner sees the mark and does not start it, or
    // ends it as soon as it is started.
    found->cancelled = true;
    started = found->started;
    if (started) newest = found->killer;
  }
  if (started) newest.kill_group();
}

}  // namespace vemor::commands
