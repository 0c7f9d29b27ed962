#include "server/src/agent/host.h"

#include "platform/rt/task.h"
#include "server/src/agent/command.h"
#include "server/src/login/credentials.h"
#include "server/src/login/locate.h"
#include "server/src/login/places.h"

namespace vemor::agent {

namespace {

// Interrupts waiting in the child's input, beyond which another is refused.
// A host that reads its input takes them as they come; one that is stuck
// and reads nothing would otherwise keep every Stop a phone presses.
constexpr std::size_t kWaitingInterrupts = 64;
constexpr std::string_view kStarting = "Agent se spouští";

// What the child's input queue counts: the Interrupts waiting in it.
std::size_t interrupt_weight(const ToAgent& message) {
  return std::holds_alternative<to_agent::Interrupt>(message) ? 1 : 0;
}

// The variables of the host's environment that hold a sign-in: set from it,
// and masked in what the host says.
constexpr const char* kApiKeyVariable = "ANTHROPIC_API_KEY";
constexpr const char* kOAuthTokenVariable = "CLAUDE_CODE_OAUTH_TOKEN";
constexpr const char* kGeminiKeyVariable = "GEMINI_API_KEY";
constexpr const char* kSecretVariables[] = {kApiKeyVariable, kOAuthTokenVariable, kGeminiKeyVariable};

std::string canonical_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

}  // namespace

std::vector<std::string> host_environment(std::vector<std::string> base, const HostSpec& spec,
                                          const SignInEnvironment& sign_in) {
  bool server_has_claude = process::variable(base, "VEMOR_CLAUDE").has_value();
  auto path = process::variable(base, "PATH");
  if (auto value = login::path_with_dir(spec.node_dir, path)) process::set_variable(base, "PATH", *value);
  if (spec.api_key) process::set_variable(base, kApiKeyVariable, *spec.api_key);
  bool names_claude = std::find(spec.command.begin(), spec.command.end(), "--claude") != spec.command.end();
  if (!names_claude && !server_has_claude && sign_in.claude_cli) {
    process::set_variable(base, "VEMOR_CLAUDE", *sign_in.claude_cli);
  }
  if (sign_in.oauth_token) process::set_variable(base, kOAuthTokenVariable, *sign_in.oauth_token);
  if (sign_in.gemini_key) process::set_variable(base, kGeminiKeyVariable, *sign_in.gemini_key);
  if (spec.state_dir) process::set_variable(base, "VEMOR_STATE_DIR", canonical_text(*spec.state_dir));
  process::set_variable(base, "VEMOR_PROJECT_DIR", canonical_text(spec.project_dir));
  process::set_variable(base, "VEMOR_NO_APPROVALS", spec.no_approvals ? "1" : "0");
  return base;
}

std::string host_program(const HostSpec& spec) {
  if (spec.command.empty()) return {};
  if (spec.node_dir && spec.command.front() == "node") return (*spec.node_dir / "node").string();
  return spec.command.front();
}

Result<SpawnedHost> spawn_agent_host(const asio::any_io_executor& executor, const HostSpec& spec,
                                     const SignInEnvironment& sign_in, FromAgentSender events,
                                     Generation generation, std::chrono::milliseconds input_closed_grace) {
  // The number moves even when the start fails: the readers of earlier
  // starts stop passing anything on.
  std::uint64_t mine = generation->fetch_add(1) + 1;
  if (spec.command.empty()) {
    Error error("an empty command for the Agent host");
    if (!find_agent_host_dir()) {
      // The default command is made only from the scripts beside the
      // running program; without its path there is none.
      error.context("the agent host scripts are looked for only beside the running program, and its path "
                    "(/proc/self/exe) cannot be read");
    }
    return fail(std::move(error));
  }

  process::Command command;
  command.program = host_program(spec);
  command.args.assign(spec.command.begin() + 1, spec.command.end());
  command.cwd = spec.project_dir;
  command.environment = host_environment(process::inherited_environment(), spec, sign_in);
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  // What the host started (the Agent's own programs) ends with it.
  command.kill_group_on_exit = true;
  auto child = process::Child::spawn(executor, command);
  if (!child) {
    return fail(std::move(child.error()).context(fmt::format("starting the Agent host ({})", spec.command.front())));
  }
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto errors = child->take_stderr();
  if (!input.is_open()) return fail("stdin hostitele");
  if (!output.is_open()) return fail("stdout hostitele");
  if (!errors.is_open()) return fail("stderr hostitele");

  auto [to_agent, from_server] = rt::Queue<ToAgent>::unbounded(interrupt_weight);
  auto [ended, ended_rx] = rt::Queue<bool>::bounded(1);
  // Taken from the environment as the child got it: a key or token the
  // Server's own environment holds (exported in the shell that started it)
  // reaches the host as much as one of the sign-in.
  auto secrets = std::make_shared<HostSecrets>();
  for (auto name : kSecretVariables) {
    if (auto secret = process::variable(command.environment, name)) secrets->add(*secret);
  }
  SpawnedHost spawned{to_agent, child->killer(), std::move(ended_rx), child->pid(), secrets};
  rt::spawn(executor, agent_host_writer(std::move(input), std::move(from_server), child->killer(), input_closed_grace),
            "agent host input");
  rt::spawn(executor,
            agent_host_stdout_reader(std::move(output), std::move(events), to_agent, generation, mine, secrets),
            "agent host output");
  rt::spawn(executor, agent_host_stderr_reader(std::move(errors), secrets), "agent host errors");
  rt::spawn(executor, agent_host_waiter(std::move(*child), std::move(ended)), "agent host exit");
  return spawned;
}

AgentHost::AgentHost(asio::any_io_executor executor, HostSpec spec, FromAgentSender events)
    : executor_(std::move(executor)),
      spec_(std::move(spec)),
      events_(std::move(events)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::pair<AgentHost, FromAgentReceiver> AgentHost::start(asio::any_io_executor executor, HostSpec spec) {
  auto [events, receiver] = rt::Queue<HostMessage>::bounded(kEventQueue);
  AgentHost host(std::move(executor), std::move(spec), std::move(events));
  auto started = host.spawn_child();
  if (!started) {
    auto text = started.error().joined();
    logger().warn("agent: the host cannot be started: {}", text);
    host.status = std::move(text);
  }
  return {std::move(host), std::move(receiver)};
}

Result<void> AgentHost::spawn_child() {
  // The process-wide sign-in as it is now: a token or key that came since
  // the last start goes along.
  sign_in.oauth_token = login::oauth_token();
  sign_in.gemini_key = login::gemini_key();
  // Where Claude Code is, as found now for this command: the host runs it.
  sign_in.claude_cli = login::claude_cli_path(spec_.command, spec_.node_dir);
  auto spawned = TRY(spawn_agent_host(executor_, spec_, sign_in, events_, generation_, input_closed_grace));
  retire_child();
  to_agent_ = std::move(spawned.input);
  killer_ = std::move(spawned.killer);
  ended_ = std::make_shared<rt::Queue<bool>::Receiver>(std::move(spawned.ended));
  pid_ = spawned.pid;
  secrets_ = std::move(spawned.secrets);
  return {};
}

void AgentHost::retire_child() {
  if (to_agent_) to_agent_->close();
  to_agent_.reset();
  // A child whose writer is stuck on a full pipe never sees its input close;
  // it goes all the same.
  if (killer_) rt::spawn(executor_, kill_after(std::move(*killer_), input_closed_grace), "agent host retirement");
  killer_.reset();
}

Result<void> AgentHost::send(ToAgent message) {
  if (!to_agent_) return fail("the Agent host is not running");
  if (auto* credentials = std::get_if<to_agent::Credentials>(&message); credentials && secrets_) {
    secrets_->add(credentials->api_key);
    secrets_->add(credentials->oauth_token);
  }
  if (std::holds_alternative<to_agent::Interrupt>(message) && to_agent_->queued_weight() >= kWaitingInterrupts) {
    return failf("{} Interrupts already wait for the Agent host to read them", kWaitingInterrupts);
  }
  if (to_agent_->try_send(std::move(message)) != rt::TrySend::sent) {
    return fail(Error("channel closed").context("the Agent host does not answer"));
  }
  return {};
}

bool supervise_agent_host(AgentHost& host) {
  if (host.stopped_) return false;
  if (host.crash_count_ > 2) {
    logger().warn("agent: the host keeps crashing, giving up");
    return false;
  }
  ++host.crash_count_;
  auto started = host.spawn_child();
  if (!started) {
    auto text = started.error().joined();
    logger().warn("agent: the restart failed: {}", text);
    host.retire_child();
    host.status = std::move(text);
    return false;
  }
  logger().info("agent: the host was started again (attempt {})", host.crash_count_);
  return true;
}

bool AgentHost::restart_with(std::vector<std::string> command) {
  if (stopped_) return false;
  // The old child's readers stop passing anything on before it learns of its
  // end: what it says in answer to the shutdown line would otherwise race the
  // new child's first lines.
  generation_->fetch_add(1);
  if (to_agent_) (void)to_agent_->try_send(to_agent::Shutdown{});
  retire_child();
  spec_.command = std::move(command);
  status = std::string(kStarting);
  crash_count_ = 0;
  return supervise_agent_host(*this);
}

bool AgentHost::restart() {
  crash_count_ = 0;
  return supervise_agent_host(*this);
}

namespace {

asio::awaitable<void> closed(std::shared_ptr<rt::Queue<bool>::Receiver> ended) {
  if (ended) (void)co_await ended->recv();
}

}  // namespace

// The receiver is taken now, under the host's lock: the wait itself may run
// after the lock was let go.
asio::awaitable<void> AgentHost::newest_child_ended() const { return closed(ended_); }

void AgentHost::set_api_key(std::optional<std::string> key) { spec_.api_key = std::move(key); }

void AgentHost::stop() {
  stopped_ = true;
  // Its end is no crash: no reader of it reports anything from now on, not
  // even what it says in answer to the shutdown line.
  generation_->fetch_add(1);
  if (to_agent_) (void)to_agent_->try_send(to_agent::Shutdown{});
  retire_child();
}

}  // namespace vemor::agent
