#include "server/src/session/control_stream.h"

#include <asio/this_coro.hpp>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "server/src/session/connection.h"
#include "server/src/session/control_conversations.h"
#include "server/src/session/git_requests.h"
#include "server/src/session/schedule_requests.h"
#include "server/src/session/server_state.h"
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

void send(const OutgoingSender& outgoing, const messages::ControlMessage& message) {
  queue_frame(outgoing, messages::encode_control(message));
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

asio::awaitable<Result<void>> handle_hello(std::shared_ptr<SessionShared> shared, const std::string& fingerprint,
                                           const OutgoingSender& outgoing, const messages::Hello& hello) {
  if (hello.version_major != kProtocolMajor) {
    logger().warn("control: a Client with major version {} was refused", hello.version_major);
    send(outgoing, messages::Reject{kVersionCode, fmt::format("Server mluví verzí {}", kProtocolMajor)});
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
        send(outgoing, messages::Reject{kTokenRefusedCode, std::string(kTokenRefused)});
        co_return Result<void>();
      }
      CO_TRY(store->authorize_client(fingerprint, kDefaultName, unix_now()));
      channel::add_paired_device(*shared->paired, fingerprint);
      // The offer ends before the store is let go: a second device with the
      // same token, waiting for the store, must find it used.
      co_await end_pairing_offer(shared);
      logger().info("pairing: Client {} written down", short_fingerprint(fingerprint));
    }
    {
      auto sessions = co_await shared->live_sessions.lock();
      auto name = name_of(*store, fingerprint);
      CO_TRY(store->touch_client(fingerprint, unix_now()));
      std::erase_if(*sessions, [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
      sessions->push_back(LiveSession{fingerprint, std::move(name), hello.language, outgoing,
                                      std::make_shared<std::atomic<bool>>(true), unix_now(),
                                      messages::LinkKind::Direct});
      logger().info("session: serving {} device(s)", sessions->size());
    }
    for (const auto& [id, conversation] : store->conversations()) summaries.push_back(conversation.summary());
  }

  messages::Welcome welcome;
  welcome.version_major = kProtocolMajor;
  welcome.version_minor = 0;
  welcome.session_id = unix_now();
  welcome.link_kind = messages::LinkKind::Direct;
  welcome.agent_state = co_await agent_state(shared);
  welcome.conversation = std::move(summaries);
  welcome.preview_targets = shared->settings->preview_targets;
  welcome.allowed_ports = shared->settings->allowed_ports;
  welcome.nova_verze = shared->new_version.subscribe().get();
  bool local = false;
  {
    auto devices = co_await shared->local_devices.lock();
    local = devices->contains(fingerprint);
  }
  if (local) welcome.local = local_project(*shared);
  send(outgoing, std::move(welcome));
  co_return Result<void>();
}

}  // namespace

bool offer_accepts(const std::optional<PairingOffer>& offer, const std::optional<Bytes>& token, std::uint64_t now) {
  if (!offer || !token) return false;
  if (offer->expires_unix != 0 && offer->expires_unix <= now) return false;
  return crypto::constant_time_equal(*token, offer->token);
}

asio::awaitable<void> end_pairing_offer(std::shared_ptr<SessionShared> shared) {
  write_pairing_offer(shared->settings->state_dir, std::nullopt);
  {
    auto slot = co_await shared->pairing_offer.lock();
    slot->reset();
  }
  channel::set_pairing_open(*shared->paired, false);
}

std::optional<messages::LocalProject> local_project(const SessionShared& shared) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(shared.settings->working_dir, ec);
  if (ec) return std::nullopt;
  auto state = std::filesystem::canonical(shared.settings->state_dir, ec);
  if (ec) return std::nullopt;
  auto proof_path = state / "local-proof";
  Bytes proof;
  if (auto content = fs::read_file(proof_path); content && content->size() == 32) {
    proof = to_bytes(*content);
  } else {
    proof = crypto::random_bytes(32);
    if (!fs::write_file_atomic(proof_path, as_chars(proof), {.mode = 0600})) return std::nullopt;
  }
  messages::LocalProject project;
  project.dir = dir.string();
  project.proof_path = proof_path.string();
  project.proof = std::move(proof);
  project.excluded = shared.settings->mirror.excluded_paths;
  project.extensions = shared.settings->mirror.document_extensions;
  return project;
}

asio::awaitable<Result<void>> handle_control_stream(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                                    OutgoingSender outgoing, stream::FrameReader reader) {
  bool paired = false;
  auto executor = co_await asio::this_coro::executor;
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

    if (!paired && !answers_without_pairing(message)) {
      paired = co_await is_paired(shared, fingerprint);
      if (!paired) {
        logger().warn("control: a message from the unpaired device {} was refused", short_fingerprint(fingerprint));
        send(outgoing, messages::Error{kNotPairedCode, std::string(kNotPaired)});
        continue;
      }
    }

    if (auto* hello = std::get_if<messages::Hello>(&message)) {
      auto answered = co_await handle_hello(shared, fingerprint, outgoing, *hello);
      if (!answered) co_return answered;
      bool live = false;
      {
        auto sessions = co_await shared->live_sessions.lock();
        live = std::any_of(sessions->begin(), sessions->end(),
                           [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
      }
      if (live) {
        auto info = co_await agent_info(shared);
        send(outgoing, info);
        send(outgoing, agent_login_snapshot(*shared));
      }
    } else if (std::holds_alternative<messages::Ping>(message)) {
      send(outgoing, messages::Pong{});
    } else if (std::holds_alternative<messages::Pong>(message)) {
      // Nothing to answer.
    } else if (is_conversation_request(message)) {
      auto handled = co_await handle_conversation_request(shared, fingerprint, outgoing, std::move(message));
      if (!handled) co_return handled;
    } else if (is_server_only(message)) {
      logger().debug("control: {} does not belong here from the Client", messages::describe(message));
    } else if (is_git_request(message)) {
      co_await answer_git_request(shared, std::move(message), outgoing);
    } else if (tools.handle(message)) {
      // Answered by the stream's terminals and command shell.
    } else if (is_task_request(message)) {
      auto served = co_await serve_task_request(shared, fingerprint, outgoing, std::move(message));
      if (!served) co_return served;
    } else if (auto* schedules = std::get_if<messages::Schedules>(&message)) {
      co_await handle_schedules_request(shared, std::move(schedules->request), outgoing);
    } else {
      // The requests of git, tasks, skills, sign-in, terminals, commands,
      // schedules and the like are served by parts not in this build.
      logger().debug("control: not served here, dropped: {}", messages::describe(message));
    }
  }
}

}  // namespace vemor::session
