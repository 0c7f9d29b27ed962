// Tasks handed to the Agent: the task list's start button (TasksDispatch),
// and what the end of each of the Agent's turns does with tasks: the plan
// becomes tasks, the handed-over tasks move to review, the next queued batch
// goes out, or else the watchdog feeds the next Todo tasks.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// TasksDispatch from a paired Client: up to five chosen tasks as one Prompt
// in the named (else the current) Conversation, the rest queued for the
// following turns. No answer when there is nothing to hand over; a refused
// hand-over leaves neither batch nor queue behind. An error (no Conversation
// can be chosen, the Prompt cannot be placed) ends the Control stream.
asio::awaitable<Result<void>> dispatch_tasks(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                             messages::TasksDispatch request);

// The task steps of a turn's end in the Conversation, after the turn was
// recorded and ended: plan to tasks, tasks to review, the next queued batch,
// then the watchdog. An error is that of recording or submitting a Prompt.
asio::awaitable<Result<void>> tasks_after_turn(std::shared_ptr<SessionShared> shared,
                                               messages::ConversationId conversation);

}  // namespace vemor::session
