#include "server/src/session/control_stream.h"

#include <sys/stat.h>

#include <asio/this_coro.hpp>

#include "kernel/src/relay.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/connection.h"
#include "server/src/session/control_conversations.h"
#include "server/src/session/git_requests.h"
#include "server/src/session/room.h"
#include "server/src/session/schedule_requests.h"
#include "server/src/session/server_state.h"
#include "server/src/session/streams.h"
#include "server/src/session/summaries.h"
#include "server/src/session/task_requests.h"
#include "server/src/session/terminal_requests.h"

namespace vemor::session {

namespace {

constexpr std::string_view kDefaultName = "Telefon";
constexpr std::uint32_t kNotPairedCode = 2;
constexpr std::string_view kNotPaired = "zařízení není spárované";
constexpr std::uint32_t kVersionCode = 1;
constexpr std::uint32_t kTokenRefusedCode = 4;
constexpr std::string_view kTokenRefused = "párovací kód je neplatný, použitý nebo prošlý";

// A connection from a Relay bridge's socket came through the Relay, although
// its address is a loopback one.
messages::LinkKind link_kind_of(const ConnectionContext& connection) {
  return relay::is_relay_address(connection.connection.remote_address()) ? messages::LinkKind::Relay
                                                                          : messages::LinkKind::Direct;
}

bool answers_without_pairing(const messages::ControlMessage& message) {
  return std::holds_alternative<messages::Hello>(message) || std::holds_alternative<messages::Ping>(message) ||
         std::holds_alternative<messages::Pong>(message);
}

std::string name_of(const store::Store& store, std::string_view fingerprint) {
  for (const auto& client : store.clients().clients) {
    if (client.fingerprint == fingerprint) return client.name;
  }
  return std::string(kDefaultName);
}

// A Welcome makes the device's live session, unless the connection has ended
// meanwhile.
asio::awaitable<Result<void>> handle_hello(std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<ConnectionContext> connection,
                                                   const OutgoingSender& outgoing, const messages::Hello& hello) {
  const std::string& fingerprint = connection->fingerprint;
  if (hello.version_major != kProtocolMajor) {
    logger().warn("control: a Client with major version {} was refused", hello.version_major);
    send_control(outgoing, messages::Reject{kVersionCode, fmt::format("Server mluví verzí {}", kProtocolMajor)});
    co_return Result<void>();
  }

  std::vector<messages::ConversationSummary> summaries;
  {
    auto store = co_await shared->store.lock();
    if (!store->clients().contains(fingerprint)) {
      std::optional<PairingOffer> offer;
      {
        auto slot = co_await shared->pairing_offer.lock();
        offer = *slot;
      }
      if (!offer_accepts(offer, hello.pairing_token, unix_now())) {
        logger().warn("pairing: the token from {} was refused", short_fingerprint(fingerprint));
        store.unlock();
        send_control(outgoing, messages::Reject{kTokenRefusedCode, std::string(kTokenRefused)});
        co_return Result<void>();
      }
      auto* clients = &*store;
      const auto paired_at = unix_now();
      // Named, not a temporary in the co_await: g++ 12 destroys those twice.
      auto authorize = [clients, &fingerprint, paired_at] {
        return clients->authorize_client(fingerprint, kDefaultName, paired_at);
      };
      auto authorized = co_await rt::blocking(std::move(authorize));
      CO_TRY(std::move(authorized));
      channel::add_paired_device(*shared->paired, fingerprint);
      // The offer ends before the store is let go: a second device with the
      // same token, waiting for the store, must find it used. Only this
      // token's offer ends; one made by a `pair` meanwhile stays open.
      std::optional<Bytes> used = offer->token;
      co_await end_pairing_offer(shared, std::move(used));
      logger().info("pairing: Client {} written down", short_fingerprint(fingerprint));
    }
    auto name = name_of(*store, fingerprint);
    // The last connection is noted once per connection, and the store keeps
    // it to the minute: a phone saying Hello over and over costs no writes,
    // nor a trip to the blocking pool.
    const auto now = unix_now();
    if (!connection->touched.exchange(true) && store->touch_due(fingerprint, now)) {
      auto* clients = &*store;
      auto touch = [clients, &fingerprint, now] { return clients->touch_client(fingerprint, now); };
      auto touched = co_await rt::blocking(std::move(touch));
      CO_TRY(std::move(touched));
    }
    {
      auto sessions = co_await shared->live_sessions.lock();
      if (!connection->ended) {
        std::erase_if(*sessions, [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
        sessions->push_back(LiveSession{fingerprint, std::move(name), hello.language, outgoing, connection->id,
                                        std::make_shared<std::atomic<bool>>(true), unix_now(),
                                        link_kind_of(*connection)});
        logger().info("session: serving {} device(s)", sessions->size());
      }
    }
    summaries = conversation_summaries(*store);
  }

  messages::Welcome welcome;
  welcome.version_major = kProtocolMajor;
  welcome.version_minor = 0;
  welcome.session_id = unix_now();
  welcome.link_kind = link_kind_of(*connection);
  welcome.agent_state = co_await agent_state(shared);
  welcome.preview_targets = shared->settings->preview_targets;
  welcome.allowed_ports = shared->settings->allowed_ports;
  welcome.nova_verze = shared->new_version.subscribe().get();
  bool local = false;
  {
    auto devices = co_await shared->local_devices.lock();
    local = devices->contains(fingerprint);
  }
  if (local) {
    // Mostly the proof file is the one read before: answered here, with no
    // trip to another thread. Otherwise found (the proof written anew and
    // flushed when its file is gone) on the blocking pool: a busy disk can
    // take seconds over a flush.
    welcome.local = cached_local_project(*shared);
    if (!welcome.local) {
      auto find = [shared] { return local_project(*shared); };
      welcome.local = co_await rt::blocking(std::move(find));
    }
  }
  auto encode = [&welcome](std::vector<messages::ConversationSummary> list) {
    welcome.conversation = std::move(list);
    return messages::encode_control(welcome);
  };
  queue_frame(outgoing, fit_summaries(std::move(summaries), encode));
  co_return Result<void>();
}

// Whether the device's live session is the one that sends through `outgoing`.
asio::awaitable<bool> registered_here(std::shared_ptr<SessionShared> shared, std::uint64_t outgoing_id) {
  auto sessions = co_await shared->live_sessions.lock();
  co_return std::any_of(sessions->begin(), sessions->end(),
                        [&](const LiveSession& s) { return s.outgoing.id() == outgoing_id; });
}

}  // namespace

bool offer_accepts(const std::optional<PairingOffer>& offer, const std::optional<Bytes>& token, std::uint64_t now) {
  // An offer without a token would let in anyone who presents an empty one.
  if (!offer || !token || offer->token.empty()) return false;
  if (offer->expires_unix != 0 && offer->expires_unix <= now) return false;
  return crypto::constant_time_equal(*token, offer->token);
}

asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared, std::optional<Bytes> used) {
  auto slot = co_await shared->pairing_offer.lock();
  if (used && (!*slot || (*slot)->token != *used)) co_return;
  slot->reset();
  auto state_dir = shared->settings->state_dir;
  auto remove_file = [state_dir] { write_pairing_offer(state_dir, std::nullopt); };
  co_await rt::blocking(std::move(remove_file));
  channel::set_pairing_open(*shared->paired, false);
}

asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared) {
  std::optional<Bytes> any;
  co_await end_pairing_offer(std::move(shared), std::move(any));
}

asio::awaitable<void> store_pairing_offer(std::shared_ptr<SessionShared> shared, PairingOffer offer) {
  auto slot = co_await shared->pairing_offer.lock();
  auto state_dir = shared->settings->state_dir;
  std::optional<PairingOffer> kept = offer;
  auto write_file = [state_dir, kept] { write_pairing_offer(state_dir, kept); };
  co_await rt::blocking(std::move(write_file));
  *slot = std::move(offer);
  channel::set_pairing_open(*shared->paired, true);
}

namespace {

// The identity of a file as fstat/stat give it: another file, or the same
// one written since, differs in one of these.
LocalProjectCache::FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The 32 bytes of the proof file, read with a bound; nothing when it is not
// a regular file of exactly that size. Notes the file it read.
std::optional<Bytes> read_proof(const std::filesystem::path& path, LocalProjectCache& cache) {
  struct stat st {};
  auto content = fs::read_small_file(path, 32, &st);
  if (!content || content->size() != 32) return std::nullopt;
  cache.proof_file = stamp_of(st);
  return to_bytes(*content);
}

messages::LocalProject project_of(const SessionShared& shared, const LocalProjectCache& cache,
                                  const std::filesystem::path& proof_path, Bytes proof) {
  messages::LocalProject project;
  project.dir = cache.dir.string();
  project.proof_path = proof_path.string();
  project.proof = std::move(proof);
  project.excluded = shared.settings->mirror.excluded_paths;
  project.extensions = shared.settings->mirror.document_extensions;
  return project;
}

}  // namespace

std::optional<messages::LocalProject> local_project(const SessionShared& shared) {
  auto& cache = shared.local_project_cache;
  std::lock_guard lock(cache.lock);
  // The real paths stay what they are while the Server runs: found once.
  if (cache.dir.empty() || cache.state.empty()) {
    std::error_code ec;
    auto dir = std::filesystem::canonical(shared.settings->working_dir, ec);
    if (ec) return std::nullopt;
    auto state = std::filesystem::canonical(shared.settings->state_dir, ec);
    if (ec) return std::nullopt;
    cache.dir = std::move(dir);
    cache.state = std::move(state);
  }
  auto proof_path = cache.state / "local-proof";
  // The paths travel as text: one that is not UTF-8 would make the phone
  // refuse the whole Welcome.
  if (!text::is_utf8(cache.dir.native()) || !text::is_utf8(proof_path.native())) return std::nullopt;
  // The proof is read again only when its file is not the one read last:
  // one stat for each Hello.
  struct stat st {};
  Bytes proof;
  if (!cache.proof.empty() && ::stat(proof_path.c_str(), &st) == 0 && stamp_of(st) == cache.proof_file) {
    proof = cache.proof;
  } else if (auto read = read_proof(proof_path, cache)) {
    cache.proof = *read;
    proof = std::move(*read);
  } else {
    proof = crypto::random_bytes(32);
    if (!fs::write_file_atomic(proof_path, as_chars(proof), {.mode = 0600})) return std::nullopt;
    // Read back from the file at the next Hello: what is on the disk counts.
    cache.proof.clear();
  }
  return project_of(shared, cache, proof_path, std::move(proof));
}

std::optional<messages::LocalProject> cached_local_project(const SessionShared& shared) {
  auto& cache = shared.local_project_cache;
  // Held while local_project() reads or writes the file: not waited for.
  std::unique_lock lock(cache.lock, std::try_to_lock);
  if (!lock.owns_lock() || cache.dir.empty() || cache.state.empty() || cache.proof.empty()) return std::nullopt;
  auto proof_path = cache.state / "local-proof";
  if (!text::is_utf8(cache.dir.native()) || !text::is_utf8(proof_path.native())) return std::nullopt;
  struct stat st {};
  if (::stat(proof_path.c_str(), &st) != 0 || stamp_of(st) != cache.proof_file) return std::nullopt;
  return project_of(shared, cache, proof_path, cache.proof);
}

namespace {

// Starts the stream's share of the Server messages for every Client once, and
// stops it when the handler returns however it does.
class Forwarding {
 public:
  Forwarding(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing, std::string fingerprint,
             quic::Connection connection)
      : shared_(std::move(shared)),
        outgoing_(std::move(outgoing)),
        fingerprint_(std::move(fingerprint)),
        connection_(std::move(connection)) {}
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  ~Forwarding() { stop_->store(true); }

  // Listens from before a Hello's answer reads any state: what is sent to
  // every Client meanwhile is forwarded behind that answer, not lost.
  void listen() {
    if (!started_) pending_ = shared_->server_messages.subscribe();
  }
  // The Hello made no live session: nothing is kept for it.
  void forget() { pending_ = {}; }
  bool started() const { return started_; }

  void start(const asio::any_io_executor& executor) {
    if (started_) return;
    started_ = true;
    auto subscription = pending_ ? std::move(pending_) : shared_->server_messages.subscribe();
    rt::spawn(executor, forward_broadcast_task(std::move(subscription), outgoing_, stop_, fingerprint_, connection_),
              "broadcast forwarder");
  }

 private:
  std::shared_ptr<SessionShared> shared_;
  OutgoingSender outgoing_;
  std::string fingerprint_;
  quic::Connection connection_;
  rt::Broadcast<Bytes>::Receiver pending_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  bool started_ = false;
};

}  // namespace

asio::awaitable<Result<void>> handle_control_stream(std::shared_ptr<SessionShared> shared,
                                                    std::shared_ptr<ConnectionContext> connection,
                                                    OutgoingSender outgoing, stream::FrameReader reader) {
  const std::string& fingerprint = connection->fingerprint;
  auto executor = co_await asio::this_coro::executor;
  Forwarding forwarding(shared, outgoing, fingerprint, connection->connection);
  bool paired = false;
  StreamTools tools(executor, shared->settings->working_dir, fingerprint, outgoing);
  while (true) {
    auto frame = co_await stream::read_frame(reader);
    if (!frame) co_return fail(std::move(frame.error()));
    if (!*frame) co_return Result<void>();
    auto decoded = messages::decode_control((*frame)->type, (*frame)->body);
    if (!decoded) {
      logger().debug("control: {}", decoded.error().joined());
      continue;
    }
    auto& message = *decoded;
    // Any answer may be as large as the Client's limit: it waits for room
    // rather than pass the bound of a queue the Client is still reading.
    // A Pong owes no room and goes out ahead of what waits.
    bool small = std::holds_alternative<messages::Ping>(message) || std::holds_alternative<messages::Pong>(message);
    Room room = Room::ready;
    if (!small) {
      auto waited = co_await wait_for_room(outgoing, kOutgoingLimit / 2, kUnreadPatience);
      room = waited;
    }
    if (room == Room::stalled) {
      warn_stalled(fingerprint, stream::StreamKind::Control, kUnreadPatience);
      connection->connection.close(kNotReadCode, "the Control stream is not read");
      co_return Result<void>();
    }

    // What a device sent stays readable after its connection was closed,
    // queued behind a request that took long. A revocation is what may have
    // closed it: from then on the device must still be paired for each
    // message to be served.
    if ((!paired || connection->connection.is_closed()) && !answers_without_pairing(message)) {
      paired = co_await is_paired(shared, fingerprint);
      if (!paired) {
        logger().warn("control: a message from the unpaired device {} was refused", short_fingerprint(fingerprint));
        send_control(outgoing, messages::Error{kNotPairedCode, std::string(kNotPaired)});
        continue;
      }
    }

    if (auto* hello = std::get_if<messages::Hello>(&message)) {
      forwarding.listen();
      auto answered = co_await handle_hello(shared, connection, outgoing, *hello);
      if (!answered) co_return answered;
      // After a Welcome, or a Reject on a stream that said Hello before: the
      // Agent's state follows while this stream is the device's live session
      // (a newer Hello of the device, or the end of the connection, may have
      // taken it away already).
      bool live = co_await registered_here(shared, outgoing.id());
      if (live) {
        auto info = co_await agent_info(shared);
        send_control(outgoing, info);
        send_control(outgoing, agent_login_snapshot(*shared));
        forwarding.start(executor);
      } else {
        forwarding.forget();
      }
    } else if (std::holds_alternative<messages::Ping>(message)) {
      outgoing.pong();
    } else if (std::holds_alternative<messages::Pong>(message)) {
      // Nothing to answer.
    } else if (is_conversation_request(message)) {
      auto handled =
          co_await handle_conversation_request(shared, fingerprint, outgoing, std::move(message), forwarding.started());
      if (!handled) co_return handled;
    } else if (is_server_only(message)) {
      logger().debug("control: {} does not belong here from the Client", messages::describe(message));
    } else if (is_git_request(message)) {
      co_await answer_git_request(shared, std::move(message), outgoing);
    } else if (auto* complete = std::get_if<messages::CommandComplete>(&message)) {
      co_await tools.complete(std::move(*complete));
    } else if (tools.handle(message)) {
      // Answered by the stream's terminals and command shell.
    } else if (is_task_request(message)) {
      auto served = co_await serve_task_request(shared, fingerprint, outgoing, std::move(message));
      if (!served) co_return served;
    } else if (auto* schedules = std::get_if<messages::Schedules>(&message)) {
      co_await handle_schedules_request(shared, std::move(schedules->request), outgoing);
    } else if (std::holds_alternative<messages::AgentLoginStart>(message)) {
      co_await start_agent_login(shared);
    } else if (auto* code = std::get_if<messages::AgentLoginCode>(&message)) {
      co_await handle_agent_login_code(shared, std::move(code->code));
    } else if (auto* choose = std::get_if<messages::AgentChoose>(&message)) {
      co_await choose_agent(shared, std::move(choose->agent));
    } else {
      logger().debug("control: not served here, dropped: {}", messages::describe(message));
    }
  }
}

}  // namespace vemor::session
