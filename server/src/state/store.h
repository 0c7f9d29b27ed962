// What the Server keeps in its state directory besides its identity: the
// authorised Clients and the Conversations, each with its append-only event
// log conversations/<id>/events.frames. Loaded once at start; afterwards the
// Conversations live in memory and every event is appended to its log and
// flushed before the caller sees it.
//
// The Store is not thread-safe by itself: the session keeps it behind one
// async lock, and every operation (file writes included) runs under it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/conversation.h"
#include "platform/error.h"
#include "server/src/state/clients.h"

namespace vemor::store {

using conversation::Conversation;
using conversation::ConversationId;
using conversation::QueuedPrompt;
using conversation::RunningTurn;
using messages::AgentEvent;
using messages::Event;

// conversations/<32 lowercase hex digits> under the state directory.
std::filesystem::path conversation_dir(const std::filesystem::path& state_dir, const ConversationId& id);
std::string id_hex(const ConversationId& id);

// Writes `bytes` into the log in the directory (created when missing) at
// `from`, the length of what was stored before: whatever lies behind that
// (the torn tail of an append that failed and could not be cut back) goes
// first. Flushes the file to disk (and, when `from` is 0, its folder and the
// two folders above) and closes it. When the bytes cannot all be written and
// flushed, the file is cut back to `from`. A log shorter than `from` fails
// with ErrorKind::not_found, and nothing is written.
Result<void> append_event_frames(const std::filesystem::path& dir, ByteView bytes, std::uint64_t from);

inline constexpr std::uint64_t kTouchInterval = 60;

class Store {
 public:
  explicit Store(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const ClientsFile& clients() const { return clients_; }

  // Pairing: a listed fingerprint only takes the new name; a new one is
  // appended without a connection or push token. The file is rewritten.
  Result<void> authorize_client(std::string_view fingerprint, std::string_view name, std::uint64_t paired_unix);
  // Whether a Client was removed; the file is rewritten only then.
  Result<bool> revoke_client(std::string_view fingerprint);
  // Notes a connection of a listed Client; an unknown one changes nothing,
  // and so does a time less than kTouchInterval seconds after the one noted.
  Result<void> touch_client(std::string_view fingerprint, std::uint64_t unix_time);
  // Whether touch_client with these would write the file.
  bool touch_due(std::string_view fingerprint, std::uint64_t unix_time) const;
  // Replaces the push token and platform when either differs.
  Result<void> set_push_token(std::string_view fingerprint, std::string_view token, std::uint32_t platform);
  Result<void> save_clients();

  // --- Conversations ---------------------------------------------------------

  const std::map<ConversationId, Conversation>& conversations() const { return conversations_; }
  // Every id in ascending order (a copy to work through after the lock).
  std::vector<ConversationId> conversation_ids() const;
  const std::optional<ConversationId>& last_used() const { return last_used_; }

  // A new, empty Conversation under 16 random bytes; it becomes the last used.
  Result<ConversationId> create_conversation(std::uint64_t now);
  // Refused while the Agent works on it or Prompts wait in it.
  Result<void> remove_conversation(const ConversationId& id);
  Conversation* conversation(const ConversationId& id);
  // The last used one, else a new one when there are none, else the most
  // recently active (remembered as the last used).
  Result<ConversationId> current_conversation(std::uint64_t now);

  // Each of these numbers the events it records, encodes them, appends them
  // to the log and returns them, all in one go: the caller broadcasts them
  // before letting go of the lock. When they cannot be stored (an event
  // body above 1 MiB, a failed write) the Conversation is left as before,
  // in memory and on disk, and the error is returned.
  Result<Event> record_event(const ConversationId& id, AgentEvent event, std::uint64_t now);
  // A group of events in one append and one flush: all of them are stored,
  // or none (the Conversation is left as before).
  Result<std::vector<Event>> record_events(const ConversationId& id, std::vector<AgentEvent> events,
                                           std::uint64_t now);
  // A PromptDropped event when the queue was full.
  Result<std::vector<Event>> queue_prompt(const ConversationId& id, QueuedPrompt prompt, std::uint64_t now);
  // The PromptAccepted event and the turn, when a turn started.
  Result<std::optional<std::pair<Event, RunningTurn>>> start_next_prompt(const ConversationId& id,
                                                                         std::uint64_t now);
  // Stores the events the caller recorded in memory itself (`frame` being its
  // encoding of the last one): everything beyond what the log holds is
  // written, so an append that failed before is caught up here. Nothing is
  // undone in memory when it fails; the next append writes it again.
  Result<void> append_encoded_event(const ConversationId& id, ByteView frame);

 private:
  friend Result<Store> load_server_state(const std::filesystem::path& state_dir);

  // Saves the changed list; on failure the list returns to `before`, so that
  // memory always matches the file.
  Result<void> save_or_restore(ClientsFile before);

  // Stores the events `conversation` holds beyond its log, or undoes those
  // since the checkpoint.
  Result<void> commit(Conversation& conversation, Conversation::Checkpoint checkpoint);
  // Writes every event beyond what the log holds.
  Result<void> persist(Conversation& conversation);
  // Runs an operation that records events on the Conversation and commits them.
  template <class F>
  auto change(const ConversationId& id, F&& operation) -> Result<std::invoke_result_t<F, Conversation&>>;

  std::filesystem::path state_dir_;
  ClientsFile clients_;
  std::map<ConversationId, Conversation> conversations_;
  // What each Conversation's log holds: its first `events` events, `bytes` long.
  struct Stored {
    std::size_t events = 0;
    std::uint64_t bytes = 0;
  };
  std::map<ConversationId, Stored> stored_;
  std::optional<ConversationId> last_used_;
};

// Loads the authorised Clients and every Conversation's log. A log whose
// last frame is incomplete (a crash in the middle of an append) keeps its
// whole frames and is cut back to them; a gap in the numbering, a foreign
// message or a frame above the limit fails the load naming the file.
Result<Store> load_server_state(const std::filesystem::path& state_dir);

}  // namespace vemor::store
