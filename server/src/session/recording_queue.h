// The events waiting to be recorded while a group is being written: they
// are numbered, appended and flushed together in the next group.
#pragma once

#include <mutex>
#include <vector>

#include "kernel/src/messages/event.h"
#include "platform/error.h"
#include "platform/rt/oneshot.h"

namespace vemor::session {

struct WaitingEvent {
  messages::ConversationId conversation{};
  messages::AgentEvent event;
  // Told the event as stored, or the store's error, once its group is done.
  rt::Oneshot<Result<messages::Event>>::Sender done;
};

struct RecordingQueue {
  std::mutex lock;
  std::vector<WaitingEvent> waiting;
  // A task is writing groups; it takes what waits before it stops.
  bool writing = false;
};

}  // namespace vemor::session
