#include "server/src/git/operations.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/text.h"
#include "server/src/git/branches.h"
#include "server/src/git/entries.h"
#include "server/src/git/runner.h"
#include "server/src/git/status.h"

namespace vemor::git {

namespace {

namespace op = messages::git_operation;
using messages::GitOperationResult;

constexpr std::string_view kStartFailed = "git se nepodařilo spustit: {}";
constexpr std::string_view kMerging = "repozitář je uprostřed slučování — nejdřív ho dokonči nebo zruš";

GitOperationResult refused(std::string branch, std::string description,
                           std::vector<std::string> obstacles = {}) {
  return GitOperationResult{false, std::move(branch), std::move(description), std::move(obstacles)};
}

// The outcome of one git command of an operation: nothing when it succeeded,
// else the description the operation ends with.
struct StepOptions {
  // Paths are names (GIT_LITERAL_PATHSPECS=1).
  bool literal = false;
  // A start failure is described by the system's text alone.
  bool bare_start_failure = false;
  // A complaint that trims to nothing is taken from the standard output.
  bool complaint_from_stdout = false;
};

asio::awaitable<std::optional<std::string>> step(std::filesystem::path dir, Args args, StepOptions options) {
  auto output = co_await run_to_end(dir, std::move(args), options.literal);
  if (!output) {
    auto reason = output.error().joined();
    // Git that ran past its time limit did start: the reason says what became of it.
    if (options.bare_start_failure || output.error().kind() == ErrorKind::timed_out) co_return reason;
    co_return fmt::format(fmt::runtime(kStartFailed), reason);
  }
  if (output->status.success()) co_return std::nullopt;
  auto complaint = decode_trimmed(output->err);
  if (complaint.empty() && options.complaint_from_stdout) complaint = decode_trimmed(output->out);
  co_return complaint;
}

// The listed branch the phone names as it was shown, by its place in the
// list: a name that is not UTF-8 was shown made valid, and is the branch
// only when no other branch reads the same.
std::optional<std::size_t> find_branch(const BranchList& list, const std::string& shown) {
  auto name = name_shown_as(list.names_on_disk, shown);
  auto found = std::find(list.names_on_disk.begin(), list.names_on_disk.end(), name);
  if (found == list.names_on_disk.end()) return std::nullopt;
  return static_cast<std::size_t>(found - list.names_on_disk.begin());
}

asio::awaitable<GitOperationResult> switch_branch(std::filesystem::path dir, op::SwitchBranch request) {
  auto current = co_await current_branch(dir);
  auto listed = co_await branches(dir);
  if (!listed) co_return refused(current, fmt::format("repozitář nelze přečíst: {}", listed.error().joined()));
  auto found = find_branch(*listed, request.branch);
  if (!found) co_return refused(current, fmt::format("větev {} v repozitáři není", request.branch));
  if (listed->state == GitState::Changed) {
    auto changed = co_await git::status(dir);
    co_return refused(current, "v pracovním adresáři jsou nezapsané změny", std::move(changed));
  }
  if (listed->state == GitState::MergeState) co_return refused(current, std::string(kMerging));
  Args checkout{"checkout", listed->names_on_disk[*found], "--"};
  auto failed = co_await step(dir, std::move(checkout), {});
  if (failed) co_return refused(current, std::move(*failed));
  co_return GitOperationResult{true, request.branch, "", {}};
}

asio::awaitable<GitOperationResult> abort_merge(std::filesystem::path dir) {
  auto current = co_await current_branch(dir);
  auto state = co_await repo_state(dir);
  if (state != GitState::MergeState) co_return refused(current, "repozitář není uprostřed slučování");
  Args abort{"merge", "--abort"};
  auto failed = co_await step(dir, std::move(abort), {});
  if (failed) co_return refused(current, std::move(*failed));
  co_return GitOperationResult{true, current, "", {}};
}

asio::awaitable<GitOperationResult> commit(std::filesystem::path dir, op::Commit request) {
  auto current = co_await current_branch(dir);
  auto message = std::string(text::trim(request.message));
  if (message.empty()) co_return refused(current, "zpráva commitu je prázdná");
  if (text::char_count(message) > kCommitMessageLimit) {
    co_return refused(current, fmt::format("zpráva commitu je delší než {} znaků", kCommitMessageLimit));
  }
  // A chosen entry is staged by the name git gave it, not by the text the
  // phone was shown: a rename reads "old -> new" there (its old name is gone
  // from the index already, the new one is staged), and a name git quotes or
  // that is not UTF-8 reads differently on the phone. A staged removal is
  // not added: it is in the index already, and git refuses to add a name it
  // finds neither there nor on disk.
  auto changed = co_await git::status_entries(dir);
  if (changed.empty()) co_return refused(current, "v pracovním adresáři není co zapsat");
  Args add{"add", "--all", "--"};
  const auto no_names = add.size();
  std::vector<const StatusEntry*> chosen;
  for (const auto& path : request.paths) {
    auto found = std::find_if(changed.begin(), changed.end(), [&](const StatusEntry& e) { return e.shown() == path; });
    if (found == changed.end()) co_return refused(current, fmt::format("soubor {} mezi změnami není", path));
    if (!found->removal_staged) add.push_back(found->path);
    chosen.push_back(&*found);
  }
  if (request.paths.empty()) add.push_back(".");
  // With no name after `--` (only staged removals chosen), `add --all` would
  // take the whole tree.
  if (add.size() > no_names) {
    auto failed = co_await step(dir, std::move(add), {.literal = true});
    if (failed) co_return refused(current, std::move(*failed));
  }
  // Below the repository's top the commit is limited to the project
  // directory. Paths after `--` are committed as they are in the working
  // tree, so they are the chosen names (a rename's old name with its new
  // one), or `.` when nothing was chosen: a tracked file changed beside the
  // chosen ones stays out. A name that was added and deleted again is known
  // to git nowhere after `add` and would fail the commit; git is given it
  // only when nothing else was chosen, and its complaint is the answer.
  Args prefix_args{"rev-parse", "--show-prefix"};
  auto prefix = co_await text(dir, std::move(prefix_args));
  Args commit_args{"commit", "-m", message};
  if (!prefix.empty()) {
    commit_args.push_back("--");
    auto before = commit_args.size();
    for (const auto* entry : chosen) {
      if (entry->from) commit_args.push_back(*entry->from);
      if (!entry->added_then_removed) commit_args.push_back(entry->path);
    }
    if (commit_args.size() == before) {
      if (chosen.empty()) commit_args.push_back(".");
      for (const auto* entry : chosen) commit_args.push_back(entry->path);
    }
  }
  auto failed = co_await step(dir, std::move(commit_args), {.literal = true, .complaint_from_stdout = true});
  if (failed) co_return refused(current, std::move(*failed));
  auto branch = co_await current_branch(dir);
  Args head_args{"rev-parse", "HEAD"};
  auto head = co_await text(dir, std::move(head_args));
  co_return GitOperationResult{true, std::move(branch), std::move(head), {}};
}

asio::awaitable<GitOperationResult> init(std::filesystem::path dir) {
  auto state = co_await repo_state(dir);
  if (state != GitState::NotVersioned) {
    auto current = co_await current_branch(dir);
    co_return refused(std::move(current), "pracovní adresář už pod správou verzí je");
  }
  Args init_args{"init"};
  auto failed = co_await step(dir, std::move(init_args), {.bare_start_failure = true});
  if (failed) co_return refused("", std::move(*failed));
  auto branch = co_await current_branch(dir);
  co_return GitOperationResult{true, std::move(branch), "", {}};
}

asio::awaitable<GitOperationResult> delete_branch(std::filesystem::path dir, op::DeleteBranch request) {
  auto current = co_await current_branch(dir);
  auto listed = co_await branches(dir);
  if (!listed) co_return refused(current, fmt::format("repozitář nelze přečíst: {}", listed.error().joined()));
  auto found = find_branch(*listed, request.branch);
  if (!found) co_return refused(current, fmt::format("větev {} v repozitáři není", request.branch));
  if (listed->branches[*found].active) {
    co_return refused(current, "větev, na které se stojí, smazat nejde — nejdřív přepni na jinou");
  }
  Args delete_args{"branch", "-d", "--", listed->names_on_disk[*found]};
  auto failed = co_await step(dir, std::move(delete_args), {});
  if (failed) co_return refused(current, std::move(*failed));
  co_return GitOperationResult{true, current, "", {}};
}

asio::awaitable<GitOperationResult> discard(std::filesystem::path dir, op::Discard request) {
  auto current = co_await current_branch(dir);
  if (request.paths.empty()) co_return refused(current, "není vybraný žádný soubor");
  auto state = co_await repo_state(dir);
  if (state == GitState::MergeState) co_return refused(current, std::string(kMerging));
  // Each chosen entry keeps the structure git gave it: a rename is its two
  // names, and a file whose name holds " -> " is one name.
  auto changed = co_await git::status_entries(dir);
  std::vector<const StatusEntry*> chosen;
  for (const auto& path : request.paths) {
    auto found = std::find_if(changed.begin(), changed.end(), [&](const StatusEntry& e) { return e.shown() == path; });
    if (found == changed.end()) co_return refused(current, fmt::format("soubor {} mezi změnami není", path));
    chosen.push_back(&*found);
  }
  std::vector<std::string> failed;
  for (const auto* entry : chosen) {
    std::vector<std::string> pieces;
    if (entry->from) pieces.push_back(*entry->from);
    pieces.push_back(entry->path);
    for (auto& piece : pieces) {
      std::string_view shortened = piece;
      while (shortened.ends_with('/')) shortened.remove_suffix(1);
      if (!is_plain_relative_path(shortened)) {
        failed.push_back(StatusEntry{piece, std::nullopt}.shown());
        continue;
      }
      // "./" makes the path relative to the project directory, which may lie
      // below the repository's top. The entry of the last commit is asked
      // for, not its object: a submodule's commit lives in the submodule, and
      // taken for a new file it would be unstaged, its removal staged.
      // A name ending in "/" is a folder git lists as untracked: the index
      // holds nothing of it, though the last commit may (its files removed
      // or renamed away, entries of their own). Checking it out would bring
      // them back and leave the new files; it is cleaned instead.
      bool in_head = false;
      if (!piece.ends_with('/')) {
        Args probe{"rev-parse", "--verify", "--quiet", "HEAD:./" + piece};
        auto probed = co_await run(dir, std::move(probe));
        in_head = probed && probed->status.success();
      }
      std::optional<std::string> problem;
      if (in_head) {
        Args checkout{"checkout", "HEAD", "--", piece};
        problem = co_await step(dir, std::move(checkout), {.literal = true});
      } else {
        // -f: a new file changed again after it was staged has index
        // content that matches neither the last commit nor the file, and
        // git keeps such an entry unless forced; `clean` then passes over
        // the still tracked file and the discard would do nothing. The
        // working-tree file is not touched by an unstaging.
        Args unstage{"rm", "-r", "-q", "-f", "--cached", "--ignore-unmatch", "--", piece};
        (void)co_await step(dir, std::move(unstage), {.literal = true});
        // A new file that .gitignore matches got into the index only when
        // forced, and once unstaged `clean` passes it over unless told -x.
        // An untracked folder ("dir/") keeps the ignored files inside it:
        // they were never among the changes the phone was shown.
        Args clean{"clean", "-f", "-d", "-q"};
        if (!piece.ends_with('/')) clean.push_back("-x");
        clean.push_back("--");
        clean.push_back(piece);
        problem = co_await step(dir, std::move(clean), {.literal = true});
      }
      if (problem) failed.push_back(StatusEntry{piece, std::nullopt}.shown());
    }
  }
  if (!failed.empty()) co_return refused(current, "některé soubory se vrátit nepodařilo", std::move(failed));
  co_return GitOperationResult{true, current, "", {}};
}

asio::awaitable<GitOperationResult> restore(std::filesystem::path dir, op::Restore request) {
  if (!is_commit_hash(request.base) || !is_commit_hash(request.hash) || !is_plain_relative_path(request.path)) {
    co_return refused("", fmt::format("{} nejde vrátit", request.path));
  }
  auto changes = co_await diff(dir, request.hash, request.base);
  std::optional<messages::FileChange> change;
  if (changes) {
    for (auto& c : changes->changes) {
      if (c.path == request.path) {
        change = c;
        break;
      }
    }
  }
  if (!change) co_return refused("", fmt::format("{} se v tahu nezměnil", request.path));
  // The file by its name on disk: the phone names it as the change list
  // showed it.
  auto name = co_await changed_name_on_disk(dir, request.hash, request.base, request.path);
  if (change->kind != FileChangeKind::Added) {
    Args restore_args{"restore", "--source=" + request.base, "--worktree", "--", name};
    auto failed = co_await step(dir, std::move(restore_args),
                                {.literal = true, .bare_start_failure = true});
    if (failed) co_return refused("", std::move(*failed));
  } else {
    // The turn made the file: it goes again. Its folder must lie inside the
    // project once links are followed; the entry itself is removed, so a
    // link goes and what it points at stays.
    auto cannot = fmt::format("{} nejde smazat", request.path);
    std::error_code ec;
    auto project = std::filesystem::canonical(dir, ec);
    if (ec) co_return refused("", cannot);
    auto entry = dir / std::filesystem::path(name);
    auto folder = std::filesystem::canonical(entry.parent_path(), ec);
    if (ec || !is_within(project, folder)) co_return refused("", cannot);
    auto target = folder / entry.filename();
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) co_return refused("", cannot);
    if (::unlink(target.c_str()) != 0) co_return refused("", Error::from_errno().message());
  }
  auto branch = co_await current_branch(dir);
  co_return GitOperationResult{true, std::move(branch), "", {}};
}

}  // namespace

asio::awaitable<GitOperationResult> apply_operation(std::filesystem::path dir, messages::GitOperation operation) {
  GitOperationResult result;
  if (auto* o = std::get_if<op::SwitchBranch>(&operation)) {
    result = co_await switch_branch(dir, *o);
  } else if (std::holds_alternative<op::AbortMerge>(operation)) {
    result = co_await abort_merge(dir);
  } else if (auto* o = std::get_if<op::Commit>(&operation)) {
    result = co_await commit(dir, *o);
  } else if (std::holds_alternative<op::Init>(operation)) {
    result = co_await init(dir);
  } else if (auto* o = std::get_if<op::DeleteBranch>(&operation)) {
    result = co_await delete_branch(dir, *o);
  } else if (auto* o = std::get_if<op::Discard>(&operation)) {
    result = co_await discard(dir, *o);
  } else if (auto* o = std::get_if<op::Restore>(&operation)) {
    result = co_await restore(dir, *o);
  }
  co_return result;
}

}  // namespace vemor::git
