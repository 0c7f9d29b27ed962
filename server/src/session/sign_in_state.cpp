#include "server/src/session/sign_in_state.h"

#include <map>

namespace vemor::session {

SignInShared::SignInShared() {
  auto [sender, receiver] = rt::Queue<InternalNotice>::unbounded();
  notices = std::move(sender);
  notices_receiver.emplace(std::move(receiver));
}

SignInShared& sign_in_state(const std::shared_ptr<SessionShared>& shared) {
  // By the session's ownership, not its address: a session that ended
  // cannot hand its record to a new one at the same address.
  static std::mutex lock;
  static std::map<std::weak_ptr<SessionShared>, std::shared_ptr<SignInShared>, std::owner_less<>> records;
  std::lock_guard guard(lock);
  std::erase_if(records, [](const auto& entry) { return entry.first.expired(); });
  auto& record = records[std::weak_ptr<SessionShared>(shared)];
  if (!record) record = std::make_shared<SignInShared>();
  return *record;
}

}  // namespace vemor::session
