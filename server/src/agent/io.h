// The four tasks of one start of the agent host: the input writer, the
// output reader, the error-output reader and the exit waiter. Each start
// spawns its own four; they end by themselves (see each one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/log.h"
#include "platform/eager_read.h"
#include "platform/process.h"
#include "platform/rt/queue.h"
#include "server/src/agent/protocol.h"

namespace vemor::agent {

// The log target of the agent host.
log::Logger& logger();

// A message of the host with the number of the start whose reader read it:
// a start that has been replaced since may still have messages queued.
struct HostMessage {
  FromAgent message;
  // 0: the start running now.
  std::uint64_t start = 0;
};

using ToAgentSender = rt::Queue<ToAgent>::Sender;
using ToAgentReceiver = rt::Queue<ToAgent>::Receiver;
using FromAgentSender = rt::Queue<HostMessage>::Sender;
using FromAgentReceiver = rt::Queue<HostMessage>::Receiver;
// The number of the newest start, shared by the host and every output reader.
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

// How long a host whose input was closed may take to end before its group
// is killed.
inline constexpr std::chrono::milliseconds kInputClosedGrace{5000};
// A longer line of the host is not kept: it is read to its end and skipped.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// What an unintelligible line's log entry quotes of it, in characters.
inline constexpr std::size_t kQuotedLine = 1000;
// Why the Agent is unavailable once a child has ended.
inline constexpr std::string_view kHostEnded = "hostitel Agenta skončil";

// The lines of a child's stream. A line ends at a line feed (one carriage
// return before it is dropped); bytes after the last line feed are a last
// line. The text of a line is read in place: it stays valid until the next
// call of next().
class LineReader {
 public:
  struct Line {
    std::string_view text;
    // Longer than kMaxLine: `text` holds only its beginning.
    bool over_long = false;
    std::size_t length = 0;
  };

  explicit LineReader(process::ReadPipe pipe) : pipe_(std::move(pipe)) {}

  // The next line; nothing at the end of the stream; an error when reading
  // fails.
  asio::awaitable<Result<std::optional<Line>>> next();
  // The next call returns without reading: a whole line, or the end, is in.
  bool line_ready() const;

 private:
  // Room for at least `room` more bytes behind what is unread.
  void make_room(std::size_t room);

  process::ReadPipe pipe_;
  // A host writing fast keeps the pipe full: its lines are taken without a
  // wake-up of another thread for each read.
  process::EagerReads eager_;
  // Bytes read: [start_, end_) are not returned yet. Not zero-filled, and
  // moved only when a line does not fit behind them.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // The beginning of an over-long line, kept for the log.
  std::string kept_;
  bool ended_ = false;
};

// Takes ToAgent messages from the queue and writes each as one line. Ends
// when the queue closes, when a write fails, or after the shutdown line;
// then the child's input closes, and a child still there after `grace` is
// killed with its group.
asio::awaitable<void> agent_host_writer(process::WritePipe input, ToAgentReceiver messages, process::Killer killer,
                                        std::chrono::milliseconds grace);

// What one start of the host was handed, in its environment or in the
// credentials sent to it since: the keys and tokens of the sign-in. The
// host's output goes into the log, and a host or a tool of the Agent's that
// fails quoting its environment or input must not carry them there. Shared
// by the host's handle, which adds to it, and the child's readers.
class HostSecrets {
 public:
  void add(std::string_view secret);
  // The line with each secret masked; a line `cut` short also has the
  // beginning of a secret that it ends with masked.
  std::string masked(std::string line, bool cut = false) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

// Reads the child's output, one FromAgent message per line, into the queue
// of the event pump with `mine` as its start, while `generation` still holds
// `mine`. At the end of
// the output (or a line that is not UTF-8) the current start's input queue
// is closed, then "unavailable" is reported. A line it logs has `secrets`
// masked.
asio::awaitable<void> agent_host_stdout_reader(process::ReadPipe output, FromAgentSender events,
                                               ToAgentSender input, Generation generation, std::uint64_t mine,
                                               std::shared_ptr<const HostSecrets> secrets = nullptr);

// Logs every line of the child's error output, `secrets` masked.
asio::awaitable<void> agent_host_stderr_reader(process::ReadPipe errors,
                                               std::shared_ptr<const HostSecrets> secrets = nullptr);

// Waits for the child's end and logs it; `ended` closes when it has ended.
asio::awaitable<void> agent_host_waiter(process::Child child, rt::Queue<bool>::Sender ended);

// Kills the group after `grace` unless the child was reaped by then.
asio::awaitable<void> kill_after(process::Killer killer, std::chrono::milliseconds grace);

// The text an unintelligible line is quoted with: at most kQuotedLine
// characters, "…" when more followed.
std::string quote_line(std::string_view line, std::size_t length);

}  // namespace vemor::agent
