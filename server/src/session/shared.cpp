#include "server/src/session/shared.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <asio/strand.hpp>

#include "kernel/src/messages/conversation.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/agent_pump.h"

namespace vemor::session {

namespace {

// A number a test puts into the environment; nothing when unset or not a
// number.
std::optional<std::uint64_t> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

log::Logger& logger() {
  static auto& l = log::get("server::session");
  return l;
}

// Held weakly: the broadcast's room of past events keeps no frame that no
// queue holds any more; a stream after that encodes it again.
struct ConversationEvent::Encoded {
  std::mutex mu;
  std::weak_ptr<const Bytes> frame;
};

ConversationEvent::ConversationEvent(ConversationId conversation_, messages::Event event_)
    : conversation(conversation_), event(std::move(event_)), encoded_(std::make_shared<Encoded>()) {}

std::shared_ptr<const Bytes> ConversationEvent::frame() const {
  std::lock_guard lock(encoded_->mu);
  auto frame = encoded_->frame.lock();
  if (!frame) {
    frame = std::make_shared<const Bytes>(messages::encode_event_frame(event));
    encoded_->frame = frame;
  }
  return frame;
}

std::uint64_t HandOvers::begin(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  entries_[conversation].on_the_way.insert(++last_);
  return last_;
}

bool HandOvers::end(const messages::ConversationId& conversation, std::uint64_t hand_over) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(conversation);
  if (found == entries_.end()) return false;
  auto& entry = found->second;
  entry.on_the_way.erase(hand_over);
  entry.withdrawn.erase(hand_over);
  bool interrupt = entry.interrupt_after == hand_over;
  if (interrupt) entry.interrupt_after.reset();
  if (entry.on_the_way.empty() && entry.withdrawn.empty()) entries_.erase(found);
  return interrupt;
}

void HandOvers::withdraw(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  lost_.erase(conversation);
  auto found = entries_.find(conversation);
  if (found == entries_.end()) return;
  auto& entry = found->second;
  entry.withdrawn.merge(entry.on_the_way);
  entry.on_the_way.clear();
  // Its Prompt stays here: an Interrupt would only stop the next turn.
  entry.interrupt_after.reset();
}

bool HandOvers::withdrawn(const messages::ConversationId& conversation, std::uint64_t hand_over) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(conversation);
  return found != entries_.end() && found->second.withdrawn.contains(hand_over);
}

bool HandOvers::hold_interrupt(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(conversation);
  // Only withdrawn Prompts on their way: none will reach the host.
  if (found == entries_.end() || found->second.on_the_way.empty()) return false;
  found->second.interrupt_after = *found->second.on_the_way.rbegin();
  return true;
}

bool HandOvers::on_the_way(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  // A withdrawn Prompt never reaches the host: the turn that runs meanwhile
  // is already there, and its end is its own.
  auto found = entries_.find(conversation);
  return found != entries_.end() && !found->second.on_the_way.empty();
}

void HandOvers::lost(const messages::ConversationId& conversation, std::uint64_t hand_over) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(conversation);
  if (found != entries_.end() && found->second.withdrawn.contains(hand_over)) return;
  lost_.insert(conversation);
}

std::vector<messages::ConversationId> HandOvers::take_lost() {
  std::lock_guard guard(lock_);
  std::vector<messages::ConversationId> taken(lost_.begin(), lost_.end());
  lost_.clear();
  return taken;
}

std::uint32_t ApprovalRoutes::add(const messages::ConversationId& conversation, std::uint64_t start,
                                  std::uint64_t current, std::uint32_t host_id, std::set<std::uint32_t> shown) {
  std::lock_guard guard(lock_);
  // Shown already, though not in the log yet: a request of an ended start
  // too, which the pump may show beside this one before it records either.
  for (const auto& [key, route] : routes_) {
    if (key.first == conversation) shown.insert(key.second);
  }
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.start != current; });
  std::uint32_t id = host_id;
  // 0 stands for "no approval" in a live activity: a host that numbers its
  // requests from 0 has its first one shown under another id.
  shown.insert(0);
  while (shown.contains(id)) {
    if (++id == 0) id = 1;
  }
  routes_[{conversation, id}] = Route{start, host_id};
  return id;
}

std::optional<ApprovalRoutes::Route> ApprovalRoutes::take(const messages::ConversationId& conversation,
                                                          std::uint32_t shown_id) {
  std::lock_guard guard(lock_);
  auto found = routes_.find({conversation, shown_id});
  if (found == routes_.end()) return std::nullopt;
  auto route = found->second;
  routes_.erase(found);
  return route;
}

void ApprovalRoutes::forget(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  std::erase_if(routes_, [&](const auto& entry) { return entry.first.first == conversation; });
}

std::size_t ApprovalRoutes::size() {
  std::lock_guard guard(lock_);
  return routes_.size();
}

SessionShared::SessionShared(std::shared_ptr<const main::Settings> settings, store::Store store,
                             identity::ServerIdentity identity, std::shared_ptr<channel::PairedState> paired,
                             agent::AgentHost agent_host, std::size_t event_room)
    : settings(std::move(settings)),
      identity(std::move(identity)),
      started(std::chrono::steady_clock::now()),
      store(std::move(store)),
      paired(std::move(paired)),
      agent_host(std::move(agent_host)),
      conversation_events(event_room) {
  login_state.set_at = started;
}

std::string agent_name(const std::vector<std::string>& agent_command) {
  auto any_ends_with = [&](std::string_view suffix) {
    for (const auto& argument : agent_command) {
      if (argument.ends_with(suffix)) return true;
    }
    return false;
  };
  if (any_ends_with("gemini.mjs")) return "gemini";
  if (any_ends_with("codex.mjs")) return "codex";
  return "claude";
}

std::shared_ptr<SessionShared> start_session(asio::any_io_executor executor,
                                             std::shared_ptr<const main::Settings> settings, store::Store store,
                                             identity::ServerIdentity identity, std::size_t event_room) {
  std::vector<std::string> fingerprints;
  for (const auto& client : store.clients().clients) fingerprints.push_back(client.fingerprint);
  auto paired = channel::new_paired_state(std::move(fingerprints));

  // Only an offer without expiry survives a restart; anything else in the
  // file (or no readable file) leaves pairing closed.
  auto offer = load_pairing_offer(settings->state_dir);
  if (offer && offer->expires_unix != 0) offer.reset();
  channel::set_pairing_open(*paired, offer.has_value());

  auto name = agent_name(settings->agent_command);
  auto schedules = schedules::schedules_path(settings->state_dir);
  agent::HostSpec spec{settings->agent_command, settings->working_dir, settings->no_approvals, settings->api_key,
                       settings->node, settings->state_dir};
  // The host's tasks and the pump that takes its messages take turns on one
  // strand: a message handed over then costs no fight for the queue's lock
  // or the allocator's, and no wake-up of another thread.
  asio::any_io_executor agent_strand = asio::make_strand(executor);
  auto [host, events] = agent::AgentHost::start(agent_strand, std::move(spec));
  auto shared = std::make_shared<SessionShared>(std::move(settings), std::move(store), std::move(identity),
                                                std::move(paired), std::move(host), event_room);
  if (auto ms = test_setting("VEMOR_TEST_KIND_LIMIT_MS")) shared->limits.kind_read = std::chrono::milliseconds(*ms);
  if (auto bytes = test_setting("VEMOR_TEST_CONVERSATION_UNSENT"); bytes && *bytes > 0) {
    shared->limits.conversation_unsent = std::min<std::size_t>(shared->limits.conversation_unsent, *bytes);
  }
  // Nobody else holds the record yet: the locks are free.
  **shared->pairing_offer.try_lock() = std::move(offer);
  shared->agent_info.try_lock().value()->agent = std::move(name);
  **shared->schedules.try_lock() = std::move(schedules);
  rt::spawn(agent_strand, agent_event_pump(shared, std::move(events)), "agent event pump");
  start_sign_in(executor, shared);
  return shared;
}

std::chrono::steady_clock::duration uptime(const SessionShared& shared) {
  return std::chrono::steady_clock::now() - shared.started;
}

std::optional<messages::ConversationId> optional_conversation_id(std::string_view text) {
  messages::ConversationId id{};
  if (text.size() != 2 * id.size()) return std::nullopt;
  auto bytes = text::unhex(text);
  if (!bytes) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string_view short_fingerprint(std::string_view fingerprint) { return fingerprint.substr(0, 16); }

}  // namespace vemor::session
