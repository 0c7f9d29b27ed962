#include "tests/support/session_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kernel/src/frame.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/session/connection.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/outgoing.h"
#include "server/src/session/recording.h"

namespace vemor::testing {

std::string agent_host_fixture() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

std::vector<std::string> stand_in_command(std::vector<std::string> words) {
  std::vector<std::string> command{"node", agent_host_fixture()};
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

SessionFixture::SessionFixture(std::vector<std::string> agent_command, std::function<void(main::Settings&)> adjust,
                               std::size_t event_room) {
  std::filesystem::create_directories(project_dir());
  main::Settings settings;
  settings.state_dir = state_dir();
  settings.working_dir = std::filesystem::canonical(project_dir());
  settings.agent_command = std::move(agent_command);
  if (adjust) adjust(settings);
  auto store = store::load_server_state(settings.state_dir).value();
  auto identity = identity::load_or_create(settings.state_dir, "server").value();
  shared = session::start_session(runtime.executor(), std::make_shared<const main::Settings>(std::move(settings)),
                                  std::move(store), std::move(identity), event_room);
}

namespace {

asio::awaitable<messages::ConversationId> create(std::shared_ptr<session::SessionShared> shared) {
  auto store = co_await shared->store.lock();
  co_return store->create_conversation(session::unix_now()).value();
}

asio::awaitable<std::vector<messages::Event>> copy_events(std::shared_ptr<session::SessionShared> shared,
                                                          messages::ConversationId id) {
  auto store = co_await shared->store.lock();
  auto* c = store->conversation(id);
  co_return c ? c->events : std::vector<messages::Event>{};
}

asio::awaitable<bool> set_running(std::shared_ptr<session::SessionShared> shared, messages::ConversationId id,
                                  bool start) {
  auto store = co_await shared->store.lock();
  auto* c = store->conversation(id);
  if (!c) co_return false;
  if (start) {
    c->running = conversation::RunningTurn{"prompt", {}, 1, false};
    c->running_since = session::unix_now();
  }
  co_return c->running.has_value();
}

asio::awaitable<std::optional<Bytes>> next_frame(rt::Broadcast<Bytes>::Receiver* receiver,
                                                 std::chrono::milliseconds limit) {
  auto got = co_await rt::timeout(limit, receiver->recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

asio::awaitable<session::OutgoingReceiver> add_session(std::shared_ptr<session::SessionShared> shared,
                                                       std::string fingerprint, std::string language) {
  auto [sender, receiver] = session::make_outgoing(fingerprint, stream::StreamKind::Control, [] {});
  auto sessions = co_await shared->live_sessions.lock();
  sessions->push_back(session::LiveSession{std::move(fingerprint), "Telefon", std::move(language), sender, 0,
                                           std::make_shared<std::atomic<bool>>(true), session::unix_now(),
                                           messages::LinkKind::Direct});
  co_return std::move(receiver);
}

asio::awaitable<void> serve_connections(quic::Endpoint endpoint, std::shared_ptr<session::SessionShared> shared) {
  auto executor = co_await asio::this_coro::executor;
  while (auto incoming = co_await endpoint.accept()) {
    rt::spawn(executor, session::serve_connection(shared, std::move(*incoming)), "connection");
  }
}

}  // namespace

messages::Event SessionFixture::record(const messages::ConversationId& id, messages::AgentEvent event) {
  auto recorded = run(session::record_event(shared, id, std::move(event)));
  EXPECT_TRUE(recorded) << recorded.error().joined();
  return recorded.value_or(messages::Event{});
}

void SessionFixture::hold_recording(bool held) {
  std::lock_guard lock(shared->recording.lock);
  shared->recording.writing = held;
}

std::size_t SessionFixture::waiting_events() {
  std::lock_guard lock(shared->recording.lock);
  return shared->recording.waiting.size();
}

session::OutgoingReceiver SessionFixture::add_live_session(const std::string& fingerprint, std::string language) {
  return run(add_session(shared, fingerprint, std::move(language)));
}

void SessionFixture::serve(quic::Endpoint endpoint) {
  rt::spawn(runtime.executor(), serve_connections(std::move(endpoint), shared), "accept");
}

messages::ConversationId SessionFixture::create_conversation() { return run(create(shared)); }

std::vector<messages::Event> SessionFixture::events(const messages::ConversationId& id) {
  return run(copy_events(shared, id));
}

void SessionFixture::start_turn(const messages::ConversationId& id) { (void)run(set_running(shared, id, true)); }

bool SessionFixture::turn_running(const messages::ConversationId& id) { return run(set_running(shared, id, false)); }

ServerMessages::ServerMessages(SessionFixture& fixture)
    : fixture_(&fixture), receiver_(fixture.shared->server_messages.subscribe()) {}

std::optional<messages::ControlMessage> ServerMessages::next(std::chrono::milliseconds limit) {
  auto frame = fixture_->run(next_frame(&receiver_, limit));
  if (!frame) return std::nullopt;
  auto parsed = frame::parse(*frame).value();
  if (!parsed) return std::nullopt;
  auto message = messages::decode_control(parsed->frame.type, parsed->frame.body);
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace vemor::testing
