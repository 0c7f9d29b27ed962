#include "server/src/session/server_state.h"

#include "kernel/src/messages/fit.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vemor::session {

namespace {

constexpr std::string_view kNotSignedIn = "Claude Code na počítači se Serverem není přihlášený.";

// Sign-in phases shown only for a while after they were set.
constexpr auto kFinishedPhaseShown = std::chrono::seconds(600);

// The agent host says how long its version, its lists of models and
// efforts and its reason for not working are: the texts give way at their
// ends first; when that is not enough the lists keep their first entries
// instead, as many as fit beside the texts, whole or cut.
void fit_agent_info(messages::AgentInfo& info) {
  auto size = [&] { return messages::body_size_or_max(messages::encode_control(messages::ControlMessage(info))); };
  if (size() <= frame::kMaxBody) return;
  const std::vector<std::string*> texts{&info.version, &info.reason};
  std::string version = info.version, reason = info.reason;
  messages::shorten_longest(texts, frame::kMaxBody, size);
  if (size() <= frame::kMaxBody) return;
  info.version = std::move(version);
  info.reason = std::move(reason);
  auto models = std::move(info.models);
  auto efforts = std::move(info.efforts);
  auto cap_at = [&](std::size_t cap) {
    info.models.assign(models.begin(), models.begin() + static_cast<std::ptrdiff_t>(std::min(cap, models.size())));
    info.efforts.assign(efforts.begin(),
                        efforts.begin() + static_cast<std::ptrdiff_t>(std::min(cap, efforts.size())));
    return size() <= frame::kMaxBody;
  };
  cap_at(messages::largest_fitting(std::max(models.size(), efforts.size()), cap_at));
  messages::shorten_longest(texts, frame::kMaxBody, size);
}

}  // namespace

// The replies that can grow are cut to fit before they come here; a frame
// that still passes the Client's body limit would only be refused by it.
void queue_frame(const OutgoingSender& outgoing, Bytes frame) {
  if (!messages::frame_fits(frame)) {
    auto length = frame::read_varint(frame);
    auto type = length ? frame::read_varint(ByteView(frame).subspan(length->size)) : std::nullopt;
    logger().warn("session: a reply of type {} has {} B, over the Client's limit of {} B; not sent",
                  type ? type->value : 0, frame.size(), frame::kMaxBody);
    return;
  }
  (void)outgoing.try_send(std::move(frame));
}

void send_control(const OutgoingSender& outgoing, const messages::ControlMessage& message) {
  queue_frame(outgoing, messages::encode_control(message));
}

bool agent_can_work(const agent::AgentHost& host) { return host.has_input() && !host.status; }

asio::awaitable<messages::AgentState> agent_state(std::shared_ptr<SessionShared> shared) {
  {
    auto host = co_await shared->agent_host.lock();
    if (!agent_can_work(*host)) co_return messages::AgentState::Unavailable;
  }
  if (shared->settings->demo && !shared->agent_set_up.load()) co_return messages::AgentState::Unavailable;
  auto store = co_await shared->store.lock();
  bool working = false;
  for (const auto& [id, conversation] : store->conversations()) {
    if (!conversation.pending_approvals().empty()) co_return messages::AgentState::WaitingForApproval;
    if (conversation.running) working = true;
  }
  co_return working ? messages::AgentState::Working : messages::AgentState::Idle;
}

asio::awaitable<std::optional<std::string>> agent_unavailable_reason(std::shared_ptr<SessionShared> shared) {
  {
    auto host = co_await shared->agent_host.lock();
    if (host->status) co_return host->status;
  }
  if (shared->settings->demo && !shared->agent_set_up.load()) co_return std::string(kNotSignedIn);
  co_return std::nullopt;
}

asio::awaitable<void> publish_server_state(std::shared_ptr<SessionShared> shared) {
  messages::ServerState state;
  {
    auto store = co_await shared->store.lock();
    for (const auto& [id, conversation] : store->conversations()) {
      auto pending = conversation.pending_approvals().size();
      if (pending == 0) continue;
      if (state.pending_conversation.empty()) state.pending_conversation = text::hex(id);
      state.pending_approvals += static_cast<std::uint32_t>(pending);
    }
  }
  {
    auto store = co_await shared->store.lock();
    for (const auto& [id, conversation] : store->conversations()) {
      if (conversation.running) {
        state.working_conversation = text::hex(id);
        break;
      }
    }
  }
  state.agent_state = co_await agent_state(shared);
  {
    auto store = co_await shared->store.lock();
    for (const auto& [id, conversation] : store->conversations()) {
      if (!conversation.running) continue;
      if (auto tool = conversation.current_tool()) state.activity = *tool;
    }
  }
  state.nova_verze = shared->new_version.subscribe().get();
  auto encoded = messages::encode_control(messages::ControlMessage(state));
  if (!messages::frame_fits(encoded)) {
    // A tool's name is the agent host's to choose, as long as its event
    // allows: beside the other fields its end gives way, so that every
    // phone still reads the state.
    messages::shorten_longest({&state.activity}, frame::kMaxBody, [&] {
      return messages::body_size_or_max(messages::encode_control(messages::ControlMessage(state)));
    });
    encoded = messages::encode_control(messages::ControlMessage(std::move(state)));
  }
  shared->server_messages.send(std::move(encoded));
}

asio::awaitable<void> send_error(std::shared_ptr<SessionShared> shared, std::uint32_t code, std::string description) {
  // The agent host's reason for refusing Prompts is as long as it says:
  // its end gives way rather than the phones learn nothing.
  messages::shorten_longest({&description}, frame::kMaxBody, [&] {
    messages::ControlMessage error = messages::Error{code, description};
    return messages::body_size_or_max(messages::encode_control(error));
  });
  messages::ControlMessage error = messages::Error{code, std::move(description)};
  auto reached = co_await broadcast_to_clients(shared, std::move(error));
  if (reached == 0) logger().debug("session: an error with no Session, discarding it");
}

asio::awaitable<std::size_t> broadcast_to_clients(std::shared_ptr<SessionShared> shared,
                                                  messages::ControlMessage message) {
  auto frame = messages::encode_control(message);
  auto sessions = co_await shared->live_sessions.lock();
  for (const auto& session : *sessions) queue_frame(session.outgoing, frame);
  co_return sessions->size();
}

asio::awaitable<messages::AgentInfo> agent_info(std::shared_ptr<SessionShared> shared) {
  messages::AgentInfo info;
  {
    auto state = co_await shared->agent_info.lock();
    info.agent = state->agent;
    info.version = state->version;
    info.models = model_choices(*state);
    info.efforts = effort_choices(*state);
  }
  auto state = co_await agent_state(shared);
  info.available = state != messages::AgentState::Unavailable;
  if (!info.available) {
    auto reason = co_await agent_unavailable_reason(shared);
    info.reason = reason.value_or("");
  }
  fit_agent_info(info);
  co_return info;
}

std::vector<messages::AgentModel> model_choices(const AgentInfoState& info) {
  if (info.agent != "claude") return info.models;
  std::vector<messages::AgentModel> models;
  for (std::string_view id : {"opus", "sonnet", "haiku", "fable"}) {
    std::string name(id);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    models.push_back({std::string(id), std::move(name)});
  }
  return models;
}

std::vector<std::string> effort_choices(const AgentInfoState& info) {
  if (info.agent != "claude") return info.efforts;
  return {"low", "medium", "high", "xhigh", "max"};
}

asio::awaitable<void> send_agent_info(std::shared_ptr<SessionShared> shared) {
  auto info = co_await agent_info(shared);
  shared->server_messages.send(messages::encode_control(messages::ControlMessage(std::move(info))));
}

void set_agent_login_state(SessionShared& shared, std::uint64_t phase, std::string url, std::string message) {
  // The link, the code and the last line come from a vendor's CLI, which
  // decides how long they are: their ends give way, so that every phone,
  // also one that connects later, still learns the phase.
  messages::shorten_longest({&url, &message}, frame::kMaxBody, [&] {
    auto encoded = messages::encode_control(messages::ControlMessage(messages::AgentLogin{phase, url, message}));
    return messages::body_size_or_max(encoded);
  });
  messages::AgentLogin login{phase, url, message};
  {
    std::lock_guard lock(shared.login_state_lock);
    shared.login_state = AgentLoginState{std::move(url), std::move(message), static_cast<std::uint32_t>(phase),
                                         std::chrono::steady_clock::now()};
  }
  shared.server_messages.send(messages::encode_control(messages::ControlMessage(std::move(login))));
}

messages::AgentLogin agent_login_snapshot(SessionShared& shared) {
  std::lock_guard lock(shared.login_state_lock);
  const auto& state = shared.login_state;
  bool shown = state.phase == 1 || state.phase == 2 || state.phase == 5 ||
               ((state.phase == 3 || state.phase == 4) &&
                std::chrono::steady_clock::now() - state.set_at < kFinishedPhaseShown);
  messages::AgentLogin login;
  if (shown) {
    login.phase = state.phase;
    login.url = state.url;
    login.message = state.message;
  }
  return login;
}

}  // namespace vemor::session
