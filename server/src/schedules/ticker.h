// The schedule ticker and its runs. Every 20 seconds, or at once when a
// Client asks for a run, the ticker takes the schedules that are due and the
// runs asked for, and starts one run task for each. A run makes sure the
// schedule has a Conversation, hands the text to the Agent as a Prompt or runs
// it as a command, records a Run and sends the list to every Client.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "server/src/schedules/records.h"
#include "server/src/session/shared.h"

namespace vemor::schedules {

struct Timing {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(20);
  std::chrono::steady_clock::duration command_limit = std::chrono::seconds(1800);
};
// The defaults, shortened for tests by VEMOR_TEST_SCHEDULE_TICK_MS and
// VEMOR_TEST_COMMAND_LIMIT_MS (read once; a longer value is ignored).
const Timing& timing();

// Endless; started once with the session.
asio::awaitable<void> schedule_ticker(std::shared_ptr<session::SessionShared> shared);

// One run of a copy of the schedule, taken as due or asked for (`manual`).
asio::awaitable<void> run_schedule(std::shared_ptr<session::SessionShared> shared, Schedule schedule, bool manual);

// The Server is ending: running commands are killed and no run is recorded
// or started any more.
void stop_schedule_runs();

}  // namespace vemor::schedules

namespace vemor::session {

// Starts the ticker, detached, for the life of the Server.
void spawn_schedule_ticker(const asio::any_io_executor& executor, std::shared_ptr<SessionShared> shared);

}  // namespace vemor::session
