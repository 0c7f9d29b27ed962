#include "tests/support/session_state.h"

#include <gtest/gtest.h>

#include "server/src/pairing_offer.h"
#include "server/src/session/recording.h"

namespace vemor::testing {

SessionState::SessionState(std::function<void(main::Settings&)> adjust, std::size_t event_room) {
  std::filesystem::create_directories(dir / "project");
  auto settings = std::make_shared<main::Settings>();
  settings->state_dir = dir / "state";
  settings->working_dir = std::filesystem::canonical(dir / "project");
  if (adjust) adjust(*settings);
  auto store = store::load_server_state(settings->state_dir).value();
  shared = session::start_session(std::move(settings), std::move(store), identity::generate("server").value(),
                                  event_room);
}

SessionState::~SessionState() {
  rt.shutdown();
  shared.reset();
}

messages::ConversationId SessionState::new_conversation() {
  auto store = shared->store.try_lock();
  EXPECT_TRUE(store.has_value());
  return (*store)->create_conversation(session::unix_now()).value();
}

messages::Event SessionState::record(const messages::ConversationId& conversation, messages::AgentEvent event) {
  auto recorded = run(session::record_event(shared, conversation, std::move(event)));
  EXPECT_TRUE(recorded) << recorded.error().joined();
  return recorded.value_or(messages::Event{});
}

session::OutgoingReceiver SessionState::add_live_session(const std::string& fingerprint, std::string language) {
  auto [sender, receiver] = rt::Queue<Bytes>::unbounded();
  auto sessions = shared->live_sessions.try_lock();
  EXPECT_TRUE(sessions.has_value());
  (*sessions)->push_back(session::LiveSession{fingerprint, "Telefon", std::move(language), sender,
                                              std::make_shared<std::atomic<bool>>(true), session::unix_now(),
                                              messages::LinkKind::Direct});
  return std::move(receiver);
}

}  // namespace vemor::testing
