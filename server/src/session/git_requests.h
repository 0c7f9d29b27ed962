// The Control stream's git requests: history, branches, the change list of a
// commit or an Agent turn, one file's diff, and the git operations. Each
// request gets exactly one answer; failures show as empty answers and log
// lines, never as a Control error.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control.h"
#include "server/src/session/shared.h"

namespace vemor::session {

// Whether the message is one of the git requests.
bool is_git_request(const messages::ControlMessage& message);

// Answers a git request on the stream's queue.
asio::awaitable<void> answer_git_request(std::shared_ptr<SessionShared> shared, messages::ControlMessage message,
                                         OutgoingSender outgoing);

// The answers themselves, for the project directory `dir`.
asio::awaitable<messages::GitLog> git_log(std::filesystem::path dir, std::uint32_t limit);
asio::awaitable<messages::GitBranches> git_branches(std::filesystem::path dir);
asio::awaitable<messages::GitCommit> git_commit(std::filesystem::path dir, messages::GitCommitRequest request);
asio::awaitable<messages::GitDiff> git_diff(std::filesystem::path dir, messages::GitDiffRequest request);

// The frames of the answers with lists that can grow past the Client's body
// limit: the history's newest commits, the changed entries (then the
// branches), a commit's changes (counted in truncated) and the obstacles keep
// as many of their first entries as fit; a WARN counts the rest where the
// answer cannot say so.
Bytes git_log_frame(const messages::GitLog& answer);
Bytes git_branches_frame(const messages::GitBranches& answer);
Bytes git_commit_frame(const messages::GitCommit& answer);
Bytes git_operation_frame(const messages::GitOperationResult& result);

}  // namespace vemor::session
