// The wire tables of the git messages (included by the Control codec).
#pragma once

#include "kernel/src/messages/control_git.h"
#include "kernel/src/messages/wire.h"

namespace vemor::messages {

// Records: lists of them skip items without their required positions.
RECORD(Branch,
       FIELD(name, 0, .required = true),
       FIELD(active, 1, .as_int = true),
       FIELD(time_unix, 2),
       FIELD(ahead, 3),
       FIELD(behind, 4));
RECORD(Commit,
       FIELD(hash, 0, .required = true),
       FIELD(parents, 1),
       FIELD(author, 2),
       FIELD(time_unix, 3),
       FIELD(description, 4),
       FIELD(tags, 5));
// `restored` goes on the wire only when true, as a fifth member.
RECORD(FileChange,
       FIELD(path, 0, .required = true),
       FIELD(kind, 1, .def = 1),  // Changed
       FIELD(added, 2),
       FIELD(removed, 3),
       FIELD(restored, 4, .omit_empty = true));

// The operations: code at key 1, their fields at keys 2 to 6.
MESSAGE_NAMED(git_operation::SwitchBranch, "SwitchBranch", 1, FIELD(branch, 2, .required = true));
UNIT_NAMED(git_operation::AbortMerge, "AbortMerge", 2);
MESSAGE_NAMED(git_operation::Commit, "Commit", 3,
              FIELD(message, 3, .required = true),
              FIELD(paths, 4));
UNIT_NAMED(git_operation::Init, "Init", 4);
MESSAGE_NAMED(git_operation::DeleteBranch, "DeleteBranch", 5, FIELD(branch, 2, .required = true));
MESSAGE_NAMED(git_operation::Discard, "Discard", 6, FIELD(paths, 4));
MESSAGE_NAMED(git_operation::Restore, "Restore", 7,
              FIELD(base, 2, .required = true),
              FIELD(hash, 5, .required = true),
              FIELD(path, 6, .required = true));
FAMILY(GitOperation, "neznámá git operace {}");

MESSAGE(GitLogRequest, 10, FIELD(limit, 1));
MESSAGE(GitLog, 11, FIELD(branch, 1), FIELD(commits, 2));
UNIT(GitBranchesRequest, 12);
MESSAGE(GitBranches, 13,
        FIELD(branches, 1),
        FIELD(state, 2),  // an unknown state reads as Clean
        FIELD(changed, 3));
MESSAGE(GitCommitRequest, 14,
        FIELD(hash, 1, .required = true),
        FIELD(base, 2, .omit_empty = true));
MESSAGE(GitCommit, 15,
        FIELD(hash, 1, .required = true),
        FIELD(changes, 2),
        FIELD(truncated, 3),
        FIELD(base, 4, .omit_empty = true));
MESSAGE(GitDiffRequest, 38,
        FIELD(hash, 1),
        FIELD(path, 2, .required = true),
        FIELD(base, 3, .omit_empty = true));
MESSAGE(GitDiff, 39,
        FIELD(hash, 1),
        FIELD(path, 2, .required = true),
        FIELD(text, 3),
        FIELD(truncated, 4, .as_int = true),
        FIELD(binary, 5, .as_int = true),
        FIELD(base, 6, .omit_empty = true));
MESSAGE(GitOperationRequest, 16, FIELD(operation, 1));
MESSAGE(GitOperationResult, 17,
        FIELD(success, 1, .as_int = true),
        FIELD(branch, 2),
        FIELD(description, 3),
        FIELD(obstacles, 4));

}  // namespace vemor::messages
