// The Agent event pump: the one task that takes the agent host's messages,
// in their order. Streamed text is merged per Conversation so that a burst
// of small pieces becomes one TextDelta event; every other message goes, after
// the merged text, to the Agent event handler. The end of a turn, which waits
// for a snapshot of the working tree, is handled in a task of its own, with
// what comes for its Conversation meanwhile after it: the other
// Conversations' messages do not wait for that snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/rt/lock.h"
#include "platform/rt/time.h"
#include "server/src/agent/io.h"
#include "server/src/session/shared.h"
#include "server/src/session/text_merger.h"

namespace vemor::session {

using PumpClock = std::function<rt::Clock::time_point()>;

// Runs until the queue's last sender is gone (not while the Server runs).
asio::awaitable<void> agent_event_pump(std::shared_ptr<SessionShared> shared, agent::FromAgentReceiver messages,
                                       PumpClock clock = rt::Clock::now);

// Held while a message of the host is recorded (or merged, or handed to its
// Conversation's lane).
using StartHold = rt::RwLock<std::uint64_t>::ReadGuard;

// The hold for a message of the host's start `start` (0: the running one);
// nothing when that start has been replaced and its turns ended by the
// Server: what it still says belongs to none of them.
asio::awaitable<std::optional<StartHold>> hold_host_start(std::shared_ptr<SessionShared> shared,
                                                          std::uint64_t start);

// Held while the host is replaced under running turns (an Agent switch, a
// sign-in): no message of the host is recorded meanwhile.
using StartsReplacing = rt::RwLock<std::uint64_t>::WriteGuard;

// Returns once what of the host's messages was being recorded is in, and
// holds off the rest: the end of a host that died just now has ended its
// turns by then, and the turns read as running under the hold are the ones
// the replacement ends, each once. Taken before the host's lock, which the
// handling of a message takes.
asio::awaitable<StartsReplacing> hold_host_messages(std::shared_ptr<SessionShared> shared);

// The host's starts below `current` have been replaced, and the Server ends
// their turns: nothing they still say is recorded from now on.
void retire_host_starts(StartsReplacing& replacing, std::uint64_t current);

// Records the text the pump has merged and not written yet, now. An end of a
// turn that the Server records itself (not through the pump) calls it first:
// the text the host wrote before belongs to the turn, not after its end.
asio::awaitable<void> flush_merged_text(std::shared_ptr<SessionShared> shared);

// Records the collected text as TextDelta events (several when it is too
// large for one); a failure is logged and the text is lost.
asio::awaitable<void> flush_agent_text(std::shared_ptr<SessionShared> shared, PendingText pending);

}  // namespace vemor::session
