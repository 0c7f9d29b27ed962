// The changed entries of the project as git's `status --porcelain -z` gives
// them, with their structure kept: a rename is its two names, and a file
// whose name holds " -> " is one name. The Client sees each entry as one text
// (git::status); whatever acts on an entry (a discard) takes it from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace vemor::git {

struct StatusEntry {
  // Relative to the project directory, as bytes on disk.
  std::string path;
  // The name a renamed (or copied) entry had.
  std::optional<std::string> from;
  // Its removal is staged: git knows `path` only in the last commit now.
  bool removal_staged = false;
  // New to the index and gone from the working tree: once the removal is
  // staged, git knows `path` nowhere.
  bool added_then_removed = false;
  bool operator==(const StatusEntry&) const = default;

  // The entry as the Client sees it: "old -> new" for a rename, "dir/" for
  // an untracked directory.
  std::string shown() const;
};

// A name as the Client sees it: decoded as UTF-8 (invalid sequences
// replaced), and in git's quoting when it holds a control character, a quote
// or a backslash.
std::string shown_name(std::string_view name);

// The entries of `status --porcelain -z` output; `prefix` (the project
// directory's place in the repository, "sub/" or empty) is taken off.
std::vector<StatusEntry> parse_status_entries(std::string_view output, std::string_view prefix);

// The changed entries below the project directory; empty when git fails.
// When git lists more than kOutputLimit bytes of them, the first ones.
asio::awaitable<std::vector<StatusEntry>> status_entries(std::filesystem::path dir);

}  // namespace vemor::git
