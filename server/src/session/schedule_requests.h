// The schedules editor of the Client: each Schedules request (list, save,
// delete, run) is answered with one SchedulesState carrying the whole list
// and, when the request failed, why. After every run the same list goes to
// every Client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/bytes.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Answers one Schedules message on this Control stream only. Never fails and
// logs nothing: every failure becomes the answer's error.
asio::awaitable<void> handle_schedules_request(std::shared_ptr<SessionShared> shared, std::string request,
                                               OutgoingSender outgoing);

// Sends the whole list to every open Control stream; with nobody connected
// nothing is sent.
asio::awaitable<void> send_schedules_list(std::shared_ptr<SessionShared> shared);

// The SchedulesState frame of the list as it stands, at `now`. A list too
// large for one frame drops, until it fits: the outputs of the oldest runs,
// then the oldest runs, then the schedules at its end. An error too long to
// leave room for the schedules (one echoing a large request) is cut first.
Bytes schedules_state_frame(const schedules::ScheduleStore& store, std::uint64_t now,
                            std::optional<std::string> error);

}  // namespace vemor::session
