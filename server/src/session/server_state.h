// What every Client is shown of the Server: the Agent's state and why it is
// unavailable, the ServerState broadcast, errors sent to every live session,
// and the AgentInfo / AgentLogin that follow a Welcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Whether the host runs and no reason keeps the Agent from working.
bool agent_can_work(const agent::AgentHost& host);

// Unavailable, then WaitingForApproval, then Working, then Idle.
asio::awaitable<messages::AgentState> agent_state(std::shared_ptr<SessionShared> shared);
asio::awaitable<std::optional<std::string>> agent_unavailable_reason(std::shared_ptr<SessionShared> shared);

// Builds ServerState and sends it on server_messages; never fails.
asio::awaitable<void> publish_server_state(std::shared_ptr<SessionShared> shared);
// Sends Error {code, description} to the Control stream of every live session.
asio::awaitable<void> send_error(std::shared_ptr<SessionShared> shared, std::uint32_t code, std::string description);

asio::awaitable<messages::AgentInfo> agent_info(std::shared_ptr<SessionShared> shared);

// What a Prompt may choose: Claude Code's fixed lists, else what the host
// reported when it was ready.
std::vector<messages::AgentModel> model_choices(const AgentInfoState& info);
std::vector<std::string> effort_choices(const AgentInfoState& info);
// Sends AgentInfo to every Client; an encoding failure drops it.
asio::awaitable<void> send_agent_info(std::shared_ptr<SessionShared> shared);
messages::AgentLogin agent_login_snapshot(SessionShared& shared);
// Replaces the sign-in state every Client is shown and sends it to them.
void set_agent_login_state(SessionShared& shared, std::uint64_t phase, std::string url, std::string message);

// Sends one Control message (such as TasksChanged) to the Control stream of
// every Client that passed Hello, in their order; a stream whose writer has
// ended is skipped. Does not wait for the frames to be sent; gives the
// number of Clients it was queued for.
asio::awaitable<std::size_t> broadcast_to_clients(std::shared_ptr<SessionShared> shared, messages::ControlMessage message);

// Puts one encoded frame on a stream's outgoing queue; a closed queue drops it.
void queue_frame(const OutgoingSender& outgoing, Bytes frame);
// Encodes one Control message and queues it.
void send_control(const OutgoingSender& outgoing, const messages::ControlMessage& message);

}  // namespace vemor::session
