#include "server/src/git/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "platform/rt/task.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "server/src/git/runner.h"

namespace vemor::git {

namespace {

std::atomic<std::uint64_t> snapshot_counter{0};

// The non-empty entries of NUL-separated output.
std::vector<std::string> entries(std::string_view output) {
  std::vector<std::string> out;
  for (auto piece : text::split(output, '\0')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// What a snapshot takes from the working tree.
struct SnapshotPaths {
  // Tracked entries, added as they are now.
  std::vector<std::string> add;
  // Untracked files, added as they are now, or left out once gone.
  std::vector<std::string> add_untracked;
  // Tracked entries git cannot add, gone from the working tree all the same,
  // so they are taken out of the index copy: those whose folder a symbolic
  // link took the place of (git refuses a path beyond a link), and those now
  // a FIFO, a socket or a device (git takes only files, links and folders).
  std::vector<std::string> gone;
};

// Whether a folder on the way to `entry` is a symbolic link; `folders`
// remembers the answer for each folder looked at.
bool lies_beyond_link(const std::filesystem::path& dir, std::string_view entry,
                      std::map<std::string, bool, std::less<>>& folders) {
  for (auto slash = entry.find('/'); slash != std::string_view::npos; slash = entry.find('/', slash + 1)) {
    auto folder = entry.substr(0, slash);
    auto known = folders.find(folder);
    if (known == folders.end()) {
      struct stat st{};
      // A folder that is not there has nothing below it, a link least of all.
      bool exists = ::lstat((dir / folder).c_str(), &st) == 0;
      known = folders.emplace(std::string(folder), exists && S_ISLNK(st.st_mode)).first;
      if (!exists) return false;
    }
    if (known->second) return true;
  }
  return false;
}

// Whether the Server may read the file (git would fail the whole add on one
// it cannot). Asked of the file system, without opening anything.
bool readable(const std::filesystem::path& file) {
  return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0;
}

// What an entry of the working tree is, as far as a snapshot cares.
enum class Entry {
  missing,
  file,
  // A regular file over the size limit, which the Server can read.
  large_file,
  unreadable_file,
  link_or_folder,
  // A FIFO, a socket or a device: git takes none of them into a tree.
  special,
};

Entry examine(const std::filesystem::path& dir, std::string_view entry) {
  struct stat st{};
  auto file = dir / entry;
  if (::lstat(file.c_str(), &st) != 0) return Entry::missing;
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return Entry::link_or_folder;
  if (!S_ISREG(st.st_mode)) return Entry::special;
  if (!readable(file)) return Entry::unreadable_file;
  return static_cast<std::uint64_t>(st.st_size) > kSnapshotFileLimit ? Entry::large_file : Entry::file;
}

enum class Untracked { taken, left_out, missing };

// What the snapshot does with an untracked entry: it takes regular files (no
// link, no folder) within the size limit that it can read.
Untracked untracked_kind(const std::filesystem::path& dir, std::string_view entry) {
  auto kind = examine(dir, entry);
  if (kind == Entry::missing) return Untracked::missing;
  return kind == Entry::file ? Untracked::taken : Untracked::left_out;
}

// The tracked changes as they are (but those git cannot add, and files the
// Server cannot read, which keep what the index copy has of them), then the
// untracked files it takes.
SnapshotPaths snapshot_paths(const std::filesystem::path& dir, std::vector<std::string> changed,
                             std::vector<std::string> untracked) {
  SnapshotPaths paths;
  std::map<std::string, bool, std::less<>> folders;
  for (auto& entry : changed) {
    if (lies_beyond_link(dir, entry, folders)) {
      paths.gone.push_back(std::move(entry));
      continue;
    }
    auto kind = examine(dir, entry);
    if (kind == Entry::special) {
      paths.gone.push_back(std::move(entry));
    } else if (kind != Entry::unreadable_file) {
      paths.add.push_back(std::move(entry));
    }
  }
  for (auto& entry : untracked) {
    if (untracked_kind(dir, entry) == Untracked::taken) paths.add_untracked.push_back(std::move(entry));
  }
  return paths;
}

std::string joined_with_nul(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += '\0';
    out += path;
  }
  return out;
}

// What one try at a snapshot came to: the tree's id, or none; and whether
// the working tree changed under it, so that another try may do better.
struct Attempt {
  std::optional<std::string> id;
  bool again = false;
};

Attempt changed_meanwhile() { return {std::nullopt, true}; }

// Runs git update-index with `options` on the paths, named from `dir`. The
// paths go as arguments (any name, a line break in a folder's name
// included), a bounded number of bytes a run. Nothing when git could not be
// run; false when it refused (a path changed under it).
asio::awaitable<std::optional<bool>> update_index(std::filesystem::path dir, std::filesystem::path index,
                                                  Settings settings, std::vector<std::string> options,
                                                  std::vector<std::string> paths) {
  constexpr std::size_t kArgumentBytes = 64 * 1024;
  for (std::size_t next = 0; next < paths.size();) {
    Args update{"update-index"};
    update.insert(update.end(), options.begin(), options.end());
    update.push_back("--");
    for (std::size_t bytes = 0; next < paths.size() && bytes < kArgumentBytes; ++next) {
      bytes += paths[next].size() + 1;
      update.push_back(std::move(paths[next]));
    }
    auto updated = co_await command(dir, index, std::move(update), settings);
    if (!updated) co_return std::nullopt;
    if (!updated->status.success()) {
      logger().debug("git: snímek — update-index selhal: {}", decode_trimmed(updated->err));
      co_return false;
    }
  }
  co_return true;
}

// Takes the entries a merge left in conflict out of the index copy: git
// writes no tree of an index that holds one, and the snapshot has not added
// those outside the project (nor a file the Server cannot read). What is
// outside the project shows in none of its diffs. Nothing when git could not
// be run; false when it refused.
asio::awaitable<std::optional<bool>> without_conflicts(std::filesystem::path dir, std::filesystem::path index,
                                                       Settings settings) {
  // The entries are named from the repository's top; the way up from the
  // project is only "../" steps.
  Args up{"rev-parse", "--show-cdup"};
  auto cdup = co_await command(dir, index, std::move(up), settings);
  if (!cdup || !cdup->status.success()) co_return std::nullopt;
  auto top = dir / decode_trimmed(cdup->out);
  Args unmerged_args{"ls-files", "-z", "--unmerged"};
  auto unmerged = co_await command(top, index, std::move(unmerged_args), settings);
  if (!unmerged || !unmerged->status.success()) co_return std::nullopt;
  // Each entry is "mode object stage<TAB>path", a path once for each of its
  // stages, one after another.
  std::vector<std::string> paths;
  for (auto& entry : entries(unmerged->out)) {
    auto tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    auto path = entry.substr(tab + 1);
    if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
  }
  std::vector<std::string> remove{"--force-remove"};
  co_return co_await update_index(top, index, std::move(settings), std::move(remove), std::move(paths));
}

// The steps after the index copy; the caller removes the copy.
asio::awaitable<Attempt> snapshot_on(std::filesystem::path dir, std::filesystem::path index, Settings settings) {
  Args tracked{"ls-files", "-z", "--modified", "--deleted", "--", "."};
  auto modified = co_await command(dir, index, std::move(tracked), settings);
  if (!modified) co_return Attempt{};
  Args untracked_args{"ls-files", "-z", "--others", "--exclude-standard", "--", "."};
  auto others = co_await command(dir, index, std::move(untracked_args), settings);
  if (!others) co_return Attempt{};
  auto changed = entries(modified->out);
  auto untracked = entries(others->out);
  // The lambda is a named local: g++ 12 destroys a temporary handed to a
  // coroutine twice.
  auto examine = [dir, changed = std::move(changed), untracked = std::move(untracked)]() mutable {
    return snapshot_paths(dir, std::move(changed), std::move(untracked));
  };
  auto paths = co_await rt::blocking(std::move(examine));
  // Taken out of the index copy whether or not something is still there by
  // their names. (Arguments are named locals: g++ 12 destroys a temporary
  // handed to a coroutine twice.)
  std::vector<std::string> remove{"--force-remove"};
  auto removed = co_await update_index(dir, index, settings, std::move(remove), std::move(paths.gone));
  if (!removed) co_return Attempt{};
  if (!*removed) co_return changed_meanwhile();
  if (!paths.add.empty()) {
    auto list_name = index.filename().string() + ".seznam";
    auto list = temp_dir::create_file(list_name, joined_with_nul(paths.add));
    if (!list) co_return Attempt{};
    // The index copy is the snapshot's own: a file the turn wrote outside
    // the sparse checkout's patterns is a change like any other, which git
    // add and git rm refuse or pass over without --sparse.
    Args add{"add", "--sparse", "-A", "--pathspec-from-file=" + list->string(), "--pathspec-file-nul"};
    auto added = co_await command(dir, index, std::move(add), settings);
    temp_dir::remove_file(*list);
    if (!added) co_return Attempt{};
    if (!added->status.success()) {
      logger().debug("git: snímek — add selhal: {}", decode_trimmed(added->err));
      co_return changed_meanwhile();
    }
  }
  // An untracked file may be gone by now (an editor's swap file, a build's
  // temporary file), and git add fails whole on a path it cannot find. Git
  // update-index takes a missing path for one to leave out.
  std::vector<std::string> add_or_leave_out{"--add", "--remove"};
  auto updated = co_await update_index(dir, index, settings, std::move(add_or_leave_out), paths.add_untracked);
  if (!updated) co_return Attempt{};
  if (!*updated) co_return changed_meanwhile();
  // A file that became what the snapshot leaves out (a link, a file over the
  // limit) after it was listed went in all the same; the next snapshot would
  // leave it out and the turn would report it removed.
  auto still = [dir, taken = std::move(paths.add_untracked)] {
    return std::all_of(taken.begin(), taken.end(),
                       [&](const std::string& entry) { return untracked_kind(dir, entry) != Untracked::left_out; });
  };
  if (!co_await rt::blocking(std::move(still))) co_return changed_meanwhile();
  Args write_tree{"write-tree"};
  auto tree = co_await command(dir, index, std::move(write_tree), settings);
  if (!tree) co_return Attempt{};
  if (!tree->status.success()) {
    // A merge that stopped on a conflict elsewhere in the repository.
    auto resolved = co_await without_conflicts(dir, index, settings);
    if (!resolved || !*resolved) co_return Attempt{};
    Args again{"write-tree"};
    tree = co_await command(dir, index, std::move(again), settings);
    if (!tree || !tree->status.success()) co_return Attempt{};
  }
  auto id = decode_trimmed(tree->out);
  if (!is_commit_hash(id)) co_return Attempt{};
  co_return Attempt{std::move(id)};
}

// Settings over the repository's configuration for a snapshot's git runs.
// Git add would run the clean filter the attributes name for each file it
// takes, a program of the repository's configuration, and fail the whole
// snapshot where such a filter is required and fails: the snapshot takes the
// files as they are, so each configured filter is emptied and not required.
// And where the line-ending check is strict, git add refuses a file whose
// line endings it would change; a snapshot only records them. And under a
// split index git would write the index copy's shared part into the
// repository's folder, a new file there at every turn: the copy is written
// whole. Nothing when git could not be run.
asio::awaitable<std::optional<Settings>> snapshot_settings(std::filesystem::path dir) {
  // Each entry is the key (section and variable in lower case, the driver's
  // name as written), then a line end and the value when there is one.
  Args filters{"config", "-z", "--get-regexp", "^filter\\."};
  auto listed = co_await run(dir, std::move(filters));
  if (!listed) co_return std::nullopt;
  Settings settings{{"core.safecrlf", "false"}, {"core.splitIndex", "false"}};
  std::set<std::string, std::less<>> drivers;
  constexpr std::string_view kSection = "filter.";
  for (const auto& entry : entries(listed->out)) {
    std::string_view key(entry);
    key = key.substr(0, key.find('\n'));
    auto variable = key.rfind('.');
    if (!key.starts_with(kSection) || variable == std::string_view::npos || variable < kSection.size()) continue;
    auto driver = key.substr(kSection.size(), variable - kSection.size());
    if (!drivers.emplace(driver).second) continue;
    auto name = fmt::format("filter.{}.", driver);
    settings.emplace_back(name + "clean", "");
    settings.emplace_back(name + "process", "");
    settings.emplace_back(name + "required", "false");
  }
  co_return settings;
}

}  // namespace

asio::awaitable<std::optional<std::string>> snapshot(std::filesystem::path dir) {
  Args index_args{"rev-parse", "--path-format=absolute", "--git-path", "index"};
  auto real_index = co_await text(dir, std::move(index_args));
  if (real_index.empty()) co_return std::nullopt;
  auto settings = co_await snapshot_settings(dir);
  if (!settings) co_return std::nullopt;
  auto folder = temp_dir::path();
  if (!folder) co_return std::nullopt;
  auto name = fmt::format("vemor-snimek-{}-{}", ::getpid(), snapshot_counter.fetch_add(1));
  auto index = *folder / name;
  // Tools at work in the project change files between the listing and git's
  // taking them (a file becomes a folder, a FIFO, a link): git then fails,
  // or takes what the snapshot leaves out, and a try of its own, on a fresh
  // copy of the index, lists the files anew.
  constexpr int kTries = 3;
  Attempt attempt{std::nullopt, true};
  for (int tries = 0; tries < kTries && attempt.again; ++tries) {
    // Without a copy (a repository that has no index yet) git starts from an
    // empty index, which is what the copy would have been.
    auto copy = [name, source = std::filesystem::path(real_index)] {
      return temp_dir::copy_in(name, source).has_value();
    };
    (void)co_await rt::blocking(std::move(copy));
    attempt = co_await snapshot_on(dir, index, *settings);
    temp_dir::remove_file(index);
  }
  co_return attempt.again ? std::nullopt : std::move(attempt.id);
}

void TurnSnapshots::put(const messages::ConversationId& conversation, std::optional<std::string> id) {
  std::lock_guard guard(lock_);
  if (id) {
    before_[conversation] = std::move(*id);
  } else {
    before_.erase(conversation);
  }
}

std::optional<std::string> TurnSnapshots::take(const messages::ConversationId& conversation) {
  std::lock_guard guard(lock_);
  auto found = before_.find(conversation);
  if (found == before_.end()) return std::nullopt;
  auto id = std::move(found->second);
  before_.erase(found);
  return id;
}

asio::awaitable<void> before_turn(std::shared_ptr<TurnSnapshots> snapshots, std::filesystem::path dir,
                                  messages::ConversationId conversation, std::function<bool()> current) {
  auto id = co_await snapshot(dir);
  if (current && !current()) co_return;
  snapshots->put(conversation, std::move(id));
}

std::optional<messages::TurnChanges> summarize(std::string before, std::string after, const ChangeList& changes) {
  std::uint64_t files = changes.changes.size() + std::uint64_t{changes.left_out};
  if (files == 0) return std::nullopt;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  for (const auto& change : changes.changes) {
    added += change.added;
    removed += change.removed;
  }
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return messages::TurnChanges{std::move(before), std::move(after), static_cast<std::uint32_t>(std::min(files, most)),
                               static_cast<std::uint32_t>(std::min(added, most)),
                               static_cast<std::uint32_t>(std::min(removed, most))};
}

asio::awaitable<std::optional<messages::TurnChanges>> turn_end(std::shared_ptr<TurnSnapshots> snapshots,
                                                                std::filesystem::path dir,
                                                                messages::ConversationId conversation) {
  auto before = snapshots->take(conversation);
  if (!before) co_return std::nullopt;
  auto after = co_await snapshot(dir);
  if (!after || *after == *before) co_return std::nullopt;
  std::optional<std::string> base = *before;
  auto changes = co_await diff(dir, *after, std::move(base));
  if (!changes) co_return std::nullopt;
  co_return summarize(std::move(*before), std::move(*after), *changes);
}

}  // namespace vemor::git
