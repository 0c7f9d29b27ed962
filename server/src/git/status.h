// The repository as the Client sees it: its state, the changed paths, the
// current branch, the change list of a commit or of an Agent turn, and the
// diff of one file cut to what a phone can show.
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

namespace vemor::git {

using messages::FileChange;
using messages::FileChangeKind;
using messages::GitState;

// At most this many changes are listed; the rest are counted.
inline constexpr std::size_t kChangeListLimit = 300;
// At most this many bytes of diff text, from the first hunk on.
inline constexpr std::size_t kDiffTextLimit = 204'800;

// Clean, Changed, DetachedHead, MergeState (even with changes) or
// NotVersioned (also when git is missing).
asio::awaitable<GitState> repo_state(std::filesystem::path dir);

// The changed entries below the project directory, relative to it, as names
// on disk ("old -> new" for a rename, "dir/" for an untracked directory);
// empty when git fails, the first ones when git lists more than it keeps.
asio::awaitable<std::vector<std::string>> status(std::filesystem::path dir);

// The branch HEAD names ("HEAD" on a detached head, the unborn branch of a
// repository without commits), or empty.
asio::awaitable<std::string> current_branch(std::filesystem::path dir);

struct ChangeList {
  std::vector<FileChange> changes;
  std::uint32_t left_out = 0;  // changes beyond the listed ones
  bool operator==(const ChangeList&) const = default;
};

// What the commit (or the snapshot tree) changed, against `base` when one is
// given, limited to the project directory, named as on disk; the changes
// beyond the listed ones are counted. Fails only with "{} není otisk
// commitu" for an id that is not one.
asio::awaitable<Result<ChangeList>> diff(std::filesystem::path dir, std::string commit,
                                         std::optional<std::string> base);

// The names on disk of the paths git::diff lists for the same commit and
// base (there they are decoded as UTF-8, and a name that is not UTF-8 reads
// otherwise); empty when git fails or an id is not one.
asio::awaitable<std::vector<std::string>> changed_names_on_disk(std::filesystem::path dir, std::string commit,
                                                                std::optional<std::string> base);

// Whether a name shown to the Client had bytes that were not UTF-8: they
// read as U+FFFD there, and only the name on disk reaches the file.
bool may_hide_name_on_disk(std::string_view shown);

// Of names on disk, the one shown to the Client as `shown`; `shown` itself
// when it is one of them, or when no name or more than one reads so (two
// names that read alike are told apart by nobody).
std::string name_shown_as(const std::vector<std::string>& names, const std::string& shown);

// The name on disk of a change of `commit` (against `base`) that the Client
// names as it was shown: `shown` itself unless it may hide another name, when
// it is looked up among the change's names (one more git run).
asio::awaitable<std::string> changed_name_on_disk(std::filesystem::path dir, std::string commit,
                                                  std::optional<std::string> base, std::string shown);

// The change list from the -z outputs of --name-status and --numstat.
ChangeList parse_change_list(std::string_view name_status, std::string_view numstat);

struct UnifiedDiff {
  std::string text;  // from the first hunk on
  bool truncated = false;
  bool binary = false;
  bool operator==(const UnifiedDiff&) const = default;
};

// The text from the first hunk, cut at a line end within kDiffTextLimit bytes;
// without a hunk the text is empty and `binary` tells whether git said
// "Binary files ...".
UnifiedDiff parse_unified_diff(std::string_view diff);

// An unsigned decimal with an optional leading "+", white space around it
// ignored; anything else, and a value out of range, is 0.
std::uint32_t parse_count(std::string_view field);
// The same for a date in seconds, which git keeps below 2^63.
std::uint64_t parse_time(std::string_view field);

// Lines split at "\n", a "\r" before it dropped (an empty last piece is
// not a line).
std::vector<std::string_view> lines(std::string_view text);

}  // namespace vemor::git
