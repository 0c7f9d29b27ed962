// Snapshots of the working tree around an Agent turn: the tree of the
// repository's index with every change and every untracked, not ignored file
// of the project added, written to git's object store through a private copy
// of the index. The repository's own index, HEAD, branches and working tree
// are never touched. Two snapshots tell what a turn changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/common.h"
#include "kernel/src/messages/event.h"
#include "server/src/git/status.h"

namespace vemor::git {

// Untracked files larger than this are left out of a snapshot.
inline constexpr std::uint64_t kSnapshotFileLimit = 1'048'576;

// The snapshot's tree id, or none when anything fails (not a repository, git
// missing, a failed add).
asio::awaitable<std::optional<std::string>> snapshot(std::filesystem::path dir);

// The snapshot taken before each Conversation's running turn.
class TurnSnapshots {
 public:
  // Stores the id, or removes the entry for none.
  void put(const messages::ConversationId& conversation, std::optional<std::string> id);
  // The entry, removed.
  std::optional<std::string> take(const messages::ConversationId& conversation);

 private:
  std::mutex lock_;
  std::map<messages::ConversationId, std::string> before_;
};

// Before a turn's Prompt goes to the Agent: a snapshot replaces the
// Conversation's before-snapshot, or, when none could be taken, the old one
// is removed so that it is never compared with this turn's end. Neither
// happens when `current`, asked once the snapshot is in, says the turn has
// ended meanwhile: the next turn's hand-over sets the entry, and may have
// done so already with a snapshot taken later.
asio::awaitable<void> before_turn(std::shared_ptr<TurnSnapshots> snapshots, std::filesystem::path dir,
                                  messages::ConversationId conversation, std::function<bool()> current = nullptr);

// At a turn's end: what it changed between its before-snapshot (taken out)
// and a new one; none without a before-snapshot, a new snapshot or a change.
asio::awaitable<std::optional<messages::TurnChanges>> turn_end(std::shared_ptr<TurnSnapshots> snapshots,
                                                                std::filesystem::path dir,
                                                                messages::ConversationId conversation);

// The summary of a change list: every change counted, lines summed over the
// listed ones; none when nothing changed.
std::optional<messages::TurnChanges> summarize(std::string before, std::string after, const ChangeList& changes);

}  // namespace vemor::git
