#include "tests/support/console.h"

#include <stdexcept>

namespace vemor::testing {

namespace {

pty::Pty open_pty() {
  auto opened = pty::Pty::open({200, 50});
  if (!opened) throw std::runtime_error("no pseudo-terminal: " + opened.error().joined());
  return *opened;
}

}  // namespace

Console::Console(const std::vector<std::string>& args, RunOptions options) : pty_(open_pty()) {
  options.env.try_emplace("NO_COLOR", "1");
  options.env.try_emplace("VEMOR_LANG", std::nullopt);
  options.env.try_emplace("SPDLOG_LEVEL", std::nullopt);
  pty::Command command;
  command.program = options.program.value_or(server_binary()).string();
  command.args = args;
  if (options.cwd) command.cwd = *options.cwd;
  command.environment = child_environment(with_claude_stand_in(std::move(options)));
  auto started = pty_.start(command);
  if (!started) throw std::runtime_error("cannot start " + command.program + ": " + started.error().joined());
  reader_ = std::thread([this] { collect(); });
}

Console::~Console() {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) pty_.kill_session();
  }
  if (reader_.joinable()) reader_.join();
  pty_.stop();
}

void Console::collect() {
  std::uint8_t buffer[4096];
  while (true) {
    auto n = pty_.read(buffer);
    std::lock_guard lock(mutex_);
    if (!n || *n == 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(reinterpret_cast<const char*>(buffer), *n);
    changed_.notify_all();
  }
}

bool Console::wait_for(std::string_view text, std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mutex_);
  auto found = [&] { return output_.size() > from && output_.find(text, from) != std::string::npos; };
  changed_.wait_for(lock, limit, [&] { return found() || ended_; });
  return found();
}

std::string Console::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string Console::text() const {
  auto out = output();
  std::string clean;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    clean.push_back(out[i]);
  }
  return clean;
}

std::size_t Console::size() const {
  std::lock_guard lock(mutex_);
  return output_.size();
}

void Console::type(std::string_view line) {
  std::string bytes(line);
  bytes += '\r';
  (void)pty_.write(as_bytes(bytes));
}

void Console::end_input() {
  const char eof = 4;
  (void)pty_.write(as_bytes(std::string_view(&eof, 1)));
}

std::optional<int> Console::wait_exit(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  }
  auto code = pty_.wait_exit();
  if (!code) return std::nullopt;
  return *code;
}

pid_t Console::pid() const { return pty_.pid(); }

}  // namespace vemor::testing
