#include "server/src/session/terminal_requests.h"

#include "kernel/src/messages/fit.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/server_state.h"
#include "server/src/terminal/completion.h"

namespace vemor::session {

namespace {

constexpr std::size_t kLoggedCommand = 200;

}  // namespace

StreamTools::StreamTools(asio::any_io_executor executor, std::filesystem::path project, std::string fingerprint,
                         OutgoingSender outgoing)
    : executor_(std::move(executor)),
      project_(std::move(project)),
      fingerprint_(std::move(fingerprint)),
      outgoing_(std::move(outgoing)),
      shell_(project_) {}

StreamTools::~StreamTools() = default;

void StreamTools::open_terminal(const messages::TerminalOpen& open) {
  std::string refusal;
  if (terminals_.contains(open.id)) {
    refusal = "terminál s tímhle číslem už běží";
  } else if (terminals_.size() >= kTerminalLimit) {
    refusal = fmt::format("nejvýš {} terminálů na jedno zařízení", kTerminalLimit);
  } else {
    std::shared_ptr<std::latch> after;
    if (auto closing = closing_.find(open.id); closing != closing_.end()) after = closing->second;
    auto terminal = terminal::Terminal::open(executor_, open.id, project_, outgoing_, open.cols, open.rows, after);
    if (terminal) {
      closing_.erase(open.id);
      logger().info("terminal {} opened by the device {}", open.id, short_fingerprint(fingerprint_));
      terminals_.emplace(open.id, std::move(*terminal));
      return;
    }
    refusal = terminal.error().joined();
  }
  send_control(outgoing_, messages::TerminalExit{open.id, -1, std::move(refusal)});
}

bool StreamTools::handle(const messages::ControlMessage& message) {
  if (auto* open = std::get_if<messages::TerminalOpen>(&message)) {
    open_terminal(*open);
  } else if (auto* input = std::get_if<messages::TerminalInput>(&message)) {
    if (auto found = terminals_.find(input->id); found != terminals_.end()) found->second->write_input(input->data);
  } else if (auto* resize = std::get_if<messages::TerminalResize>(&message)) {
    if (auto found = terminals_.find(resize->id); found != terminals_.end()) {
      found->second->resize(resize->cols, resize->rows);
    }
  } else if (auto* close = std::get_if<messages::TerminalClose>(&message)) {
    if (auto found = terminals_.find(close->id); found != terminals_.end()) {
      std::erase_if(closing_, [](const auto& entry) { return entry.second->try_wait(); });
      closing_[close->id] = found->second->finished();
      terminals_.erase(found);
      logger().info("terminal {} closed", close->id);
    }
  } else if (auto* run = std::get_if<messages::CommandRun>(&message)) {
    if (!text::trim(run->command).empty()) {
      logger().info("command {} from the device {}: {}", run->id, short_fingerprint(fingerprint_),
                    text::first_chars(run->command, kLoggedCommand));
    }
    commands::spawn_run(executor_, shell_, run->id, run->command, outgoing_);
  } else if (auto* cancel = std::get_if<messages::CommandCancel>(&message)) {
    commands::kill_tree(shell_, cancel->id);
  } else {
    return false;
  }
  return true;
}

asio::awaitable<void> StreamTools::complete(messages::CommandComplete request) {
  auto work = [cwd = shell_.cwd(), word = std::move(request.word), first = request.first] {
    return commands::completions(cwd, word, first);
  };
  auto items = co_await rt::blocking(std::move(work));
  // Every item repeats the folder the word typed, which may be long (a "~"
  // and any number of separators still name the home folder): the first
  // items that fit the frame are answered.
  auto with_items = [&](std::size_t n) {
    return messages::encode_control(messages::CommandCompletions{
        request.id, std::vector<std::string>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n))});
  };
  auto fitted = messages::fit_frame(items.size(), with_items);
  queue_frame(outgoing_, std::move(fitted.frame));
}

}  // namespace vemor::session
