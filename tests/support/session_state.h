// The session's shared state in-process, over a fresh state directory and
// project, with the runtime to drive it: for tests of the session's
// operations without a Server process or a network.
#pragma once

#include <functional>
#include <memory>

#include "platform/rt/runtime.h"
#include "server/src/session/shared.h"
#include "tests/support/process.h"

namespace vemor::testing {

struct SessionState {
  explicit SessionState(std::function<void(main::Settings&)> adjust = {},
                        std::size_t event_room = session::kConversationEventRoom);
  ~SessionState();

  template <class T>
  T run(asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }

  messages::ConversationId new_conversation();
  // Recorded through the session, as the Agent's events are.
  messages::Event record(const messages::ConversationId& conversation, messages::AgentEvent event);
  // A live session for a device (as after its Hello), with its queue.
  session::OutgoingReceiver add_live_session(const std::string& fingerprint, std::string language = {});

  TempDir dir;
  rt::Runtime rt;
  std::shared_ptr<session::SessionShared> shared;
};

}  // namespace vemor::testing
