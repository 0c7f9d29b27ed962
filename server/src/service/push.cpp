#include "server/src/service/push.h"

#include <mutex>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"

namespace vemor::service {

namespace {

log::Logger& push_logger() {
  static auto& l = log::get("server::service");
  return l;
}

struct Slot {
  std::mutex lock;
  std::optional<rt::Queue<PushRequest>::Sender> sender;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::optional<rt::Queue<PushRequest>::Sender> signalling() {
  auto& s = slot();
  std::lock_guard lock(s.lock);
  return s.sender;
}

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = text::next_code_point(text, pos);
    if (text::is_white_space(c)) {
      if (start) words.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start) words.push_back(text.substr(*start));
  return words;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text::is_white_space(text::next_code_point(text, pos))) return true;
  }
  return false;
}

}  // namespace

Platform platform_of(std::uint32_t number) { return number == 2 ? Platform::Android : Platform::Ios; }

std::string_view kind_name(NotifyKind kind) { return kind == NotifyKind::Approval ? "Approval" : "Completed"; }

void set_signalling(rt::Queue<PushRequest>::Sender sender) {
  auto& s = slot();
  std::optional<rt::Queue<PushRequest>::Sender> released;  // let go after the unlock
  std::lock_guard lock(s.lock);
  released = std::exchange(s.sender, std::move(sender));
}

bool is_configured() {
  auto& s = slot();
  std::lock_guard lock(s.lock);
  return s.sender.has_value();
}

void notify(std::string_view token, std::uint32_t platform, NotifyKind kind, std::optional<ApprovalNote> note) {
  auto sender = signalling();
  if (!sender) {
    push_logger().warn("notifications: no way through — the Service is not configured or has not signed in yet");
    return;
  }
  Notify message{std::string(token), platform_of(platform), kind, std::move(note)};
  auto sent = sender->try_send(PushRequest(std::move(message)));
  if (sent == rt::TrySend::full) {
    // A Service that does not read cannot make the Server keep its requests.
    push_logger().warn("notifications: the signalling to the Service is backed up, the request was dropped");
    return;
  }
  if (sent != rt::TrySend::sent) {
    push_logger().warn("notifications: the signalling to the Service is not running, the request was dropped");
    return;
  }
  push_logger().info("notifications: the request was handed to the Service");
}

void update_activity(std::string_view token, std::uint32_t platform, const ActivityState& state, bool end) {
  auto sender = signalling();
  if (!sender) return;
  (void)sender->try_send(PushRequest(Activity{std::string(token), platform_of(platform), state, end}));
}

std::string first_words(std::string_view text) {
  auto words = words_of(text);
  std::string out;
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (words.size() > 3) out += "\u2026";
  return out;
}

std::string short_action(std::string_view text) {
  auto colon = text.find(": ");
  if (colon == std::string_view::npos || has_white_space(text.substr(0, colon))) return first_words(text);
  auto prefix = text.substr(0, colon);
  auto rest = first_words(text.substr(colon + 2));
  if (rest.empty()) return std::string(prefix);
  return fmt::format("{}: {}", prefix, rest);
}

}  // namespace vemor::service
