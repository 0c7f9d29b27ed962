#include "server/src/agent/io.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/login/scan.h"

namespace vemor::agent {

namespace {

// The host's output pipe is widened to this from the 64 KiB a pipe holds by
// default: a host that writes faster than its lines are handled fills it,
// blocks and is woken less often, and one read takes what the buffer has
// room for. (The kernel may give less; it is not needed for correctness.)
constexpr std::size_t kPipeSize = 1 << 20;
// The least room a read is given.
constexpr std::size_t kReadSize = 64 * 1024;
// The buffer's first size: a few reads fit before what is left of a line is
// moved to its front.
constexpr std::size_t kFirstCapacity = 4 * kReadSize;
// What an over-long line keeps of its beginning for the log: enough bytes
// for kQuotedLine characters.
constexpr std::size_t kKeptOfOverLong = 4 * kQuotedLine;

}  // namespace

log::Logger& logger() {
  static auto& l = log::get("server::agent");
  return l;
}

std::string quote_line(std::string_view line, std::size_t length) {
  auto first = text::first_chars(line, kQuotedLine);
  std::string out = text::to_valid_utf8(first);
  if (first.size() < length) out += "…";
  return out;
}

void HostSecrets::add(std::string_view secret) {
  if (text::trim(secret).empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
}

std::string HostSecrets::masked(std::string line, bool cut) const {
  std::lock_guard lock(mutex_);
  line = login::mask_codes(std::move(line), secrets_);
  if (!cut) return line;
  // The cut may fall inside a secret: what the line keeps of its beginning
  // is masked too (the longest such end, as the whole ones are masked).
  std::size_t longest = 0;
  for (const auto& secret : secrets_) {
    auto whole = text::trim(secret);
    for (std::size_t n = std::min(whole.size() - 1, line.size()); n > longest; --n) {
      if (std::string_view(line).ends_with(whole.substr(0, n))) {
        longest = n;
        break;
      }
    }
  }
  if (longest > 0) line.replace(line.size() - longest, longest, "<kód>");
  return line;
}

namespace {

std::string without_secrets(const std::shared_ptr<const HostSecrets>& secrets, std::string_view line,
                            bool cut = false) {
  return secrets ? secrets->masked(std::string(line), cut) : std::string(line);
}

}  // namespace

// --- lines ----------------------------------------------------------------------

void LineReader::make_room(std::size_t room) {
  std::size_t unread = end_ - start_;
  if (capacity_ - end_ >= room) return;
  if (capacity_ - unread >= room && unread <= capacity_ / 2) {
    // What is left of a line goes to the front.
    std::memmove(buffer_.get(), buffer_.get() + start_, unread);
  } else {
    std::size_t capacity = std::max({capacity_ * 2, unread + room, kFirstCapacity});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (unread > 0) std::memcpy(grown.get(), buffer_.get() + start_, unread);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  start_ = 0;
  end_ = unread;
}

asio::awaitable<Result<std::optional<LineReader::Line>>> LineReader::next() {
  // How much of the unread part is known to hold no line feed.
  std::size_t scanned = 0;
  while (true) {
    const char* found = nullptr;
    if (end_ - start_ > scanned) {
      found = static_cast<const char*>(std::memchr(buffer_.get() + start_ + scanned, '\n', end_ - start_ - scanned));
    }
    if (found) {
      auto at = static_cast<std::size_t>(found - buffer_.get());
      std::size_t stop = at > start_ && buffer_[at - 1] == '\r' ? at - 1 : at;
      std::size_t length = stop - start_;
      bool over_long = length > kMaxLine;
      Line line{std::string_view(buffer_.get() + start_, over_long ? kKeptOfOverLong : length), over_long, length};
      start_ = at + 1;
      co_return line;
    }
    scanned = end_ - start_;
    if (ended_) {
      if (start_ == end_) co_return std::nullopt;
      Line line{std::string_view(buffer_.get() + start_, end_ - start_), false, end_ - start_};
      start_ = end_;
      co_return line;
    }
    if (end_ - start_ > kMaxLine) {
      // Too long to keep: its beginning stays for the log, the rest is read
      // and dropped up to its line feed.
      kept_.assign(buffer_.get() + start_, kKeptOfOverLong);
      Line line{kept_, true, end_ - start_};
      start_ = end_ = 0;
      while (true) {
        auto n = co_await eager_.read(&pipe_, std::span<char>(buffer_.get(), capacity_));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) {
          ended_ = true;
          co_return line;
        }
        if (auto* feed = static_cast<const char*>(std::memchr(buffer_.get(), '\n', *n))) {
          auto at = static_cast<std::size_t>(feed - buffer_.get());
          line.length += at;
          start_ = at + 1;
          end_ = *n;
          co_return line;
        }
        line.length += *n;
      }
    }
    make_room(kReadSize);
    auto n = co_await eager_.read(&pipe_, std::span<char>(buffer_.get() + end_, capacity_ - end_));
    if (!n) co_return fail(std::move(n.error()));
    end_ += *n;
    if (*n == 0) ended_ = true;
  }
}

bool LineReader::line_ready() const {
  if (ended_) return true;
  return start_ < end_ && std::memchr(buffer_.get() + start_, '\n', end_ - start_) != nullptr;
}

// --- the tasks ----------------------------------------------------------------------

asio::awaitable<void> kill_after(process::Killer killer, std::chrono::milliseconds grace) {
  co_await rt::sleep(grace);
  killer.kill_group();
}

asio::awaitable<void> agent_host_writer(process::WritePipe input, ToAgentReceiver messages, process::Killer killer,
                                        std::chrono::milliseconds grace) {
  std::string line;
  line.reserve(128);
  while (auto message = co_await messages.recv()) {
    line.clear();
    auto encoded = serialize_to_agent(*message, line);
    if (!encoded) {
      logger().error("agent: the message cannot be encoded: {}", encoded.error().joined());
      continue;
    }
    line += '\n';
    auto written = co_await input.write_all(line);
    if (!written) break;
    if (std::holds_alternative<to_agent::Shutdown>(*message)) break;
  }
  // Ending closes the child's input, and the queue: what is sent from now on
  // is refused.
  input.close();
  messages = ToAgentReceiver();
  co_await kill_after(std::move(killer), grace);
}

namespace {

// The messages of what one read brought in, handed over together: the
// event pump is woken once for them rather than once for each.
constexpr std::size_t kBurst = 64;

// False when the queue is closed or this start is no longer the newest.
asio::awaitable<bool> hand_over(std::vector<FromAgent>& pending, FromAgentSender& events,
                                const Generation& generation, std::uint64_t mine) {
  bool open = true;
  for (auto& message : pending) {
    // A start that is no longer the newest passes nothing on.
    if (generation->load() != mine) {
      open = false;
      break;
    }
    HostMessage sending{std::move(message), mine};
    auto sent = events.try_send(std::move(sending));
    if (sent == rt::TrySend::full) {
      if (!co_await events.send(std::move(sending))) open = false;
    } else if (sent == rt::TrySend::closed) {
      open = false;
    }
    if (!open) break;
  }
  pending.clear();
  co_return open;
}

}  // namespace

asio::awaitable<void> agent_host_stdout_reader(process::ReadPipe output, FromAgentSender events,
                                               ToAgentSender input, Generation generation, std::uint64_t mine,
                                               std::shared_ptr<const HostSecrets> secrets) {
  output.widen(kPipeSize);
  LineReader lines(std::move(output));
  std::vector<FromAgent> pending;
  pending.reserve(kBurst);
  while (true) {
    if (!pending.empty() && (pending.size() >= kBurst || !lines.line_ready())) {
      if (!co_await hand_over(pending, events, generation, mine)) co_return;
    }
    auto next = co_await lines.next();
    if (!next || !*next) break;
    auto& line = **next;
    if (!line.over_long && !text::is_utf8(line.text)) break;
    if (!line.over_long && text::trim(line.text).empty()) continue;
    if (generation->load() != mine) co_return;
    if (line.over_long) {
      logger().warn("agent: an unintelligible line (the line is longer than {} bytes: {} B): {}", kMaxLine,
                    line.length, quote_line(without_secrets(secrets, line.text, true), line.length));
      continue;
    }
    auto message = deserialize_from_agent(line.text);
    if (!message) {
      // The parser's error quotes what it last read of the line.
      auto shown = without_secrets(secrets, line.text);
      logger().warn("agent: an unintelligible line ({}): {}", without_secrets(secrets, message.error().joined()),
                    quote_line(shown, shown.size()));
      continue;
    }
    // Its answer is for this start only, however late the pump gets to it.
    if (auto* request = std::get_if<from_agent::ApprovalRequest>(&*message)) request->start = mine;
    pending.push_back(std::move(*message));
  }
  if (!pending.empty() && !co_await hand_over(pending, events, generation, mine)) co_return;
  if (generation->load() != mine) co_return;
  // The input goes first, so that whoever finds the host gone by its closed
  // queue starts it again, and nothing more is queued for this child.
  input.close();
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  HostMessage ended{from_agent::Unavailable{std::string(kHostEnded)}, mine};
  (void)co_await events.send(std::move(ended));
}

asio::awaitable<void> agent_host_stderr_reader(process::ReadPipe errors, std::shared_ptr<const HostSecrets> secrets) {
  LineReader lines(std::move(errors));
  while (true) {
    auto next = co_await lines.next();
    if (!next || !*next) co_return;
    const auto& line = **next;
    if (line.over_long) continue;
    // A line that is not UTF-8 is logged with its bad bytes replaced: ending
    // here would close the pipe and break the host's next diagnostic write.
    if (!text::is_utf8(line.text)) {
      logger().info("agent: {}", without_secrets(secrets, text::to_valid_utf8(line.text)));
    } else {
      logger().info("agent: {}", without_secrets(secrets, line.text));
    }
  }
}

asio::awaitable<void> agent_host_waiter(process::Child child, rt::Queue<bool>::Sender ended) {
  auto status = co_await child.wait();
  ended.close();
  if (!status) {
    logger().error("agent: waiting for the host failed: {}", status.error().joined());
  } else if (status->success()) {
    logger().info("agent: the host ended");
  } else if (status->code) {
    auto code = static_cast<std::uint32_t>(*status->code);
    if (code & 0x80000000u) {
      logger().warn("agent: the host ended with status exit code: 0x{:x}", code);
    } else {
      logger().warn("agent: the host ended with status exit code: {}", code);
    }
  } else {
    logger().warn("agent: the host ended with status signal: {}", status->signal.value_or(0));
  }
}

}  // namespace vemor::agent
