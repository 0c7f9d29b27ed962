// The local branches with their distance from the repository's main line,
// and the history of all local branches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/control_git.h"
#include "platform/error.h"
#include "server/src/git/runner.h"

namespace vemor::git {

using messages::Branch;
using messages::Commit;

struct BranchList {
  std::vector<Branch> branches;  // newest last commit first
  // Each branch's name as git has it, in the same order: the list shows a
  // name that is not UTF-8 made valid.
  std::vector<std::string> names_on_disk;
  messages::GitState state = messages::GitState::Clean;
};

// The local branches and the repository's state; fails only when git cannot
// be started. A name that begins with "-" is no branch here: it could only
// be read as an option further on.
asio::awaitable<Result<BranchList>> branches(std::filesystem::path dir);

// The branches as for-each-ref lists them (name, time, active), unsorted and
// without counts; the names as git wrote them.
std::vector<Branch> parse_branch_lines(std::string_view output);

// How many commits a GitLogRequest's limit asks for: 50 for 0, at most 500.
std::uint32_t log_length(std::uint32_t limit);

// `git log` of all local branches and HEAD, `count` commits, newest first.
asio::awaitable<Result<Output>> log(std::filesystem::path dir, std::uint32_t count);

// The longest author, subject and decorations of a history entry, in bytes
// (cut at a character boundary): a commit's message can be of any size.
inline constexpr std::size_t kLogAuthorLimit = 256;
inline constexpr std::size_t kLogSubjectLimit = 1024;
inline constexpr std::size_t kLogDecorationsLimit = 4096;

// Cuts every field of log output to its limit as the output streams by, so
// that what is kept of a history stays small whatever the commits hold.
OutputFilter log_field_cutter();
// The same applied to a whole output at once.
std::string cut_log_fields(std::string_view output);

std::vector<Commit> parse_log_output(std::string_view output);
std::optional<Commit> parse_log_line(std::string_view line);

}  // namespace vemor::git
