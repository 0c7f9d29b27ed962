#include "server/src/session/control_handler.h"

#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/control/pairing.h"
#include "server/src/session/connection.h"
#include "server/src/session/control_stream.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {

class SessionControl final : public control::Handler {
 public:
  SessionControl(std::shared_ptr<SessionShared> shared, rt::Queue<StopRequest>::Sender stop_requests)
      : shared_(std::move(shared)), stop_requests_(std::move(stop_requests)) {}

  asio::awaitable<control::response::Status> status() override {
    control::response::Status status;
    {
      auto sessions = co_await shared_->live_sessions.lock();
      for (const auto& s : *sessions) {
        status.sessions.push_back({s.name, s.fingerprint, std::string(messages::enum_name(s.link_kind)),
                                   s.since_unix});
      }
    }
    const auto& settings = *shared_->settings;
    status.working_dir = settings.working_dir.string();
    status.server_fingerprint = identity::fingerprint_hex(shared_->identity);
    status.uptime_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(uptime(*shared_)).count());
    auto state = co_await agent_state(shared_);
    status.agent_state = std::string(messages::enum_name(state));
    status.unavailable_reason = co_await agent_unavailable_reason(shared_);
    if (settings.has_service()) status.service = settings.service_address;
    {
      auto store = co_await shared_->store.lock();
      status.conversations = store->conversations().size();
      auto root = co_await documents::current_root_hash(shared_->mirror);
      status.mirror_hash = text::hex(root);
      status.free_space_b = free_disk_space(settings.state_dir);
    }
    co_return status;
  }

  asio::awaitable<Result<control::response::Pairing>> pair(std::uint64_t validity_s) override {
    auto pairing = co_await open_pairing(shared_, control::granted_validity(validity_s));
    co_return pairing;
  }

  asio::awaitable<void> pairing_cancel() override { co_await end_pairing_offer(shared_); }

  asio::awaitable<std::vector<control::AuthorizedClient>> clients() override {
    auto store = co_await shared_->store.lock();
    co_return store->clients().clients;
  }

  asio::awaitable<Result<bool>> revoke(std::string hash) override {
    Result<bool> removed = false;
    {
      auto store = co_await shared_->store.lock();
      auto* clients = &*store;
      auto revoke_client = [clients, &hash] { return clients->revoke_client(hash); };
      removed = co_await rt::blocking(std::move(revoke_client));
    }
    if (!removed || !*removed) co_return removed;
    channel::remove_paired_device(*shared_->paired, hash);
    co_await forget_revoked(shared_, std::move(hash));
    co_return true;
  }

  asio::awaitable<void> stop() override { (void)co_await stop_requests_.send(StopRequest{}); }

 private:
  std::shared_ptr<SessionShared> shared_;
  rt::Queue<StopRequest>::Sender stop_requests_;
};

}  // namespace

std::shared_ptr<control::Handler> make_control_handler(std::shared_ptr<SessionShared> shared,
                                                       rt::Queue<StopRequest>::Sender stop_requests) {
  return std::make_shared<SessionControl>(std::move(shared), std::move(stop_requests));
}

asio::awaitable<Result<control::response::Pairing>> open_pairing(std::shared_ptr<SessionShared> shared,
                                                                 std::uint64_t validity_s) {
  auto made = control::make_pairing(*shared->settings, identity::fingerprint_hex(shared->identity), validity_s,
                                    unix_now(), main::random_bytes_32());
  if (!made) co_return fail(std::move(made.error()));
  auto offer = std::move(made->offer);
  co_await store_pairing_offer(shared, std::move(offer));
  co_return std::move(made->answer);
}

}  // namespace vemor::session
