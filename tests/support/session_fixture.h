// A running session in the test's own process: a fresh state directory and
// project, the store, the identity, the settings, the agent host (usually the
// stand-in) and its event pump, on a runtime of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/messages/control.h"
#include "platform/rt/runtime.h"
#include "server/src/session/shared.h"
#include "tests/support/process.h"

namespace vemor::testing {

// tests/fixtures/agent_host.mjs.
std::string agent_host_fixture();
// "node", the stand-in and its words.
std::vector<std::string> stand_in_command(std::vector<std::string> words = {});

class SessionFixture {
 public:
  // The settings are made for the temporary directory; `adjust` may change
  // them before the session starts.
  explicit SessionFixture(std::vector<std::string> agent_command,
                          std::function<void(main::Settings&)> adjust = nullptr,
                          std::size_t event_room = session::kConversationEventRoom);

  std::filesystem::path state_dir() const { return dir / "state"; }
  std::filesystem::path project_dir() const { return dir / "project"; }

  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  messages::ConversationId create_conversation();
  // A copy of the Conversation's events.
  std::vector<messages::Event> events(const messages::ConversationId& id);
  // Marks a turn as running in the Conversation, as a started Prompt would.
  void start_turn(const messages::ConversationId& id);
  bool turn_running(const messages::ConversationId& id);
  // Recorded through the session, as the Agent's events are.
  messages::Event record(const messages::ConversationId& id, messages::AgentEvent event);
  // Holds the event recorder as if a group were being written: what is
  // recorded meanwhile waits for the next group, which the next event
  // recorded after the hold is let go starts.
  void hold_recording(bool held);
  std::size_t waiting_events();
  // A live session of a device (as after its Hello), foreground; its queue.
  session::OutgoingReceiver add_live_session(const std::string& fingerprint, std::string language = {});
  // Serves every connection the endpoint accepts, as the Server's run loop
  // does, until the endpoint closes.
  void serve(quic::Endpoint endpoint);

  TempDir dir;
  // The layout the Server runs on: what would stall it stalls here too.
  rt::Runtime runtime;
  std::shared_ptr<session::SessionShared> shared;
};

// The Control messages sent to every Client from the moment of subscribing.
class ServerMessages {
 public:
  explicit ServerMessages(SessionFixture& fixture);
  // The next one; nothing when none comes in time.
  std::optional<messages::ControlMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  SessionFixture* fixture_;
  rt::Broadcast<Bytes>::Receiver receiver_;
};

}  // namespace vemor::testing
