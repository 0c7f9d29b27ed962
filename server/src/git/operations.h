// The changes the Client makes to the repository: switch or delete a local
// branch, commit, init, abort a merge, discard the changes of chosen files,
// put back one file an Agent turn changed. Each operation checks its
// preconditions, runs its git commands in a fixed order and answers with one
// result; nothing is rolled back.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control_git.h"

namespace vemor::git {

// Longest commit message, in characters, after trimming.
inline constexpr std::size_t kCommitMessageLimit = 4000;

// Never fails: a refusal or git's complaint comes back with success false.
asio::awaitable<messages::GitOperationResult> apply_operation(std::filesystem::path dir,
                                                              messages::GitOperation operation);

}  // namespace vemor::git
