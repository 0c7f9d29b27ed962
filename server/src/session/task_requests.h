// The Control stream's task list and skills requests: the session's side of
// them (the tables it keeps for the Client, the answers on the asking
// Client's own stream); the work itself runs on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// What the upload table keeps at once for all Clients together: eight
// uploads at their size limit, and at most 256 uploads.
inline constexpr std::size_t kTaskUploadsTotalLimit = 8 * 20'971'520;
inline constexpr std::size_t kTaskUploadsCountLimit = 256;

// Whether the message is a task list or skills request served here.
bool is_task_request(const messages::ControlMessage& message);

// Serves one such request of a paired Client; answers go to `outgoing` only.
// Failures are logged and answered as the request says; an error ends the
// Control stream.
asio::awaitable<Result<void>> serve_task_request(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                                 OutgoingSender outgoing, messages::ControlMessage message);

// Appends one chunk to the upload table (a chunk with order 0 starts the
// upload over); an upload past 20 MiB, or one that would take the table past
// its limits, is dropped.
void add_upload_chunk(std::unordered_map<std::uint32_t, Bytes>& uploads, messages::TaskUploadChunk chunk);

}  // namespace vemor::session
