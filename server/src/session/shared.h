// The session layer's shared state: one record for the whole life of the
// Server, built once at start and held by every connection, stream and
// background task. Every member that changes is itself a lock, an atomic, a
// broadcast or a watch; whoever needs two locks at once takes the store first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/src/channel.h"
#include "kernel/src/identity.h"
#include "kernel/src/messages/control.h"
#include "kernel/src/messages/event.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/quic/quic.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/lock.h"
#include "platform/rt/notify.h"
#include "platform/rt/queue.h"
#include "platform/rt/watch.h"
#include "server/src/agent/host.h"
#include "server/src/documents/publication.h"
#include "server/src/git/snapshot.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/outgoing.h"
#include "server/src/session/recording_queue.h"
#include "server/src/session/text_merger.h"
#include "server/src/schedules/store.h"
#include "server/src/service/push.h"
#include "server/src/cli/settings.h"
#include "server/src/state/store.h"
#include "server/src/tasks/prompt.h"

namespace vemor::session {

// The log target of everything the session does.
log::Logger& logger();

// One device that passed Hello; at most one per device.
struct LiveSession {
  std::string fingerprint;
  std::string name;
  // As the Client sent it in Hello.
  std::string language;
  // The queue of the Control stream that said Hello.
  OutgoingSender outgoing;
  // The connection that stream belongs to (ConnectionContext::id): when it
  // ends it takes this record along, and no newer one of the device.
  std::uint64_t connection_id = 0;
  std::shared_ptr<std::atomic<bool>> foreground;
  std::uint64_t since_unix = 0;
  messages::LinkKind link_kind = messages::LinkKind::Direct;
};

// The chosen Agent and what its host last reported.
struct AgentInfoState {
  std::string agent;
  std::string version;
  std::vector<messages::AgentModel> models;
  std::vector<std::string> efforts;
};

// The sign-in shown to newly admitted Clients.
struct AgentLoginState {
  std::string url;
  std::string message;
  std::uint32_t phase = 0;
  std::chrono::steady_clock::time_point set_at;
};

// The usage-limit windows the Agent last reported.
struct AgentLimits {
  std::optional<messages::LimitWindow> five_hour;
  std::optional<messages::LimitWindow> seven_day;
};

using messages::ConversationId;

// A recorded event of a Conversation as the broadcast carries it to every
// Conversation stream. Its Event frame is encoded by the first stream that
// sends it and shared by the others while any of them holds it: however
// many streams hold it for Clients that do not read, it is in memory once.
class ConversationEvent {
 public:
  ConversationEvent(ConversationId conversation, messages::Event event);

  ConversationId conversation{};
  messages::Event event;
  std::shared_ptr<const Bytes> frame() const;

 private:
  struct Encoded;
  std::shared_ptr<Encoded> encoded_;
};

// The model and effort the last Prompt of a Conversation stream chose; an
// empty text stands for none.
struct ModelChoice {
  std::string model;
  std::string effort;
};

// One device following one Conversation on its lock screen.
struct LiveActivityEntry {
  // The device's fingerprint.
  std::string key;
  std::string token;
  service::ActivityState state;
  // When a state was last handed to the Service for this entry.
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  ConversationId conversation{};
  std::uint64_t registered_unix = 0;
  std::uint32_t platform = 0;
};
// By device: one device follows one Conversation at a time.
using LiveActivities = std::map<std::string, LiveActivityEntry>;

// What one device may hold of the Server at once.
struct SessionLimits {
  // A new stream names its kind within this time or is dropped.
  std::chrono::milliseconds kind_read{10'000};
  // Connections of one device; beyond that its oldest is closed.
  std::size_t device_connections = 8;
  // Connections of devices that are not paired, while pairing is open.
  std::size_t unpaired_connections = 8;
  // Bytes a Conversation stream's peer may leave unread.
  std::size_t conversation_unsent = kOutgoingLimit;
};

// The plan the Agent reported during a Conversation's running turn, and
// whether the Client already made tasks from that turn's Prompt (its plan
// then becomes no tasks at the turn's end).
struct PlanRecord {
  std::vector<std::string> items;
  bool tasks_made = false;
};

using tasks::TaskQueueEntry;
template <class T>
using PerConversation = std::map<messages::ConversationId, T>;

// The turns whose Prompt is on its way to the agent host (its snapshot is
// still being taken), per Conversation, and the Interrupts pressed
// meanwhile. An Interrupt sent ahead of its Prompt would stop nothing at the
// host and the Prompt would then run all the same, so it waits and follows
// the Prompt; and the end of a turn the host reports while its Prompt is
// still here ("turn_end", "interrupted", an error) belongs to an earlier
// turn. Whoever sends to the host, or decides by this whether to, holds the
// `agent_host` lock, so that the check and the send are one step.
class HandOvers {
 public:
  // The turn has started; its Prompt is not at the host yet. The number
  // names this hand-over.
  std::uint64_t begin(const messages::ConversationId& conversation);
  // The Prompt is in the host's queue (or could not be put there, or was
  // withdrawn): whether an Interrupt waits to follow it now, which is then
  // taken.
  bool end(const messages::ConversationId& conversation, std::uint64_t hand_over);
  // The Conversation's turn was ended by the Server (the host died, the
  // Agent became unavailable, an Interrupt without a host, another Agent):
  // the Prompts still on their way belong to a turn that is over, and must
  // not reach the host beside the next turn's Prompt.
  void withdraw(const messages::ConversationId& conversation);
  // Whether the hand-over's Prompt was withdrawn: it is not to be sent.
  bool withdrawn(const messages::ConversationId& conversation, std::uint64_t hand_over);
  // With a Prompt on its way the Interrupt is kept to follow the latest one
  // (true); otherwise it is to be sent now (false).
  bool hold_interrupt(const messages::ConversationId& conversation);
  bool on_the_way(const messages::ConversationId& conversation);
  // The Prompt of the Conversation's running turn went to a host that is
  // gone and not started again yet: the turn is that host's, though it began
  // after the host's running turns were read, and ends with them. The mark
  // goes when the Server ends the turn (withdraw) or is taken; a hand-over
  // the Server withdrew meanwhile, on another thread, marks nothing: its
  // turn is over, and a mark would end the Conversation's next one.
  void lost(const messages::ConversationId& conversation, std::uint64_t hand_over);
  std::vector<messages::ConversationId> take_lost();

 private:
  struct Entry {
    std::set<std::uint64_t> on_the_way;
    // Still being snapshotted, but not to be sent.
    std::set<std::uint64_t> withdrawn;
    std::optional<std::uint64_t> interrupt_after;
  };
  std::mutex lock_;
  std::uint64_t last_ = 0;
  std::map<messages::ConversationId, Entry> entries_;
  std::set<messages::ConversationId> lost_;
};

// The approval requests of the agent host, by Conversation and the id the
// phones were shown. A host started again (or the Server) numbers its
// requests anew, while the older ones stay in the Conversation's log, open
// or answered, and a phone may still answer them. So the phones are shown
// the host's own id only when the Conversation never showed it before (and
// never 0, which stands for none), and an answer reaches the host only
// while the start that asked still runs and the request's turn has not
// ended: it then carries the host's own id.
class ApprovalRoutes {
 public:
  struct Route {
    std::uint64_t start = 0;
    std::uint32_t host_id = 0;
  };
  // The id to show for a request of the host's start `start`, while
  // `current` is the start running; `shown` holds the ids the
  // Conversation's log has shown so far. Routes of other starts than the
  // running one are forgotten.
  std::uint32_t add(const messages::ConversationId& conversation, std::uint64_t start, std::uint64_t current,
                    std::uint32_t host_id, std::set<std::uint32_t> shown);
  // The route of the request shown as `shown_id`, taken out; nothing when no
  // running start asked for it.
  std::optional<Route> take(const messages::ConversationId& conversation, std::uint32_t shown_id);
  // The Conversation's turn has ended: the host waits for none of its
  // requests any more, and may ask under their numbers again.
  void forget(const messages::ConversationId& conversation);
  // The routes kept now.
  std::size_t size();

 private:
  std::mutex lock_;
  std::map<std::pair<messages::ConversationId, std::uint32_t>, Route> routes_;
};

// What a Welcome to a device on this computer takes from the disk, kept
// between Hellos (see local_project).
struct LocalProjectCache {
  std::mutex lock;
  // The real paths of the project and the state directory; empty until found.
  std::filesystem::path dir, state;
  // The proof and the identity of the file it was read from; empty: read it.
  Bytes proof;
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  } proof_file;
};

struct SessionShared {
  std::shared_ptr<const main::Settings> settings;
  identity::ServerIdentity identity;
  std::chrono::steady_clock::time_point started;
  SessionLimits limits;

  rt::Mutex<store::Store> store;
  // Events on their way into the store (taken before `store`).
  RecordingQueue recording;
  std::shared_ptr<channel::PairedState> paired;
  rt::Mutex<agent::AgentHost> agent_host;
  // The host's text the event pump merges, held while what it takes out is
  // recorded: an end of a turn the Server records itself (the host replaced)
  // writes what is left first, and so comes after all of its turn's text.
  rt::Mutex<TextMerger> agent_text;
  // The host's starts below this number were replaced (a switch of the
  // Agent, a sign-in), and the Server ended their turns: what they had queued
  // belongs to none of them any more and is not recorded. Held for reading
  // while a message of the host is recorded: the turns end after it.
  rt::RwLock<std::uint64_t> replaced_starts{std::uint64_t{0}};
  std::atomic<bool> agent_set_up{false};
  rt::Mutex<AgentInfoState> agent_info;
  rt::Mutex<AgentLimits> agent_limits;
  // A sign-in restarted the agent host and waits for its "ready".
  std::atomic<bool> login_awaits_ready{false};
  // The sign-in job that waits: a newer one started meanwhile is what the
  // phones follow, and the host's answer no longer ends anything.
  std::atomic<std::uint64_t> login_awaits_ready_job{0};

  rt::Mutex<std::vector<LiveSession>> live_sessions;
  // In the order they arrived.
  rt::Mutex<std::vector<std::pair<std::string, quic::Connection>>> live_connections;
  rt::Mutex<std::set<std::string>> local_devices;
  mutable LocalProjectCache local_project_cache;
  // Every change of the offer (this slot, pairing.json and the endpoint's
  // pairing switch) happens under this one lock.
  rt::Mutex<std::optional<PairingOffer>> pairing_offer;
  // The documents mirror, built before the session starts.
  documents::MirrorHandle mirror;

  rt::Mutex<ModelChoice> model_choice;
  // Taken before `store` when both are needed, never while `store` is held.
  rt::Mutex<LiveActivities> live_activities;

  // Tasks: what the running turn of each Conversation works on, what waits
  // for its later turns, its plan, and the automatic runs in a row.
  rt::Mutex<PerConversation<PlanRecord>> turn_plans;
  rt::Mutex<PerConversation<std::vector<TaskQueueEntry>>> turn_tasks;
  rt::Mutex<PerConversation<std::vector<TaskQueueEntry>>> task_queue;
  rt::Mutex<PerConversation<std::uint32_t>> watchdog_runs;
  // Held by a turn's end from its record on (its snapshot is taken before):
  // the turn ends of several Conversations run at once, but the task queue
  // and the watchdog each pick tasks as if no other turn end did.
  rt::Mutex<std::monostate> turn_end_steps;
  // The attachment paths of each Conversation's latest Prompt.
  rt::Mutex<PerConversation<std::vector<std::string>>> prompt_attachments;
  // Images the Clients upload for tasks and comments, by upload number; one
  // table for every Client, taken whole by the request that uses them.
  rt::Mutex<std::unordered_map<std::uint32_t, Bytes>> task_uploads;

  // The schedules and their file; the ids of runs a Client asked for, which
  // the ticker takes; the ticker's wake-up. Never two of these locks at once.
  rt::Mutex<schedules::ScheduleStore> schedules;
  rt::Mutex<std::vector<std::string>> schedule_requests;
  rt::Notify schedules_changed;

  rt::Broadcast<ConversationEvent> conversation_events;
  rt::Broadcast<Bytes> server_messages{64};
  rt::Watch<std::string> new_version{std::string()};

  std::mutex login_state_lock;
  AgentLoginState login_state;

  // The working tree's snapshot taken before each Conversation's running
  // turn (git::before_turn), taken out at its end (git::turn_end).
  std::shared_ptr<git::TurnSnapshots> turn_snapshots = std::make_shared<git::TurnSnapshots>();
  HandOvers hand_overs;
  ApprovalRoutes approval_routes;

  SessionShared(std::shared_ptr<const main::Settings> settings, store::Store store, identity::ServerIdentity identity,
                std::shared_ptr<channel::PairedState> paired, agent::AgentHost agent_host, std::size_t event_room);
};

// Recorded events kept for Conversation streams that fall behind.
inline constexpr std::size_t kConversationEventRoom = 4096;

// Builds the shared state: the paired devices from the store's authorised
// Clients, the pairing offer kept in pairing.json (only one without expiry),
// the Agent's name from the agent host command; starts the agent host and
// the event pump that takes its messages. Never fails. For tests,
// VEMOR_TEST_KIND_LIMIT_MS shortens the time a stream has to name its kind,
// and VEMOR_TEST_CONVERSATION_UNSENT lowers the bytes a Conversation stream
// may leave unread (a larger value is ignored).
std::shared_ptr<SessionShared> start_session(asio::any_io_executor executor,
                                             std::shared_ptr<const main::Settings> settings, store::Store store,
                                             identity::ServerIdentity identity,
                                             std::size_t event_room = kConversationEventRoom);

// The Agent an agent host command drives: "gemini" when an argument ends in
// gemini.mjs, else "codex" for codex.mjs, else "claude".
std::string agent_name(const std::vector<std::string>& agent_command);

std::chrono::steady_clock::duration uptime(const SessionShared& shared);

// The Conversation id that a text of exactly 32 hex digits (either case)
// names; nothing for any other text.
std::optional<messages::ConversationId> optional_conversation_id(std::string_view text);

// The first 16 characters of a fingerprint, as log lines show devices.
std::string_view short_fingerprint(std::string_view fingerprint);

}  // namespace vemor::session
