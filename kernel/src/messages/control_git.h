// Control messages of the git front end: the project's history, branches,
// changes and the git operations the Client asks for.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kernel/src/messages/common.h"

namespace vemor::messages {

enum class GitState : std::uint8_t { Clean, Changed, DetachedHead, MergeState, NotVersioned };
template <>
struct EnumNames<GitState> {
  static constexpr std::string_view names[] = {"Clean", "Changed", "DetachedHead", "MergeState", "NotVersioned"};
};

enum class FileChangeKind : std::uint8_t { Added, Changed, Removed, Renamed };
template <>
struct EnumNames<FileChangeKind> {
  static constexpr std::string_view names[] = {"Added", "Changed", "Removed", "Renamed"};
};

struct Branch {
  std::string name;
  bool active = false;  // the current branch
  std::uint64_t time_unix = 0;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool operator==(const Branch&) const = default;
};

struct Commit {
  std::string hash;
  std::vector<std::string> parents;
  std::string author;
  std::uint64_t time_unix = 0;
  std::string description;
  std::vector<std::string> tags;
  bool operator==(const Commit&) const = default;
};

struct FileChange {
  std::string path;
  FileChangeKind kind = FileChangeKind::Changed;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool restored = false;
  bool operator==(const FileChange&) const = default;
};

// The operations of GitOperationRequest.
namespace git_operation {
struct SwitchBranch {
  std::string branch;
  bool operator==(const SwitchBranch&) const = default;
};
struct AbortMerge {
  bool operator==(const AbortMerge&) const = default;
};
struct Commit {
  std::string message;
  std::vector<std::string> paths;
  bool operator==(const Commit&) const = default;
};
struct Init {
  bool operator==(const Init&) const = default;
};
struct DeleteBranch {
  std::string branch;
  bool operator==(const DeleteBranch&) const = default;
};
struct Discard {
  std::vector<std::string> paths;
  bool operator==(const Discard&) const = default;
};
struct Restore {
  std::string base;
  std::string hash;
  std::string path;
  bool operator==(const Restore&) const = default;
};
}  // namespace git_operation

using GitOperation = std::variant<git_operation::SwitchBranch, git_operation::AbortMerge, git_operation::Commit,
                                  git_operation::Init, git_operation::DeleteBranch, git_operation::Discard,
                                  git_operation::Restore>;

struct GitLogRequest {
  std::uint32_t limit = 0;
  bool operator==(const GitLogRequest&) const = default;
};
struct GitLog {
  std::string branch;
  std::vector<Commit> commits;
  bool operator==(const GitLog&) const = default;
};
struct GitBranchesRequest {
  bool operator==(const GitBranchesRequest&) const = default;
};
struct GitBranches {
  std::vector<Branch> branches;
  GitState state = GitState::Clean;
  std::vector<std::string> changed;
  bool operator==(const GitBranches&) const = default;
};
struct GitCommitRequest {
  std::string hash;
  std::string base;
  bool operator==(const GitCommitRequest&) const = default;
};
struct GitCommit {
  std::string hash;
  std::vector<FileChange> changes;
  std::uint32_t truncated = 0;  // changes left out
  std::string base;
  bool operator==(const GitCommit&) const = default;
};
struct GitDiffRequest {
  std::string hash;  // empty: the working tree
  std::string path;
  std::string base;
  bool operator==(const GitDiffRequest&) const = default;
};
struct GitDiff {
  std::string hash;
  std::string path;
  std::string text;
  bool truncated = false;
  bool binary = false;
  std::string base;
  bool operator==(const GitDiff&) const = default;
};
struct GitOperationRequest {
  GitOperation operation;
  bool operator==(const GitOperationRequest&) const = default;
};
struct GitOperationResult {
  bool success = false;
  std::string branch;
  std::string description;
  std::vector<std::string> obstacles;
  bool operator==(const GitOperationResult&) const = default;
};

}  // namespace vemor::messages
