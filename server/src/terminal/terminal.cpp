#include "server/src/terminal/terminal.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "kernel/src/messages/control.h"
#include "platform/process.h"
#include "platform/rt/runtime.h"

namespace vemor::terminal {

namespace {

constexpr std::uint32_t kMinCols = 10;
constexpr std::uint32_t kMaxCols = 1000;
constexpr std::uint32_t kMinRows = 3;
constexpr std::uint32_t kMaxRows = 500;
constexpr auto kPausePoll = std::chrono::milliseconds(5);

void send(const Outgoing& outgoing, const messages::ControlMessage& message, bool* closed = nullptr) {
  auto sent = outgoing.try_send(messages::encode_control(message));
  if (closed) *closed = sent == rt::TrySend::closed;
}

// The shell: $SHELL, found on PATH when it is a bare name, else /bin/sh.
std::string shell_program(const std::vector<std::string>& environment) {
  auto shell = process::variable(environment, "SHELL").value_or("");
  if (shell.empty()) return "/bin/sh";
  auto path = process::variable(environment, "PATH").value_or("");
  auto found = process::find_program(shell, path);
  return found ? found->string() : shell;
}

void read_output(pty::Pty pty, std::uint32_t id, Outgoing outgoing, Bytes first, std::shared_ptr<std::latch> after,
                 std::shared_ptr<std::latch> finished, rt::ThreadHold hold) {
  if (after) after->wait();
  send(outgoing, messages::TerminalOutput{id, std::move(first)});
  std::vector<std::uint8_t> buffer(kReadPiece);
  while (true) {
    // The shell waits on a full terminal while the Client reads slowly:
    // nothing is lost and nothing piles up here.
    bool stopped = false;
    while (outgoing.queued_weight() > kUnsentLimit && !stopped) stopped = pty.wait_stopped(kPausePoll);
    auto n = pty.read(buffer);
    if (!n || *n == 0) break;
    bool closed = false;
    send(outgoing, messages::TerminalOutput{id, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n))},
         &closed);
    if (closed) break;
  }
  auto code = pty.wait_exit();
  send(outgoing, messages::TerminalExit{id, code ? std::int64_t{static_cast<std::uint32_t>(*code)} : -1, ""});
  finished->count_down();
  // The queue goes before the hold, here: the arguments themselves go in
  // an order the compiler picks, and the hold first would let the runtime
  // end while the connection behind the queue is still being let go.
  outgoing = Outgoing();
  hold.release();
}

}  // namespace

struct Terminal::Input {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Bytes> pieces;
  std::size_t bytes = 0;
  bool closed = false;
};

namespace {

void write_input_loop(pty::Pty pty, std::shared_ptr<Terminal::Input> input) {
  while (true) {
    Bytes piece;
    {
      std::unique_lock guard(input->lock);
      input->changed.wait(guard, [&] { return input->closed || !input->pieces.empty(); });
      if (input->closed) return;
      piece = std::move(input->pieces.front());
      input->pieces.pop_front();
      input->bytes -= piece.size();
    }
    // A failed write loses that input, nothing more.
    (void)pty.write(piece);
  }
}

}  // namespace

pty::WindowSize clamped(std::uint32_t cols, std::uint32_t rows) {
  return {static_cast<std::uint16_t>(std::clamp(cols, kMinCols, kMaxCols)),
          static_cast<std::uint16_t>(std::clamp(rows, kMinRows, kMaxRows))};
}

Terminal::Terminal(pty::Pty pty, std::shared_ptr<Input> input, std::shared_ptr<std::latch> finished)
    : pty_(std::move(pty)), input_(std::move(input)), finished_(std::move(finished)) {}

Result<std::unique_ptr<Terminal>> Terminal::open(const asio::any_io_executor& executor, std::uint32_t id,
                                                 const std::filesystem::path& dir, Outgoing outgoing,
                                                 std::uint32_t cols, std::uint32_t rows,
                                                 std::shared_ptr<std::latch> after) {
  auto pty = pty::Pty::open(clamped(cols, rows));
  if (!pty) return fail(std::move(pty.error()).context("pseudoterminál"));

  std::error_code ec;
  auto cwd = std::filesystem::absolute(dir, ec);
  if (ec) cwd = dir;
  pty::Command command;
  command.environment = process::inherited_environment();
  process::set_variable(command.environment, "TERM", "xterm-256color");
  process::set_variable(command.environment, "COLORTERM", "truecolor");
  command.program = shell_program(command.environment);
  command.arg0 = "-" + std::filesystem::path(command.program).filename().string();
  command.cwd = cwd;
  auto started = pty->start(command);
  if (!started) return fail(std::move(started.error()).context("shell se nespustil"));

  // From here on the terminal's end kills what was started.
  auto input = std::make_shared<Input>();
  auto finished = std::make_shared<std::latch>(1);
  std::unique_ptr<Terminal> terminal(new Terminal(*pty, input, finished));

  // The reader sends it, once an earlier terminal of the id has ended.
  std::string first = "\x1b[2m" + cwd.string() + "\x1b[0m\r\n";
  try {
    std::thread(write_input_loop, *pty, input).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("zápis do pseudoterminálu"));
  }
  try {
    // It holds the Control stream's queue, and with it the connection, until
    // its TerminalExit is out: the runtime's end waits for it.
    std::thread(read_output, *pty, id, std::move(outgoing), to_bytes(first), std::move(after), std::move(finished),
                rt::ThreadHold(executor))
        .detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("čtení pseudoterminálu"));
  }
  return terminal;
}

Terminal::~Terminal() {
  {
    std::lock_guard guard(input_->lock);
    input_->closed = true;
    input_->pieces.clear();
    input_->bytes = 0;
  }
  input_->changed.notify_all();
  pty_.kill_session();
  pty_.stop();
}

void Terminal::write_input(Bytes data) {
  if (data.empty()) return;
  {
    std::lock_guard guard(input_->lock);
    if (input_->closed || input_->bytes + data.size() > kInputLimit) return;
    input_->bytes += data.size();
    input_->pieces.push_back(std::move(data));
  }
  input_->changed.notify_one();
}

void Terminal::resize(std::uint32_t cols, std::uint32_t rows) { (void)pty_.resize(clamped(cols, rows)); }

}  // namespace vemor::terminal
