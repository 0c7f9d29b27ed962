#include "server/src/start.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include "kernel/src/channel.h"
#include "kernel/src/identity.h"
#include "platform/child_start.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/rt/queue.h"
#include "platform/rt/signal.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/cli/cli.h"
#include "server/src/tasks/attachments.h"
#include "server/src/tasks/projection.h"
#include "server/src/control/server.h"
#include "server/src/documents/publication.h"
#include "server/src/login/agent_step.h"
#include "server/src/session/seed_handover.h"
#include "server/src/schedules/ticker.h"
#include "server/src/service/connection.h"
#include "server/src/upnp/mapping.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/connection.h"
#include "server/src/session/control_handler.h"
#include "server/src/session/server_state.h"
#include "server/src/session/shared.h"
#include "server/src/state/state_files.h"
#include "server/src/state/store.h"
#include "server/src/state/trust.h"
#include "server/src/agent/welcome.h"
#include "server/src/update/check.h"

extern char** environ;

namespace vemor::main {

namespace {

log::Logger& logger() {
  static auto& l = log::get("vemor_server");
  return l;
}

constexpr std::string_view kShutdownReason = "Server byl ukončen uživatelem";
constexpr auto kRestartTick = std::chrono::seconds(30);
// A program that does not print its version in this time is not taken for a
// working one.
constexpr auto kProgramProbeLimit = std::chrono::seconds(30);

std::string state_dir_context(const std::filesystem::path& state_dir) {
  return fmt::format(
      "the Server cannot set up its state in {} — it keeps the identity, the paired phones and the Conversations "
      "there. Run it in a directory you can write to, or point it elsewhere with `--state-dir`. (A `state/` left over "
      "from a run under `sudo` belongs to root and no ordinary run gets into it.)",
      state_dir.string());
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

enum class LoopEnd { stop_request, ctrl_c, endpoint_closed, restart };

struct BinaryStamp {
  std::filesystem::path path;
  struct timespec modified {};
  off_t size = 0;
};

std::optional<BinaryStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return BinaryStamp{path, st.st_mtim, st.st_size};
}

std::optional<BinaryStamp> binary_stamp() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return stamp_of(path);
}

bool same_stamp(const BinaryStamp& a, const BinaryStamp& b) {
  return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// Whether the program now at the path runs at all. An installer still
// writing it, or killed halfway through, leaves a file that cannot start
// (busy, cut off): restarting into it would end this Server with nothing
// serving after it.
asio::awaitable<Result<void>> program_runs(const std::filesystem::path& path) {
  process::Command probe{
      .program = path.string(),
      .args = {"--version"},
      .environment = process::inherited_environment(),
  };
  process::OutputOptions options{.limit = kProgramProbeLimit, .max_bytes = 64 * 1024, .kill_beyond_max = true};
  auto ran = co_await process::run_output(std::move(probe), std::move(options));
  if (!ran) co_return fail(std::move(ran.error()));
  if (ran->timed_out) co_return failf("--version did not end within {}s", kProgramProbeLimit.count());
  if (!ran->status.success()) co_return failf("--version ended with {}", ran->status.describe());
  co_return Result<void>();
}

// The Server is busy while the Agent works or waits for an approval, and
// while a sign-in runs.
asio::awaitable<bool> idle_for_restart(std::shared_ptr<session::SessionShared> shared) {
  if (session::sign_in_running(*shared)) co_return false;
  bool available = false;
  {
    auto host = co_await shared->agent_host.lock();
    available = host->has_input() && !host->status && !(shared->settings->demo && !shared->agent_set_up.load());
  }
  if (available) {
    auto store = co_await shared->store.lock();
    for (const auto& [id, conversation] : store->conversations()) {
      if (!conversation.pending_approvals().empty() || conversation.running) co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> accept_loop(quic::Endpoint endpoint, std::shared_ptr<session::SessionShared> shared,
                                  rt::Queue<LoopEnd>::Sender events, std::shared_ptr<std::atomic<bool>> stopping) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) {
      (void)events.try_send(LoopEnd::endpoint_closed);
      co_return;
    }
    // Once the loop has ended nothing new is served.
    if (stopping->load()) {
      incoming->close(0, kShutdownReason);
      continue;
    }
    rt::spawn(executor, session::serve_connection(shared, std::move(*incoming)), "connection");
  }
}

// Lives as long as the process: the signals stay caught, so a second Ctrl-C
// during the orderly shutdown changes nothing.
asio::awaitable<void> signal_task(std::shared_ptr<rt::ShutdownSignal> signals, rt::Queue<LoopEnd>::Sender events) {
  while (true) {
    (void)co_await signals->wait();
    (void)events.try_send(LoopEnd::ctrl_c);
  }
}

asio::awaitable<void> forward_stop_requests(rt::Queue<session::StopRequest>::Receiver requests,
                                            rt::Queue<LoopEnd>::Sender events) {
  while (auto request = co_await requests.recv()) {
    (void)events.try_send(LoopEnd::stop_request);
  }
}

asio::awaitable<void> restart_watch(BinaryStamp stamp, std::shared_ptr<session::SessionShared> shared,
                                    rt::Queue<LoopEnd>::Sender events) {
  bool told_held = false;
  // The file last found not to run, told once. It is tried at every tick:
  // making it executable changes neither its size nor its time.
  std::optional<BinaryStamp> refused;
  while (true) {
    auto now = stamp_of(stamp.path);
    if (now && !same_stamp(*now, stamp)) {
      bool idle = co_await idle_for_restart(shared);
      if (idle) {
        auto runs = co_await program_runs(stamp.path);
        if (!runs) {
          if (!refused || !same_stamp(*now, *refused)) {
            logger().warn(
                "server: the program file was replaced by one that does not run ({}); this version serves on",
                runs.error().joined());
          }
          refused = now;
        } else if (co_await idle_for_restart(shared)) {
          // Asked again: a turn or a sign-in may have begun while the new
          // program was tried.
          logger().info("server: program byl aktualizován, restartuji se do nové verze");
          (void)events.try_send(LoopEnd::restart);
          co_return;
        }
      }
      if (!told_held && session::sign_in_running(*shared)) {
        logger().debug("server: the program was updated; the restart waits for the sign-in to end");
        told_held = true;
      }
    }
    co_await rt::sleep(kRestartTick);
  }
}

// Tells every Client and the agent host that the Server ends, then waits
// until the Clients have closed their connections.
asio::awaitable<void> orderly_shutdown(std::shared_ptr<session::SessionShared> shared, quic::Endpoint endpoint) {
  {
    auto frame = messages::encode_control(messages::Shutdown{std::string(kShutdownReason)});
    auto sessions = co_await shared->live_sessions.lock();
    for (const auto& s : *sessions) session::queue_frame(s.outgoing, frame);
  }
  {
    // The host's last line; its end from here on is no crash.
    auto host = co_await shared->agent_host.lock();
    host->stop();
  }
  co_await endpoint.wait_idle();
}

asio::awaitable<void> shutdown_task(std::shared_ptr<session::SessionShared> shared, quic::Endpoint endpoint,
                                    rt::Queue<bool>::Sender done) {
  co_await orderly_shutdown(std::move(shared), std::move(endpoint));
  (void)done.try_send(true);
}

// The host was handed its shutdown line: it gets what is left of the limit
// to read it and end by itself, before what remains of its group is killed
// with the Server. No child of a host the shutdown never reached is waited for.
asio::awaitable<void> let_the_host_end(std::shared_ptr<session::SessionShared> shared, rt::Clock::time_point deadline) {
  std::optional<asio::awaitable<void>> ended;
  {
    auto host = co_await shared->agent_host.lock();
    if (host->stopped()) ended.emplace(host->newest_child_ended());
  }
  auto left = deadline - rt::Clock::now();
  if (ended && left > rt::Clock::duration::zero()) (void)co_await rt::timeout(left, std::move(*ended));
}

asio::awaitable<void> limit_task(rt::Queue<bool>::Sender done) {
  co_await rt::sleep(kShutdownLimit);
  (void)done.try_send(false);
}

// The new program gets this one's arguments and environment, the Service
// secret included (it was taken out of the environment when read), none
// of its descriptors but the standard three, and the soft limit on open files
// this one started with.
void spawn_restarted_server(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                            const std::string& service_secret) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (!service_secret.empty()) env.push_back("VEMOR_SERVICE_SECRET=" + service_secret);
  std::vector<char*> env_pointers;
  for (auto& e : env) env_pointers.push_back(e.data());
  env_pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = 0;
  child_start::with_started_open_file_limit(
      [&] { rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), env_pointers.data()); });
  if (rc != 0) logger().error("server: the new version could not be started: {}", Error::from_errno(rc).joined());
  posix_spawn_file_actions_destroy(&actions);
}

// The secret's value was blanked in the process's arguments: it goes to the
// new program through its environment instead.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string piece;
  while (std::getline(in, piece, '\0')) out.push_back(piece);
  out = main::without_secret_arguments(out);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned port = static_cast<unsigned>(std::stoul(std::string(port_text)));
  if (port > 65535) return std::nullopt;
  asio::error_code ec;
  asio::ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

// The first pairing offer, when no Client is paired and no offer is open.
asio::awaitable<void> offer_pairing_at_start(std::shared_ptr<session::SessionShared> shared,
                                             const catalogue::MessageTable* table) {
  {
    auto store = co_await shared->store.lock();
    if (!store->clients().clients.empty()) co_return;
  }
  {
    auto slot = co_await shared->pairing_offer.lock();
    const auto& offer = *slot;
    if (offer && (offer->expires_unix == 0 || offer->expires_unix > session::unix_now())) co_return;
  }
  auto pairing = co_await session::open_pairing(shared, 600);
  if (!pairing) {
    logger().warn("server: the pairing code could not be built: {}", pairing.error().joined());
    co_return;
  }
  using catalogue::translate_plain;
  std::string out;
  out += "\n" + translate_plain(table, "No Client is paired — scan this code in the app:") + "\n\n";
  out += pairing->qr + "\n";
  out += pairing->code + "\n\n";
  out += translate_plain(table, "Valid for 10 minutes, the code can be used once. `vemor-server pair` makes a new one.") +
         "\n";
  out += "\n" + translate_plain(table, "CAUTION: the code is a secret. It carries access to the Service and to this Server.") +
         "\n";
  out += translate_plain(table, "Do not photograph it and do not share it outside your own devices.") + "\n\n";
  print(out);
}

}  // namespace

asio::awaitable<Result<void>> run_server(StartArguments arguments) {
  auto executor = co_await asio::this_coro::executor;
  Settings& settings = arguments.settings;

  // Every connection, stream, child pipe and attachment being received holds
  // a descriptor; the Server asks for all the system allows it.
  child_start::raise_open_file_limit();

  // Nothing of the state directory is read before it is known to be ours.
  CO_TRY(trust::check_state_dir(settings.state_dir));
  auto untracked = co_await trust::check_not_tracked(settings.state_dir, settings.working_dir);
  CO_TRY(std::move(untracked));
  CO_TRY(state_files::create_state_dir(settings.state_dir).context(state_dir_context(settings.state_dir)));
  auto state_held = CO_TRY(state_files::hold_state_dir(settings.state_dir));
  // A Server killed while it replaced a state file left the temporary file
  // behind; no later write takes that name again.
  if (auto removed = fs::remove_abandoned_temporaries(settings.state_dir)) {
    logger().info("server: removed {} temporary files left by an earlier run", removed);
  }
  auto ready = co_await login::agent_step(settings, arguments.table);
  settings = std::move(ready);
  if (auto seed = session::take_seed_from_environment()) session::seed_session(settings.state_dir, *seed);

  auto identity = CO_TRY(identity::load_or_create(settings.state_dir, "server")
                             .context(state_dir_context(settings.state_dir)));
  if (identity.created) logger().info("identity: created, fingerprint {}", identity::fingerprint_hex(identity));

  auto store = CO_TRY(store::load_server_state(settings.state_dir).context(state_dir_context(settings.state_dir)));
  // Pictures of Prompts of an earlier run: the Agent has read them already.
  attachments::clean_up_attachments(settings.state_dir);
  attachments::clean_up_project_temporaries(settings.working_dir);
  tasks::refresh_tasks_projection(settings.working_dir);

  settings.guide_language = arguments.guide_language;
  if (settings.demo) {
    auto seeded = seed_welcome_conversation(store, settings.guide_language, session::unix_now());
    if (!seeded) logger().warn("server: the welcome Conversation could not be seeded — {}", seeded.error().joined());
  }

  // The mirror leaves the Server's own state out wherever it lies.
  std::error_code canonical_error;
  settings.mirror.state_dir = std::filesystem::canonical(settings.state_dir, canonical_error);
  auto mirror_settings = settings.mirror;
  auto first_scan = [mirror_settings] { return documents::start_mirror(mirror_settings); };
  auto started_mirror = co_await rt::blocking(std::move(first_scan));
  auto mirror = CO_TRY(std::move(started_mirror).context(fmt::format(
      "the working directory {} cannot be read — the Server mirrors it for Documents and Preview, so it has to get "
      "in. Check the rights, or serve another one with `--dir`.",
      settings.working_dir.string())));

  auto socket_address = parse_socket_address(fmt::format("{}:{}", arguments.address, settings.listen_port));
  if (!socket_address) co_return failf("the address {}:{} is not valid", arguments.address, settings.listen_port);

  auto shared = session::start_session(executor, std::make_shared<const Settings>(std::move(settings)),
                                       std::move(store), identity);
  shared->mirror = mirror;
  update::spawn_update_check(executor, shared);
  session::spawn_schedule_ticker(executor, shared);

  auto opened = CO_TRY(channel::open_endpoint(executor, *socket_address, identity, shared->paired));
  auto endpoint = opened.endpoint;
  auto local = CO_TRY(channel::local_addr(endpoint));
  if (shared->settings->listen_port == 0) {
    // A port the system chose is known only now; a pairing code with port 0
    // would lead the phone nowhere. Nothing has read the settings yet.
    auto with_port = std::make_shared<Settings>(*shared->settings);
    with_port->listen_port = local.port();
    shared->settings = std::move(with_port);
  }
  const Settings& frozen = *shared->settings;
  rt::spawn(executor, documents::watch_mirror(mirror, frozen.scan_interval_s), "mirror watch");

  // From the first thing that has to be undone at the end (the router's
  // mapping, control.json) on, Ctrl-C is caught: one that comes before the
  // run loop is kept for it, rather than ending the process on the spot.
  auto signals = std::make_shared<rt::ShutdownSignal>(executor);

  std::shared_ptr<upnp::PortMapping> mapping;
  if (arguments.no_upnp) {
    logger().info("server: UPnP off by flag, no port will be mapped");
  } else {
    mapping = co_await upnp::map_port(local.port());
  }

  if (!frozen.has_service()) {
    logger().info("server: Service not configured, listening directly only");
  } else if (frozen.service_secret.empty()) {
    logger().warn("server: the Service address is given but the shared secret is missing");
  } else {
    service::ServiceConfig service_config;
    service_config.address = frozen.service_address;
    service_config.secret = frozen.service_secret;
    service_config.service_fingerprint = frozen.service_fingerprint;
    service_config.server_fingerprint = identity::fingerprint_hex(identity);
    service_config.identity = identity;
    service_config.data_socket = opened.socket;
    service_config.data_endpoint = endpoint;
    service_config.paired = shared->paired;
    service_config.data_port = local.port();
    if (mapping) {
      service_config.public_address = [mapping] { return upnp::public_address(*mapping); };
    }
    auto connecting = service::start(executor, std::move(service_config));
    if (!connecting) logger().warn("server: cannot connect to the Service — {}", connecting.error().joined());
  }

  auto [stop_tx, stop_rx] = rt::Queue<session::StopRequest>::bounded(1);
  auto control_opened = control::open(executor, frozen.state_dir, session::make_control_handler(shared, stop_tx),
                                      catalogue::catalogue_for_language(frozen.language));
  if (!control_opened) {
    // The process ends with this error: a mapping left behind would keep the
    // port open on the router with nothing behind it, for good when the
    // router gave only a permanent lease.
    if (mapping) co_await upnp::delete_mapping(mapping);
    co_return fail(std::move(control_opened.error()));
  }

  logger().info("server: listening on {}", fmt::format("{}:{}", local.address().is_v6()
                                                                     ? "[" + local.address().to_string() + "]"
                                                                     : local.address().to_string(),
                                                                 local.port()));
  logger().info("server: working directory {}", frozen.working_dir.string());
  logger().info("server: fingerprint {}", identity::fingerprint_hex(identity));

  co_await offer_pairing_at_start(shared, arguments.table);

  // In demo mode the Agent step has said why already.
  auto reason = co_await session::agent_unavailable_reason(shared);
  if (reason && !frozen.demo) logger().warn("server: the Agent is unavailable — {}", *reason);

  // The run loop: each source reports its event on one queue.
  bool restart_on_update = std::getenv("VEMOR_RESTART_ON_UPDATE") != nullptr;
  auto stamp = binary_stamp();
  auto [events_tx, events_rx] = rt::Queue<LoopEnd>::unbounded();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(executor, signal_task(signals, events_tx), "signals");
  rt::spawn(executor, forward_stop_requests(std::move(stop_rx), events_tx), "stop requests");
  rt::spawn(executor, accept_loop(endpoint, shared, events_tx, stopping), "accept");
  if (restart_on_update && stamp) rt::spawn(executor, restart_watch(*stamp, shared, events_tx), "restart watch");

  auto end = co_await events_rx.recv();
  stopping->store(true);
  // Commands of schedules still running end with the Server, unrecorded.
  schedules::stop_schedule_runs();
  switch (end.value_or(LoopEnd::endpoint_closed)) {
    case LoopEnd::stop_request: logger().info("server: shutting down on a request from the CLI"); break;
    case LoopEnd::ctrl_c: logger().info("server: shutting down (Ctrl-C)"); break;
    default: break;
  }

  // The orderly part runs as a task of its own: when the limit passes first it
  // is abandoned where it stands (a Client may hold its connection open).
  auto shutdown_deadline = rt::Clock::now() + kShutdownLimit;
  auto [done_tx, done_rx] = rt::Queue<bool>::unbounded();
  rt::spawn(executor, shutdown_task(shared, endpoint, done_tx), "orderly shutdown");
  rt::spawn(executor, limit_task(done_tx), "shutdown limit");
  auto finished = co_await done_rx.recv();
  if (!finished.value_or(false)) {
    logger().warn("server: the orderly shutdown missed the {}s limit, ending by force", kShutdownLimit.count());
  }
  co_await let_the_host_end(shared, shutdown_deadline);
  (void)fs::remove_file(control_file_path(frozen.state_dir));
  if (mapping) co_await upnp::delete_mapping(mapping);
  // Connections still open now are ended rather than left to time out on the
  // Client's side; this also ends the accept task.
  endpoint.close(0, std::string(kShutdownReason));
  // Nothing of this run writes to the state directory any more, and the new
  // program must find it free.
  state_held.reset();
  if (end == LoopEnd::restart && stamp) {
    // Its wait runs off the runtime: the connections' closing packets go
    // out meanwhile.
    auto restart = [path = stamp->path, arguments = own_arguments(), secret = frozen.service_secret] {
      spawn_restarted_server(path, arguments, secret);
    };
    co_await rt::blocking(std::move(restart));
  }
  co_return Result<void>();
}

}  // namespace vemor::main
