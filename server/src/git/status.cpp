#include "server/src/git/status.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include "platform/text.h"
#include "server/src/git/entries.h"
#include "server/src/git/runner.h"

namespace vemor::git {

namespace {

template <class T>
T parse_unsigned(std::string_view field) {
  field = text::trim(field);
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return 0;
  T value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || ptr != field.data() + field.size()) return 0;
  return value;
}

// The output of a -z listing as git wrote it, not trimmed (a name may begin
// or end with a blank); empty when git cannot be started or exits non-zero.
// A listing longer than the Server keeps gives its first whole fields;
// `observe` sees every byte of it.
asio::awaitable<std::string> raw_listing(std::filesystem::path dir, Args args,
                                         std::function<void(std::string_view)> observe) {
  auto cut = std::make_shared<bool>(false);
  auto keep = within_limit(cut);
  OutputFilter filter = [keep, observe](std::string_view piece, std::string& out) {
    observe(piece);
    keep(piece, out);
  };
  auto output = co_await run_filtered(std::move(dir), std::move(args), std::move(filter));
  if (!output || !output->status.success()) co_return std::string();
  co_return std::string(whole_fields(output->out, *cut));
}

// The same, decoded.
asio::awaitable<std::string> listing(std::filesystem::path dir, Args args,
                                     std::function<void(std::string_view)> observe) {
  auto raw = co_await raw_listing(std::move(dir), std::move(args), std::move(observe));
  co_return decode(raw);
}

// Counts the entries of a -z --name-status listing as its bytes go by: a
// status field, then one name, or two for a rename or a copy.
class EntryCounter {
 public:
  void feed(std::string_view piece) {
    for (char c : piece) {
      if (c == '\0') {
        if (in_status_) {
          names_left_ = two_names_ ? 2 : 1;
          in_status_ = false;
        } else if (--names_left_ == 0) {
          ++entries_;
          in_status_ = true;
        }
        at_start_ = true;
        continue;
      }
      if (at_start_ && in_status_) two_names_ = c == 'R' || c == 'C';
      at_start_ = false;
    }
  }
  std::size_t entries() const { return entries_; }

 private:
  bool in_status_ = true;
  bool at_start_ = true;
  bool two_names_ = false;
  int names_left_ = 0;
  std::size_t entries_ = 0;
};

}  // namespace

std::uint32_t parse_count(std::string_view field) { return parse_unsigned<std::uint32_t>(field); }
std::uint64_t parse_time(std::string_view field) {
  // git keeps no date past 2^63 - 1; such a number is a date before 1970
  // that for-each-ref printed wrapped round, and is as unreadable as the
  // empty field the history gives for it.
  auto time = parse_unsigned<std::uint64_t>(field);
  return time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : time;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

asio::awaitable<std::vector<std::string>> status(std::filesystem::path dir) {
  auto entries = co_await status_entries(dir);
  std::vector<std::string> shown;
  shown.reserve(entries.size());
  for (const auto& entry : entries) shown.push_back(entry.shown());
  co_return shown;
}

asio::awaitable<GitState> repo_state(std::filesystem::path dir) {
  Args inside_args{"rev-parse", "--is-inside-work-tree"};
  auto inside = co_await run(dir, std::move(inside_args));
  if (!inside || !inside->status.success()) co_return GitState::NotVersioned;
  Args merge_args{"rev-parse", "--verify", "--quiet", "MERGE_HEAD"};
  auto merging = co_await run(dir, std::move(merge_args));
  if (merging && merging->status.success()) co_return GitState::MergeState;
  Args symbolic_args{"symbolic-ref", "--quiet", "HEAD"};
  auto symbolic = co_await run(dir, std::move(symbolic_args));
  if (!symbolic || !symbolic->status.success()) co_return GitState::DetachedHead;
  auto changed = co_await git::status(dir);
  co_return changed.empty() ? GitState::Clean : GitState::Changed;
}

asio::awaitable<std::string> current_branch(std::filesystem::path dir) {
  // The branch HEAD stands on, by its name below refs/heads/: the short
  // forms give "heads/<name>" when a tag shares the name.
  Args full_args{"symbolic-ref", "--quiet", "HEAD"};
  auto full = co_await run(dir, std::move(full_args));
  if (full && full->status.success()) {
    auto name = decode_trimmed(full->out);
    if (name.starts_with("refs/heads/") && name.size() > 11) co_return name.substr(11);
  }
  Args abbrev_args{"rev-parse", "--abbrev-ref", "HEAD"};
  auto abbrev = co_await run(dir, std::move(abbrev_args));
  if (abbrev && abbrev->status.success()) co_return decode_trimmed(abbrev->out);
  Args short_args{"symbolic-ref", "--short", "HEAD"};
  auto symbolic = co_await run(dir, std::move(short_args));
  if (symbolic && symbolic->status.success()) co_return decode_trimmed(symbolic->out);
  co_return std::string();
}

ChangeList parse_change_list(std::string_view name_status, std::string_view numstat) {
  // Both outputs are -z ones: every name whole and unquoted in a field of
  // its own, so quotes, tabs, line ends and blanks stay part of the name.
  ChangeList list;
  std::unordered_map<std::string_view, std::size_t> first_of;
  std::vector<FileChange> all;
  auto fields = text::split(name_status, '\0');
  for (std::size_t i = 0; i < fields.size();) {
    auto status = fields[i];
    // A rename or a copy names its old path, then its new one.
    std::size_t names = status.starts_with('R') || status.starts_with('C') ? 2 : 1;
    if (i + names >= fields.size()) break;
    auto path = fields[i + names];
    i += names + 1;
    if (path.empty()) continue;
    FileChange change;
    change.path = std::string(path);
    switch (status.empty() ? ' ' : status[0]) {
      case 'A': change.kind = FileChangeKind::Added; break;
      case 'D': change.kind = FileChangeKind::Removed; break;
      case 'R': change.kind = FileChangeKind::Renamed; break;
      default: change.kind = FileChangeKind::Changed; break;
    }
    all.push_back(std::move(change));
  }
  for (std::size_t i = 0; i < all.size(); ++i) first_of.try_emplace(all[i].path, i);
  auto counts = text::split(numstat, '\0');
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // "added<TAB>removed<TAB>path"; the path may hold tabs itself.
    auto record = counts[i];
    auto first_tab = record.find('\t');
    if (first_tab == std::string_view::npos) continue;
    auto second_tab = record.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) continue;
    auto path = record.substr(second_tab + 1);
    if (path.empty()) {
      // A rename, its two names in the next fields: its counts are not
      // matched to the list, so it keeps 0 and 0.
      i += 2;
      continue;
    }
    auto found = first_of.find(path);
    if (found == first_of.end()) continue;
    auto& change = all[found->second];
    change.added = parse_count(record.substr(0, first_tab));
    change.removed = parse_count(record.substr(first_tab + 1, second_tab - first_tab - 1));
  }
  if (all.size() > kChangeListLimit) {
    list.left_out = static_cast<std::uint32_t>(
        std::min<std::size_t>(all.size() - kChangeListLimit, std::numeric_limits<std::uint32_t>::max()));
    all.resize(kChangeListLimit);
  }
  list.changes = std::move(all);
  return list;
}

asio::awaitable<Result<ChangeList>> diff(std::filesystem::path dir, std::string commit,
                                         std::optional<std::string> base) {
  if (!is_commit_hash(commit)) co_return failf("{} není otisk commitu", commit);
  if (base && !is_commit_hash(*base)) co_return failf("{} není otisk commitu", *base);
  Args names = base ? Args{"diff", "-z", "--name-status", "-M", "--relative", *base, commit, "--"}
                    : Args{"show", "-z", "--format=", "--name-status", "-M", "--relative", commit, "--"};
  auto counter = std::make_shared<EntryCounter>();
  auto count = [counter](std::string_view piece) { counter->feed(piece); };
  auto name_status = co_await listing(dir, std::move(names), count);
  Args counts = base ? Args{"diff", "-z", "--numstat", "-M", "--relative", *base, commit, "--"}
                     : Args{"show", "-z", "--format=", "--numstat", "-M", "--relative", commit, "--"};
  auto numstat = co_await listing(dir, std::move(counts), [](std::string_view) {});
  auto list = parse_change_list(name_status, numstat);
  // Changes beyond what the kept output named are left out all the same.
  std::uint64_t named = list.changes.size() + std::uint64_t{list.left_out};
  if (!name_status.empty() && counter->entries() > named) {
    list.left_out = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        list.left_out + (counter->entries() - named), std::numeric_limits<std::uint32_t>::max()));
  }
  co_return list;
}

asio::awaitable<std::vector<std::string>> changed_names_on_disk(std::filesystem::path dir, std::string commit,
                                                                std::optional<std::string> base) {
  std::vector<std::string> names;
  if (!is_commit_hash(commit) || (base && !is_commit_hash(*base))) co_return names;
  // The new name of a rename, as --name-status gives it last.
  Args args = base ? Args{"diff", "-z", "--name-only", "-M", "--relative", *base, commit, "--"}
                   : Args{"show", "-z", "--format=", "--name-only", "-M", "--relative", commit, "--"};
  auto listed = co_await raw_listing(dir, std::move(args), [](std::string_view) {});
  for (auto name : text::split(listed, '\0')) {
    if (!name.empty()) names.emplace_back(name);
  }
  co_return names;
}

bool may_hide_name_on_disk(std::string_view shown) { return shown.find("\xEF\xBF\xBD") != std::string_view::npos; }

std::string name_shown_as(const std::vector<std::string>& names, const std::string& shown) {
  if (!may_hide_name_on_disk(shown)) return shown;
  if (std::find(names.begin(), names.end(), shown) != names.end()) return shown;
  const std::string* only = nullptr;
  for (const auto& name : names) {
    if (decode(name) != shown) continue;
    if (only && *only != name) return shown;
    only = &name;
  }
  return only ? *only : shown;
}

asio::awaitable<std::string> changed_name_on_disk(std::filesystem::path dir, std::string commit,
                                                  std::optional<std::string> base, std::string shown) {
  if (!may_hide_name_on_disk(shown)) co_return shown;
  auto names = co_await changed_names_on_disk(std::move(dir), std::move(commit), std::move(base));
  co_return name_shown_as(names, shown);
}

UnifiedDiff parse_unified_diff(std::string_view diff) {
  UnifiedDiff result;
  std::size_t start = std::string_view::npos;
  if (diff.starts_with("@@")) {
    start = 0;
  } else if (auto at = diff.find("\n@@"); at != std::string_view::npos) {
    start = at + 1;
  }
  if (start == std::string_view::npos) {
    for (auto line : lines(diff)) {
      if (line.size() >= 13 && line.starts_with("Binary files ")) result.binary = true;
    }
    return result;
  }
  auto hunks = diff.substr(start);
  if (hunks.size() <= kDiffTextLimit) {
    result.text = std::string(hunks);
    return result;
  }
  std::size_t cut = kDiffTextLimit;
  // Back to a character boundary: a continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(hunks[cut]) & 0xC0) == 0x80) --cut;
  auto kept = hunks.substr(0, cut);
  if (auto end = kept.rfind('\n'); end != std::string_view::npos) kept = kept.substr(0, end + 1);
  result.text = std::string(kept);
  result.truncated = true;
  return result;
}

}  // namespace vemor::git
