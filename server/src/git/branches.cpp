#include "server/src/git/branches.h"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/text.h"
#include "server/src/git/status.h"

namespace vemor::git {

namespace {

constexpr char kSeparator = '\x1f';
constexpr std::uint32_t kDefaultLog = 50;
constexpr std::uint32_t kLongestLog = 500;
constexpr std::array<std::string_view, 2> kBaseCandidates = {"main", "master"};

std::string_view field(const std::vector<std::string_view>& fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string_view();
}

// Pieces separated by white space, empty ones dropped.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    auto end = at;
    while (end < text.size() && !(text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r')) {
      ++end;
    }
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The branch the others are counted against: the one origin/HEAD names,
// else main, else master, else the current one; none when it could be read
// as an option.
asio::awaitable<std::string> base_branch(std::filesystem::path dir) {
  std::string base;
  Args remote_head_args{"symbolic-ref", "--short", "refs/remotes/origin/HEAD"};
  auto remote_head = co_await text(dir, std::move(remote_head_args));
  if (remote_head.starts_with("origin/") && remote_head.size() > 7) {
    base = remote_head.substr(7);
  } else {
    for (std::string_view candidate : kBaseCandidates) {
      // A branch of the name, not a tag of it: the counts are made against
      // refs/heads/<base>.
      Args probe{"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(candidate)};
      auto resolved = co_await run(dir, std::move(probe));
      if (resolved && resolved->status.success()) {
        base = std::string(candidate);
        break;
      }
    }
    if (base.empty()) base = co_await current_branch(dir);
  }
  if (base.starts_with('-')) base.clear();
  co_return base;
}

// The longest field of a history line: hash, parents, author, time,
// subject, decorations; anything after them is dropped.
constexpr std::size_t kLogFieldLimits[] = {80, 4096, kLogAuthorLimit, 32, kLogSubjectLimit, kLogDecorationsLimit};

class LogCutter {
 public:
  void feed(std::string_view piece, std::string& out) {
    if (piece.empty()) {
      flush(out);
      return;
    }
    while (!piece.empty()) {
      auto at = piece.find_first_of(kBreaks);
      auto part = piece.substr(0, at);
      // One byte past the limit is kept to see where the cut falls.
      auto keep = limit() + 1;
      if (pending_.size() < keep) pending_.append(part.substr(0, keep - pending_.size()));
      if (at == std::string_view::npos) break;
      flush(out);
      out += piece[at];
      field_ = piece[at] == '\n' ? 0 : field_ + 1;
      piece.remove_prefix(at + 1);
    }
  }

 private:
  static constexpr char kBreaks[] = {kSeparator, '\n', '\0'};

  std::size_t limit() const { return field_ < std::size(kLogFieldLimits) ? kLogFieldLimits[field_] : 0; }

  void flush(std::string& out) {
    if (pending_.size() > limit()) {
      auto cut = limit();
      // Back to the first byte of a character cut in two.
      while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
      pending_.resize(cut);
    }
    out += pending_;
    pending_.clear();
  }

  std::size_t field_ = 0;
  std::string pending_;
};

// The history as git writes it for `log`, with the author and the subject
// each closed by a NUL: they are the repository's text, and may hold the
// separator or a line end themselves. Passed on as the history lines the
// parser reads, in which such a byte inside them is a blank.
class FreeTextCloser {
 public:
  void feed(std::string_view piece, std::string& out) {
    for (char c : piece) {
      if ((field_ == kAuthor || field_ == kSubject) && !closed_) {
        if (c == '\0') {
          closed_ = true;
        } else {
          out += c == kSeparator || c == '\n' ? ' ' : c;
        }
        continue;
      }
      if (c == '\0') continue;
      if (c == kSeparator) {
        ++field_;
        closed_ = false;
      } else if (c == '\n') {
        field_ = 0;
        closed_ = false;
      }
      out += c;
    }
  }

 private:
  static constexpr std::size_t kAuthor = 2;
  static constexpr std::size_t kSubject = 4;
  std::size_t field_ = 0;
  bool closed_ = false;
};

}  // namespace

OutputFilter log_field_cutter() {
  auto cutter = std::make_shared<LogCutter>();
  return [cutter](std::string_view piece, std::string& out) { cutter->feed(piece, out); };
}

std::string cut_log_fields(std::string_view output) {
  auto cutter = log_field_cutter();
  std::string out;
  cutter(output, out);
  cutter(std::string_view(), out);
  return out;
}

std::vector<Branch> parse_branch_lines(std::string_view output) {
  std::vector<Branch> list;
  for (auto line : lines(output)) {
    auto fields = text::split(line, kSeparator);
    Branch branch;
    branch.name = std::string(text::trim(field(fields, 0)));
    if (branch.name.empty() || branch.name.starts_with('-')) continue;
    branch.time_unix = parse_time(field(fields, 1));
    branch.active = text::trim(field(fields, 2)) == "*";
    list.push_back(std::move(branch));
  }
  return list;
}

asio::awaitable<Result<BranchList>> branches(std::filesystem::path dir) {
  // The name below refs/heads/ whole: the short form of a branch that shares
  // its name with a tag is "heads/<name>", which names no branch to switch to.
  std::string format = fmt::format("%(refname:lstrip=2){}%(committerdate:unix){}%(HEAD)", kSeparator, kSeparator);
  Args list_args{"for-each-ref", "--format=" + format, "refs/heads"};
  auto listed = co_await run(dir, std::move(list_args));
  if (!listed) co_return fail(std::move(listed.error()));
  BranchList result;
  if (listed->status.success()) {
    // Counted by the names git has: one that is not UTF-8 reads otherwise
    // once decoded, and names no branch.
    auto listed_branches = parse_branch_lines(listed->out);
    std::vector<std::string> names;
    for (const auto& branch : listed_branches) names.push_back(branch.name);
    auto base = name_shown_as(names, co_await base_branch(dir));
    // The base is a branch, counted as one: a tag of the same name would be
    // taken before it. A detached current HEAD stays HEAD.
    auto base_ref = base == "HEAD" ? base : "refs/heads/" + base;
    for (auto& branch : listed_branches) {
      if (base.empty() || base == branch.name) continue;
      // A tag of the same name would be taken before the branch.
      Args count_args{"rev-list", "--left-right", "--count", base_ref + "...refs/heads/" + branch.name};
      auto counts = co_await text(dir, std::move(count_args));
      auto pieces = words(counts);
      branch.behind = pieces.size() > 0 ? parse_count(pieces[0]) : 0;
      branch.ahead = pieces.size() > 1 ? parse_count(pieces[1]) : 0;
    }
    std::stable_sort(listed_branches.begin(), listed_branches.end(),
                     [](const Branch& a, const Branch& b) { return a.time_unix > b.time_unix; });
    for (auto& branch : listed_branches) {
      result.names_on_disk.push_back(branch.name);
      branch.name = decode(branch.name);
      result.branches.push_back(std::move(branch));
    }
  }
  result.state = co_await repo_state(dir);
  co_return result;
}

std::uint32_t log_length(std::uint32_t limit) { return limit == 0 ? kDefaultLog : std::min(limit, kLongestLog); }

asio::awaitable<Result<Output>> log(std::filesystem::path dir, std::uint32_t count) {
  // The author and the subject end in a NUL, which neither can hold.
  std::string format = fmt::format("%h{0}%p{0}%an%x00{0}%at{0}%s%x00{0}%D", kSeparator);
  // "--" has HEAD read as the revision even where the project holds a file
  // or a folder of that name.
  Args log_args{"log",          "--branches", "HEAD", fmt::format("--max-count={}", count),
                "--date-order", "--pretty=format:" + format, "--"};
  auto closer = std::make_shared<FreeTextCloser>();
  auto cutter = log_field_cutter();
  OutputFilter filter = [closer, cutter](std::string_view piece, std::string& out) {
    if (piece.empty()) {
      cutter(piece, out);
      return;
    }
    std::string lines;
    closer->feed(piece, lines);
    if (!lines.empty()) cutter(lines, out);
  };
  auto output = co_await run_filtered(dir, std::move(log_args), std::move(filter));
  co_return output;
}

std::optional<Commit> parse_log_line(std::string_view line) {
  auto fields = text::split(line, kSeparator);
  Commit commit;
  commit.hash = std::string(text::trim(field(fields, 0)));
  if (commit.hash.empty()) return std::nullopt;
  for (auto parent : words(field(fields, 1))) commit.parents.emplace_back(parent);
  commit.author = std::string(field(fields, 2));
  commit.time_unix = parse_time(field(fields, 3));
  commit.description = std::string(field(fields, 4));
  auto decorations = field(fields, 5);
  if (!decorations.empty()) {
    for (auto piece : text::split(decorations, ',')) {
      piece = text::trim(piece);
      while (piece.starts_with("HEAD -> ")) piece.remove_prefix(8);
      if (!piece.empty()) commit.tags.emplace_back(piece);
    }
  }
  return commit;
}

std::vector<Commit> parse_log_output(std::string_view output) {
  std::vector<Commit> commits;
  for (auto line : lines(output)) {
    if (auto commit = parse_log_line(line)) commits.push_back(std::move(*commit));
  }
  return commits;
}

}  // namespace vemor::git
