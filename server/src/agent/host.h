// The Server's handle on the agent host: the Node child in which the Agent
// runs. It starts the child in the project with an environment made for it,
// hands it ToAgent messages, starts it again when it was found gone (at most
// three times until a reset) and switches it to another command.
//
// Every method runs under the session's lock on the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/rt/queue.h"
#include "server/src/agent/io.h"
#include "server/src/agent/protocol.h"

namespace vemor::agent {

// Values of the sign-in that the host's environment carries when there are
// any: the Claude Code program found for the command, the process-wide
// sign-in token and Gemini key.
struct SignInEnvironment {
  std::optional<std::string> claude_cli;
  std::optional<std::string> oauth_token;
  std::optional<std::string> gemini_key;
};

// What every start of the host is made from.
struct HostSpec {
  std::vector<std::string> command;
  std::filesystem::path project_dir;
  bool no_approvals = false;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> node_dir;
  std::optional<std::filesystem::path> state_dir;
};

// The child's environment: `base` (the Server's, without the identity seed
// and the Service secret) with the host's variables added or replaced in a
// fixed order.
std::vector<std::string> host_environment(std::vector<std::string> base, const HostSpec& spec,
                                          const SignInEnvironment& sign_in);

// The program a command runs: `node` inside the Node directory for the plain
// "node", else the command's first element.
std::string host_program(const HostSpec& spec);

// Room in the queue of the host's messages: a host that writes faster than
// they are handled waits for room.
inline constexpr std::size_t kEventQueue = 256;

class AgentHost {
 public:
  // Makes the queue of the host's messages (room for kEventQueue) and starts the
  // child. Never fails: a failed start leaves no child and the reason in
  // `status`. The receiver goes to the event pump.
  static std::pair<AgentHost, FromAgentReceiver> start(asio::any_io_executor executor, HostSpec spec);

  // Queues the message for the child's input writer; fails when no child
  // runs or its input writer has ended, and an Interrupt when 64 of them
  // still wait for the child to read them.
  Result<void> send(ToAgent message);

  // Asks the running child to end with the shutdown line, starts the new
  // command and reports whether it started. Resets the crash count.
  bool restart_with(std::vector<std::string> command);
  // Starts the child again (the old one's input closes); resets the crash
  // count.
  bool restart();
  // For the next start; a running child keeps its environment.
  void set_api_key(std::optional<std::string> key);

  // The orderly end of the Server: the shutdown line goes to the child, and
  // nothing of its end counts as a crash; no child is started from now on.
  void stop();

  // A child's input queue exists (it may have been closed since).
  bool has_input() const { return to_agent_.has_value(); }
  // No input queue, or a closed one: the child is gone or going.
  bool gone() const { return !to_agent_ || to_agent_->is_closed(); }
  bool stopped() const { return stopped_; }
  // Ends once the newest child has ended (at once when none was started);
  // the child is the newest at the call, so the wait can run unlocked.
  asio::awaitable<void> newest_child_ended() const;

  const HostSpec& spec() const { return spec_; }
  // A text of the newest child's for the log, the keys and tokens it was
  // handed masked.
  std::string masked(std::string text) const { return secrets_ ? secrets_->masked(std::move(text)) : text; }
  std::uint32_t crash_count() const { return crash_count_; }
  // The number of the newest start: it changes whenever another child is
  // started, or the running one is let go.
  std::uint64_t generation() const { return generation_->load(); }
  // The process id of the newest child, for tests and diagnostics.
  std::optional<int> pid() const { return pid_; }

  // Why the Agent is not available; nothing while there is nothing to say.
  std::optional<std::string> status;
  // Sign-in values for the next start (filled by the sign-in flows).
  SignInEnvironment sign_in;
  // How long a child whose input was closed may take to end.
  std::chrono::milliseconds input_closed_grace = kInputClosedGrace;

 private:
  friend bool supervise_agent_host(AgentHost& host);

  AgentHost(asio::any_io_executor executor, HostSpec spec, FromAgentSender events);
  // Closes the running child's input queue (what is queued is still written)
  // and has its group killed if it lingers.
  void retire_child();
  // Starts a child; on success it becomes the running one.
  Result<void> spawn_child();

  asio::any_io_executor executor_;
  HostSpec spec_;
  FromAgentSender events_;
  Generation generation_;
  std::optional<ToAgentSender> to_agent_;
  std::optional<process::Killer> killer_;
  // Closed by the newest child's exit waiter once the child has ended.
  std::shared_ptr<rt::Queue<bool>::Receiver> ended_;
  // What the newest child was handed, masked in what it says.
  std::shared_ptr<HostSecrets> secrets_;
  std::optional<int> pid_;
  std::uint32_t crash_count_ = 0;
  bool stopped_ = false;
};

// Starts a child for `host`'s current command: the new start's number, the
// child with its three pipes, its four tasks. The sending end of its input
// queue, or why it could not start.
struct SpawnedHost {
  ToAgentSender input;
  process::Killer killer;
  rt::Queue<bool>::Receiver ended;
  int pid = 0;
  // What the child was handed, masked in what it says.
  std::shared_ptr<HostSecrets> secrets;
};
Result<SpawnedHost> spawn_agent_host(const asio::any_io_executor& executor, const HostSpec& spec,
                                     const SignInEnvironment& sign_in, FromAgentSender events,
                                     Generation generation, std::chrono::milliseconds input_closed_grace);

// After the host was found gone: starts it again unless it crashed three
// times since the last reset. True when a child started.
bool supervise_agent_host(AgentHost& host);

}  // namespace vemor::agent
