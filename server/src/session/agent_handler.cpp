#include "server/src/session/agent_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/src/topic.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/approvals.h"
#include "server/src/session/recording.h"
#include "server/src/session/server_state.h"
#include "server/src/session/turn_end.h"
#include "server/src/state/usage.h"

namespace vemor::session {

namespace {

namespace m = messages;
namespace fa = agent::from_agent;

constexpr std::string_view kRestarted = "Agent spadl; Server ho spustil znovu.";

asio::awaitable<Result<void>> record(std::shared_ptr<SessionShared> shared, m::ConversationId id,
                                     m::AgentEvent event) {
  auto recorded = co_await record_event(std::move(shared), id, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return Result<void>();
}

// The host's first answer after a sign-in restarted it ends that sign-in,
// unless a newer one has started since.
bool ends_awaited_sign_in(const std::shared_ptr<SessionShared>& shared) {
  if (!shared->login_awaits_ready.exchange(false)) return false;
  return is_current_job(shared, shared->login_awaits_ready_job.load());
}

asio::awaitable<Result<void>> on_ready(std::shared_ptr<SessionShared> shared, fa::Ready ready) {
  logger().info("agent: the host is ready ({})", ready.version);
  {
    auto host = co_await shared->agent_host.lock();
    host->status.reset();
  }
  {
    auto info = co_await shared->agent_info.lock();
    info->version = std::move(ready.version);
    info->models.clear();
    for (auto& model : ready.models) info->models.push_back({std::move(model.id), std::move(model.name)});
    info->efforts = std::move(ready.efforts);
  }
  co_await send_agent_info(shared);
  if (ends_awaited_sign_in(shared)) set_agent_login_state(*shared, 3, "", "");
  co_await publish_server_state(shared);
  co_return Result<void>();
}

// Turns of a host that is gone, each with the number of the error that ends
// it.
using HostTurns = std::vector<std::pair<m::ConversationId, std::uint64_t>>;

// Records the error in each Conversation and adds its turn to `ended`. These
// turns are over: a Prompt of theirs still on its way must not reach the
// child started next. A turn that began since (an Interrupt ended one
// meanwhile) is not theirs.
asio::awaitable<Result<void>> record_host_errors(std::shared_ptr<SessionShared> shared,
                                                 const std::vector<m::ConversationId>& ids, const std::string& reason,
                                                 HostTurns& ended) {
  const std::size_t first = ended.size();
  for (const auto& id : ids) {
    m::AgentEvent error = m::AgentError{kAgentFailed, reason};
    auto recorded = co_await record_event(shared, id, std::move(error));
    if (!recorded) co_return fail(std::move(recorded.error()));
    ended.emplace_back(id, recorded->seq);
  }
  auto store = co_await shared->store.lock();
  for (std::size_t k = first; k < ended.size(); ++k) {
    if (ends_running_turn(store->conversation(ended[k].first), ended[k].second)) {
      shared->hand_overs.withdraw(ended[k].first);
    }
  }
  co_return Result<void>();
}

// Of the Conversations whose Prompt the dead host lost, those whose running
// turn no error recorded so far ends: it began after the running turns were
// read.
asio::awaitable<std::vector<m::ConversationId>> lost_turns(std::shared_ptr<SessionShared> shared,
                                                          std::vector<m::ConversationId> lost, const HostTurns& ended) {
  auto store = co_await shared->store.lock();
  std::erase_if(lost, [&](const m::ConversationId& id) {
    const auto* conversation = store->conversation(id);
    if (!conversation || !conversation->running) return true;
    return std::any_of(ended.begin(), ended.end(), [&](const auto& end) {
      return end.first == id && ends_running_turn(conversation, end.second);
    });
  });
  co_return lost;
}

asio::awaitable<Result<void>> on_unavailable(std::shared_ptr<SessionShared> shared, fa::Unavailable message) {
  bool gone = false;
  {
    auto host = co_await shared->agent_host.lock();
    // The reason may carry a failing tool's error, which may quote the
    // host's environment.
    logger().warn("agent: unavailable — {}", host->masked(message.reason));
    host->status = message.reason;
    gone = host->gone() && !host->stopped();
  }
  co_await send_agent_info(shared);
  if (ends_awaited_sign_in(shared)) set_agent_login_state(*shared, 4, "", message.reason);
  // With no turn running nothing below is recorded, and nothing else would
  // tell the phones connected now that the Agent takes no Prompt.
  co_await publish_server_state(shared);

  auto running = co_await conversation_ids(shared, true);
  HostTurns ended;
  auto recorded = co_await record_host_errors(shared, running, message.reason, ended);
  if (!recorded) co_return recorded;
  // The new child comes before the turns end: ending a turn hands the next
  // waiting Prompt over, and it must reach the new child, not the dead one.
  Result<void> noted;
  if (gone) {
    bool started = false;
    while (true) {
      std::vector<m::ConversationId> lost;
      {
        // Checked with the start under one hold: from the new child on, no
        // Prompt goes to the dead one. A child that a switch or a sign-in
        // started meanwhile stays: another start would end it, with the
        // Prompts it was handed.
        auto host = co_await shared->agent_host.lock();
        lost = shared->hand_overs.take_lost();
        if (lost.empty()) {
          if (host->gone()) started = agent::supervise_agent_host(*host);
          break;
        }
      }
      lost = co_await lost_turns(shared, std::move(lost), ended);
      recorded = co_await record_host_errors(shared, lost, message.reason, ended);
      if (!recorded) co_return recorded;
    }
    if (started) {
      auto all = co_await conversation_ids(shared, false);
      for (const auto& id : all) {
        m::AgentEvent note = m::SystemNote{std::string(kRestarted)};
        noted = co_await record(shared, id, std::move(note));
        if (!noted) break;
      }
    }
  }
  // A note that could not be written leaves no turn of the dead host
  // running: nothing else would end it.
  for (const auto& [id, seq] : ended) {
    auto done = co_await end_cut_short_turn(shared, id, seq);
    if (!done) co_return done;
  }
  co_return noted;
}

// A turn that ended by interruption or an error of the Agent: its queued
// tasks are not handed over any more.
asio::awaitable<Result<void>> end_failed_turn(std::shared_ptr<SessionShared> shared, m::ConversationId id,
                                              m::AgentEvent event) {
  {
    auto queue = co_await shared->task_queue.lock();
    queue->erase(id);
  }
  auto recorded = co_await record_event(shared, id, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  auto ended = co_await end_cut_short_turn(shared, id, recorded->seq);
  co_return ended;
}

asio::awaitable<Result<void>> on_limits(std::shared_ptr<SessionShared> shared, fa::Limits limits) {
  auto stored = co_await shared->agent_limits.lock();
  stored->five_hour.reset();
  stored->seven_day.reset();
  if (limits.five_hour) stored->five_hour = limit_window(*limits.five_hour);
  if (limits.seven_day) stored->seven_day = limit_window(*limits.seven_day);
  co_return Result<void>();
}

asio::awaitable<Result<void>> on_plan(std::shared_ptr<SessionShared> shared, m::ConversationId id, fa::Plan plan) {
  // Only a Conversation that exists has a turn whose end, or its deletion,
  // takes the plan out again: one for any other id would stay for good. The
  // store is held while the plan goes in, so a deletion comes wholly before
  // or after it.
  auto store = co_await shared->store.lock();
  if (!store->conversation(id)) co_return failf("Konverzace {} neexistuje", store::id_hex(id));
  auto plans = co_await shared->turn_plans.lock();
  // The turn's first plan stays.
  plans->try_emplace(id, PlanRecord{std::move(plan.items), false});
  co_return Result<void>();
}

// The event a Conversation's message is recorded as; nothing for the
// messages that record none.
std::optional<m::AgentEvent> event_for(agent::FromAgent& message) {
  if (auto* text = std::get_if<fa::Text>(&message)) return m::TextDelta{std::move(text->text)};
  if (auto* tool = std::get_if<fa::ToolStart>(&message)) {
    return m::ToolStarted{std::move(tool->name), std::move(tool->detail)};
  }
  if (auto* tool = std::get_if<fa::ToolEnd>(&message)) return m::ToolFinished{tool->exit_code, std::move(tool->output)};
  if (auto* request = std::get_if<fa::ApprovalRequest>(&message)) {
    return m::ApprovalRequest{request->approval_id, std::move(request->description),
                              approval_expiry(unix_now(), request->expires_in_s)};
  }
  if (std::holds_alternative<fa::Interrupted>(message)) return m::Interrupted{};
  if (auto* error = std::get_if<fa::Error>(&message)) return m::AgentError{error->code, std::move(error->description)};
  if (auto* port = std::get_if<fa::Port>(&message)) {
    return m::SystemNote{port->opened ? fmt::format("Aplikace naslouchá na portu {}", port->port)
                                      : fmt::format("Aplikace na portu {} skončila", port->port)};
  }
  return std::nullopt;
}

// The messages that belong to a Conversation, once its id is known.
asio::awaitable<Result<void>> on_conversation_message(std::shared_ptr<SessionShared> shared, m::ConversationId id,
                                                      agent::FromAgent message, std::uint64_t start) {
  if (auto* plan = std::get_if<fa::Plan>(&message)) {
    auto result = co_await on_plan(shared, id, std::move(*plan));
    co_return result;
  }
  // The host has not had the running turn's Prompt yet: an end of a turn it
  // reports now ("turn_end", "interrupted" or an error of the Conversation)
  // is late, about a turn that already ended, and must not end this one.
  bool ends_turn = std::holds_alternative<fa::TurnEnd>(message) || std::holds_alternative<fa::Interrupted>(message) ||
                   std::holds_alternative<fa::Error>(message);
  if (ends_turn && shared->hand_overs.on_the_way(id)) co_return Result<void>();
  if (auto* end = std::get_if<fa::TurnEnd>(&message)) {
    std::optional<m::TurnUsage> usage;
    if (end->usage) {
      const auto& u = *end->usage;
      usage = m::TurnUsage{u.cost_micro_usd,
                           u.input_tokens,
                           u.output_tokens,
                           u.cache_read_tokens,
                           u.cache_write_tokens,
                           conversation::cut_chars(u.model, store::kModelLength),
                           u.subscription,
                           0};
    }
    auto result = co_await finish_agent_turn(shared, id, std::move(end->summary), std::move(usage), start);
    co_return result;
  }
  auto* request = std::get_if<fa::ApprovalRequest>(&message);
  std::uint64_t request_start = request ? request->start : 0;
  std::optional<m::AgentEvent> event = event_for(message);
  if (!event) co_return Result<void>();
  if (ends_turn) {
    auto result = co_await end_failed_turn(shared, id, std::move(*event));
    co_return result;
  }
  m::AgentEvent shown = co_await shown_event(shared, id, std::move(*event), request_start);
  auto result = co_await record(shared, id, std::move(shown));
  co_return result;
}

}  // namespace

const std::string* conversation_of(const agent::FromAgent& message) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.conversation; }) {
          return &m.conversation;
        } else {
          return nullptr;
        }
      },
      message);
}

m::LimitWindow limit_window(const agent::AgentLimit& limit) {
  double share = std::isnan(limit.utilization) ? 0.0 : std::clamp(limit.utilization, 0.0, 1.0);
  return m::LimitWindow{static_cast<std::uint32_t>(std::round(share * 1000.0)), limit.resets_at};
}

std::uint64_t approval_expiry(std::uint64_t now, std::uint64_t expires_in_s) {
  std::uint64_t in = std::max<std::uint64_t>(expires_in_s, 1);
  if (in > std::numeric_limits<std::uint64_t>::max() - now) return std::numeric_limits<std::uint64_t>::max();
  return now + in;
}

asio::awaitable<bool> agent_is_gemini(std::shared_ptr<SessionShared> shared) {
  auto info = co_await shared->agent_info.lock();
  co_return info->agent == "gemini";
}

std::optional<std::pair<m::ConversationId, m::AgentEvent>> plain_event(agent::FromAgent& message) {
  bool plain = std::holds_alternative<fa::ToolStart>(message) || std::holds_alternative<fa::ToolEnd>(message) ||
               std::holds_alternative<fa::ApprovalRequest>(message) || std::holds_alternative<fa::Port>(message);
  if (!plain) return std::nullopt;
  const std::string* conversation = conversation_of(message);
  auto id = conversation ? optional_conversation_id(*conversation) : std::nullopt;
  if (!id) return std::nullopt;
  auto event = event_for(message);
  if (!event) return std::nullopt;
  return std::pair{*id, std::move(*event)};
}

asio::awaitable<Result<void>> handle_agent_event(std::shared_ptr<SessionShared> shared, agent::FromAgent message,
                                                 std::uint64_t start) {
  if (auto* ready = std::get_if<fa::Ready>(&message)) {
    auto result = co_await on_ready(shared, std::move(*ready));
    co_return result;
  }
  if (auto* gone = std::get_if<fa::Unavailable>(&message)) {
    auto result = co_await on_unavailable(shared, std::move(*gone));
    co_return result;
  }
  if (auto* limits = std::get_if<fa::Limits>(&message)) {
    auto result = co_await on_limits(shared, std::move(*limits));
    co_return result;
  }
  // Every other message belongs to a Conversation; one that names none
  // (an error without one included) changes nothing.
  const std::string* conversation = conversation_of(message);
  if (!conversation) co_return Result<void>();
  auto id = optional_conversation_id(*conversation);
  if (!id) co_return Result<void>();
  auto result = co_await on_conversation_message(shared, *id, std::move(message), start);
  co_return result;
}

}  // namespace vemor::session
