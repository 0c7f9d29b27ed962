#include "server/src/session/git_requests.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "kernel/src/messages/fit.h"
#include "platform/fs.h"
#include "platform/temp_dir.h"
#include "server/src/git/branches.h"
#include "server/src/git/entries.h"
#include "server/src/git/operations.h"
#include "server/src/git/runner.h"
#include "server/src/git/status.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {


// git's default core.bigFileThreshold: a file larger than this it diffs as
// binary without reading its lines.
constexpr off_t kGitBigFile = off_t{512} << 20;

// The size of the regular file at `path` below `dir` when it is larger than
// that. git hashes a working-tree file whole before it writes a line of its
// diff, only to call it binary then: for a sparse file of a terabyte the
// request, and every later one of its Control stream, waited out git's time
// limit for an empty answer. Such a file gets git's answer without git.
// Only a file in the project's own folders counts: beyond a link git sees
// no file of that name.
std::optional<off_t> big_file_size(const std::filesystem::path& dir, const std::string& path) {
  struct stat st {};
  if (::lstat((dir / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kGitBigFile) {
    return std::nullopt;
  }
  std::filesystem::path name(path);
  std::error_code ec;
  auto folder = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  if (name.has_parent_path()) folder /= name.parent_path();
  auto reached = std::filesystem::canonical((dir / name).parent_path(), ec);
  if (ec || reached != folder) return std::nullopt;
  return st.st_size;
}

// The first entries of a list, for a reply cut to fit.
std::vector<std::string> first_of(const std::vector<std::string>& list, std::size_t n) {
  return std::vector<std::string>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

// Whether the working-tree file is back at its state in `base`. A link is
// judged as git keeps it, by the name it points to, not by the file there.
asio::awaitable<bool> restored(std::filesystem::path dir, std::string base, std::string path) {
  git::Args blob_args{"rev-parse", "--verify", "--quiet", base + ":./" + path};
  auto blob = co_await git::text(dir, std::move(blob_args));
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dir / path, ec);
  bool link = std::filesystem::is_symlink(status);
  if (blob.empty()) co_return !link && !std::filesystem::is_regular_file(status);
  if (link) {
    auto target = std::filesystem::read_symlink(dir / path, ec);
    if (ec) co_return false;
    auto named = temp_dir::create_file(fs::temporary_name("vemor-odkaz"), target.native());
    if (!named) co_return false;
    git::Args hash_args{"hash-object", "--no-filters", "--", named->string()};
    auto current = co_await git::text(dir, std::move(hash_args));
    temp_dir::remove_file(*named);
    co_return current == blob;
  }
  if (!std::filesystem::is_regular_file(status)) co_return false;
  // git hashes the file whole to tell: a huge one (a disk image a build has
  // grown since) of another size than in `base` is not back, and is not read.
  if (auto big = big_file_size(dir, path)) {
    git::Args size_args{"cat-file", "-s", blob};
    auto size_in_base = co_await git::text(dir, std::move(size_args));
    if (!size_in_base.empty() && size_in_base != std::to_string(*big)) co_return false;
  }
  git::Args hash_args{"hash-object", "--", path};
  auto current = co_await git::text(dir, std::move(hash_args));
  co_return current == blob;
}

// The file a diff request names. A rename's entry "old -> new" stands for
// its new name, but a name may hold " -> " itself: the entry the phone was
// shown, or the change of a commit, that is the whole text names the file.
// The commit ids are checked already.
asio::awaitable<std::string> file_named(std::filesystem::path dir, messages::GitDiffRequest request) {
  if (request.path.find(" -> ") == std::string::npos) co_return request.path;
  if (request.hash.empty() && request.base.empty()) {
    // The entry's new name, in the form the phone is shown names.
    auto entries = co_await git::status_entries(dir);
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const git::StatusEntry& e) { return e.shown() == request.path; });
    if (found != entries.end()) co_return git::shown_name(found->path);
  } else if (!request.hash.empty()) {
    std::optional<std::string> against;
    if (!request.base.empty()) against = request.base;
    auto names = co_await git::changed_names_on_disk(dir, request.hash, std::move(against));
    bool whole = std::any_of(names.begin(), names.end(),
                             [&](const std::string& name) { return git::decode(name) == request.path; });
    if (whole) co_return request.path;
  }
  co_return std::string(git::new_side(request.path));
}

// The diff text of a request, or the reason it has none.
asio::awaitable<Result<std::string>> diff_text(std::filesystem::path dir, messages::GitDiffRequest request) {
  if (!request.hash.empty() && !git::is_commit_hash(request.hash)) {
    co_return failf("{} není otisk commitu", request.hash);
  }
  if (!request.base.empty() && !git::is_commit_hash(request.base)) {
    co_return failf("{} není otisk commitu", request.base);
  }
  std::string path(co_await file_named(dir, request));
  if (!git::is_plain_relative_path(path)) co_return failf("{} není cesta uvnitř projektu", path);
  // Git is read only as far as the answer can use: up to the first hunk and
  // one byte beyond the text limit, so a cut is still seen as one.
  constexpr std::size_t kRead = git::kDiffTextLimit + 1;
  if (!request.hash.empty()) {
    std::optional<std::string> against;
    if (!request.base.empty()) against = request.base;
    path = co_await git::changed_name_on_disk(dir, request.hash, std::move(against), path);
  }
  // No text conversion: it is a program that .gitattributes chooses and the
  // configuration names, and the repository may bring both; the phone is
  // shown the file's own lines.
  git::Args args;
  if (!request.base.empty() && !request.hash.empty()) {
    args = {"diff", "-M", "--no-color", "--no-ext-diff", "--no-textconv", "--unified=3",
            request.base, request.hash, "--", path};
  } else if (!request.base.empty()) {
    co_return fail("ke snímku před tahem chybí snímek po něm");
  } else if (!request.hash.empty()) {
    args = {"show", "--format=", "-M", "--no-color", "--no-ext-diff", "--no-textconv", "--unified=3",
            request.hash, "--", path};
  } else {
    // The phone names a working-tree file by the entry it was shown: a name
    // in git's quoting (it always begins with a quote) or with a character
    // that was not UTF-8 is not the name on disk, which the entry gives.
    if (path.starts_with('"') || git::may_hide_name_on_disk(path)) {
      auto entries = co_await git::status_entries(dir);
      auto found = std::find_if(entries.begin(), entries.end(),
                                [&](const git::StatusEntry& e) { return git::shown_name(e.path) == path; });
      if (found != entries.end()) path = found->path;
    }
    auto big = big_file_size(dir, path);
    if (big) {
      // Of another size than in HEAD, it differs.
      git::Args size_args{"cat-file", "-s", "HEAD:./" + path};
      auto size_in_head = co_await git::text(dir, std::move(size_args));
      if (!size_in_head.empty() && size_in_head != std::to_string(*big)) {
        co_return fmt::format("Binary files a/{0} and b/{0} differ\n", path);
      }
      // Added to the index but new to HEAD: git hashes it all the same.
      if (size_in_head.empty()) {
        git::Args index_probe{"cat-file", "-e", ":./" + path};
        auto in_index = co_await git::run(dir, std::move(index_probe));
        if (in_index && in_index->status.success()) {
          co_return fmt::format("Binary files /dev/null and b/{} differ\n", path);
        }
      }
    }
    args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--unified=3", "HEAD", "--", path};
    auto text = co_await git::diff_output(dir, std::move(args), kRead);
    // "./": the path is relative to the project, which may lie below the
    // repository's top.
    git::Args probe{"cat-file", "-e", "HEAD:./" + path};
    auto in_head = co_await git::run(dir, std::move(probe));
    if (!text.empty() || (in_head && in_head->status.success())) co_return text;
    // The entries by their names on disk, as the path now is.
    auto entries = co_await git::status_entries(dir);
    std::vector<std::string> changed;
    for (auto& entry : entries) changed.push_back(std::move(entry.path));
    if (!git::path_among_names(dir, path, changed)) co_return std::string();
    if (big) co_return fmt::format("Binary files /dev/null and b/{} differ\n", path);
    args = {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--unified=3",
            "--", "/dev/null", path};
  }
  auto text = co_await git::diff_output(dir, std::move(args), kRead);
  co_return text;
}

asio::awaitable<messages::GitOperationResult> operation(std::filesystem::path dir, messages::GitOperation op) {
  auto described = messages::describe(op);
  logger().info("git: the Client asks for {}", described);
  auto result = co_await git::apply_operation(dir, std::move(op));
  if (result.success) {
    logger().info("git: {} done, branch {}", described, result.branch);
  } else {
    logger().warn("git: {} not carried out — {}", described, result.description);
  }
  co_return result;
}

}  // namespace

Bytes git_log_frame(const messages::GitLog& answer) {
  // Each commit keeps several kilobytes of a cloned history's fields: a few
  // hundred of them may pass the frame. The newest, which git gives first,
  // stay.
  auto with_commits = [&](std::size_t n) {
    return messages::encode_control(messages::GitLog{
        answer.branch,
        std::vector<messages::Commit>(answer.commits.begin(), answer.commits.begin() + static_cast<std::ptrdiff_t>(n))});
  };
  auto fitted = messages::fit_frame(answer.commits.size(), with_commits);
  if (fitted.kept < answer.commits.size()) {
    logger().warn("git: {} of {} commits fit the answer", fitted.kept, answer.commits.size());
  }
  return std::move(fitted.frame);
}

Bytes git_branches_frame(const messages::GitBranches& answer) {
  // The changed entries go first, in git's order; a branch list too long
  // for the frame by itself keeps its first branches.
  auto with_changed = [&](std::size_t n) {
    return messages::encode_control(messages::GitBranches{answer.branches, answer.state, first_of(answer.changed, n)});
  };
  auto fitted = messages::fit_frame(answer.changed.size(), with_changed);
  if (fitted.kept == 0 && !messages::frame_fits(fitted.frame)) {
    auto with_branches = [&](std::size_t n) {
      return messages::encode_control(messages::GitBranches{
          std::vector<messages::Branch>(answer.branches.begin(), answer.branches.begin() + static_cast<std::ptrdiff_t>(n)),
          answer.state, {}});
    };
    auto branches_fitted = messages::fit_frame(answer.branches.size(), with_branches);
    logger().warn("git: {} of {} branches fit the answer", branches_fitted.kept, answer.branches.size());
    fitted.frame = std::move(branches_fitted.frame);
  }
  if (fitted.kept < answer.changed.size()) {
    logger().warn("git: {} of {} changed entries fit the answer", fitted.kept, answer.changed.size());
  }
  return std::move(fitted.frame);
}

Bytes git_commit_frame(const messages::GitCommit& answer) {
  auto with_changes = [&](std::size_t n) {
    messages::GitCommit cut = answer;
    cut.changes.resize(n);
    cut.truncated = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{answer.truncated} + (answer.changes.size() - n),
                                std::numeric_limits<std::uint32_t>::max()));
    return messages::encode_control(cut);
  };
  return messages::fit_frame(answer.changes.size(), with_changes).frame;
}

Bytes git_operation_frame(const messages::GitOperationResult& result) {
  // git's complaint is its whole error output (a commit hook's among it),
  // which may pass the frame by itself: its end gives way first.
  std::string description = result.description;
  messages::shorten_longest({&description}, frame::kMaxBody, [&] {
    auto bare = messages::encode_control(messages::GitOperationResult{result.success, result.branch, description, {}});
    return messages::body_size_or_max(bare);
  });
  auto with_obstacles = [&](std::size_t n) {
    return messages::encode_control(
        messages::GitOperationResult{result.success, result.branch, description, first_of(result.obstacles, n)});
  };
  auto fitted = messages::fit_frame(result.obstacles.size(), with_obstacles);
  if (fitted.kept < result.obstacles.size()) {
    logger().warn("git: {} of {} obstacles fit the answer", fitted.kept, result.obstacles.size());
  }
  return std::move(fitted.frame);
}

bool is_git_request(const messages::ControlMessage& message) {
  return std::holds_alternative<messages::GitLogRequest>(message) ||
         std::holds_alternative<messages::GitBranchesRequest>(message) ||
         std::holds_alternative<messages::GitCommitRequest>(message) ||
         std::holds_alternative<messages::GitDiffRequest>(message) ||
         std::holds_alternative<messages::GitOperationRequest>(message);
}

asio::awaitable<messages::GitLog> git_log(std::filesystem::path dir, std::uint32_t limit) {
  messages::GitLog answer;
  auto output = co_await git::log(dir, git::log_length(limit));
  if (!output) {
    logger().warn("git: the history cannot be read — {}", output.error().joined());
  } else if (!output->status.success()) {
    logger().debug("git: {} has no history ({})", dir.string(), git::decode_trimmed(output->err));
  } else {
    answer.branch = co_await git::current_branch(dir);
    answer.commits = git::parse_log_output(git::decode(output->out));
  }
  co_return answer;
}

asio::awaitable<messages::GitBranches> git_branches(std::filesystem::path dir) {
  messages::GitBranches answer;
  auto listed = co_await git::branches(dir);
  if (listed) {
    answer.branches = std::move(listed->branches);
    answer.state = listed->state;
  } else {
    logger().warn("git: the branches cannot be read — {}", listed.error().joined());
  }
  answer.changed = co_await git::status(dir);
  co_return answer;
}

asio::awaitable<messages::GitCommit> git_commit(std::filesystem::path dir, messages::GitCommitRequest request) {
  messages::GitCommit answer;
  answer.hash = request.hash;
  answer.base = request.base;
  std::optional<std::string> base;
  if (!request.base.empty()) base = request.base;
  auto listed = co_await git::diff(dir, request.hash, std::move(base));
  if (!listed) {
    logger().debug("git: the detail of {} cannot be read — {}", request.hash, listed.error().joined());
    co_return answer;
  }
  answer.changes = std::move(listed->changes);
  answer.truncated = listed->left_out;
  if (!request.base.empty() && git::is_commit_hash(request.base)) {
    // Whether a file is back is asked of the file by its name on disk.
    bool hidden = std::any_of(answer.changes.begin(), answer.changes.end(),
                              [](const messages::FileChange& c) { return git::may_hide_name_on_disk(c.path); });
    std::vector<std::string> names;
    if (hidden) names = co_await git::changed_names_on_disk(dir, request.hash, request.base);
    for (auto& change : answer.changes) {
      if (!git::is_plain_relative_path(change.path)) continue;
      change.restored = co_await restored(dir, request.base, git::name_shown_as(names, change.path));
    }
  }
  co_return answer;
}

asio::awaitable<messages::GitDiff> git_diff(std::filesystem::path dir, messages::GitDiffRequest request) {
  messages::GitDiff answer;
  answer.hash = request.hash;
  answer.path = request.path;
  answer.base = request.base;
  auto text = co_await diff_text(dir, request);
  if (!text) {
    logger().debug("git: the diff of {} cannot be read — {}", request.path, text.error().joined());
    co_return answer;
  }
  auto parsed = git::parse_unified_diff(*text);
  answer.text = std::move(parsed.text);
  answer.truncated = parsed.truncated;
  answer.binary = parsed.binary;
  co_return answer;
}

asio::awaitable<void> answer_git_request(std::shared_ptr<SessionShared> shared, messages::ControlMessage message,
                                         OutgoingSender outgoing) {
  auto dir = shared->settings->working_dir;
  if (auto* log = std::get_if<messages::GitLogRequest>(&message)) {
    auto answer = co_await git_log(dir, log->limit);
    queue_frame(outgoing, git_log_frame(answer));
  } else if (std::holds_alternative<messages::GitBranchesRequest>(message)) {
    auto answer = co_await git_branches(dir);
    queue_frame(outgoing, git_branches_frame(answer));
  } else if (auto* commit = std::get_if<messages::GitCommitRequest>(&message)) {
    auto answer = co_await git_commit(dir, *commit);
    queue_frame(outgoing, git_commit_frame(answer));
  } else if (auto* diff = std::get_if<messages::GitDiffRequest>(&message)) {
    auto answer = co_await git_diff(dir, *diff);
    send_control(outgoing, answer);
  } else if (auto* request = std::get_if<messages::GitOperationRequest>(&message)) {
    auto answer = co_await operation(dir, request->operation);
    queue_frame(outgoing, git_operation_frame(answer));
  }
}

}  // namespace vemor::session
