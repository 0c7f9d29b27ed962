#include "server/src/git/runner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "platform/eager_read.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/rt/watch.h"
#include "platform/text.h"
#include "server/src/documents/paths.h"
#include "server/src/login/dialog.h"

namespace vemor::git {

namespace {

// Without a hunk a diff's output is a few header lines; this bounds what a
// reader keeps while it looks for the first one.
constexpr std::size_t kBeforeHunkLimit = 1 << 20;
constexpr std::size_t kReadPiece = 64 * 1024;

// Settings of the repository's own configuration that would have git start a
// program the repository names while the Server only reads: a file-system
// monitor on every look at the working tree, a signature checker for each
// signed commit of the history. Git runs without them (a monitor only saves
// time; the history the phone gets shows no signatures).
constexpr std::pair<std::string_view, std::string_view> kNoRepositoryPrograms[] = {
    {"core.fsmonitor", "false"},
    {"log.showSignature", "false"},
};

// The repository's hooks belong to the operations the phone asks for (a
// commit runs its hooks as the user's own commit would). Anything else only
// looks, or works on a private index (the turn snapshots), yet still writes
// an index: the status a look refreshes, the snapshot's copy; each write
// would start post-index-change. Those gits find no hooks: /dev/null holds
// none.
constexpr std::pair<std::string_view, std::string_view> kNoHooks{"core.hooksPath", "/dev/null"};

// Adds the settings above (the hooks' only with `hooks` false), then the
// caller's `settings`, after those the environment already gives git
// (GIT_CONFIG_COUNT and its GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> pairs),
// which stay as they are. Of a setting given twice the last one counts.
void without_repository_programs(std::vector<std::string>& environment, bool hooks, const Settings& settings) {
  std::size_t count = 0;
  if (auto given = process::variable(environment, "GIT_CONFIG_COUNT")) {
    auto text = text::trim(*given);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // A count git itself would refuse is left to git to refuse.
    if (ec != std::errc() || end != text.data() + text.size()) return;
  }
  auto add = [&](std::string_view key, std::string_view value) {
    process::set_variable(environment, fmt::format("GIT_CONFIG_KEY_{}", count), key);
    process::set_variable(environment, fmt::format("GIT_CONFIG_VALUE_{}", count), value);
    ++count;
  };
  for (const auto& [key, value] : kNoRepositoryPrograms) add(key, value);
  if (!hooks) add(kNoHooks.first, kNoHooks.second);
  for (const auto& [key, value] : settings) add(key, value);
  process::set_variable(environment, "GIT_CONFIG_COUNT", std::to_string(count));
}

process::Command git_command(const std::filesystem::path& dir, Args args, bool literal_pathspecs, bool hooks,
                             const std::filesystem::path* index_file = nullptr, const Settings& settings = {}) {
  process::Command command;
  command.program = "git";
  command.args.reserve(args.size() + 2);
  command.args.push_back("-C");
  command.args.push_back(dir.string());
  for (auto& arg : args) command.args.push_back(std::move(arg));
  command.environment = process::inherited_environment();
  without_repository_programs(command.environment, hooks, settings);
  // Git runs in a group of its own, in the background of the Server's
  // terminal: asking there for a name or a password (a fetch of what a
  // partial clone left out) would stop it for good. It fails instead.
  process::set_variable(command.environment, "GIT_TERMINAL_PROMPT", "0");
  if (index_file) process::set_variable(command.environment, "GIT_INDEX_FILE", index_file->string());
  if (literal_pathspecs) process::set_variable(command.environment, "GIT_LITERAL_PATHSPECS", "1");
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  return command;
}

// Where a diff's hunks begin: at 0 when it starts with "@@", else after the
// first line end followed by "@@"; searching resumes at `from`.
std::optional<std::size_t> hunk_start(std::string_view text, std::size_t from) {
  if (text.starts_with("@@")) return 0;
  std::size_t at = from == 0 ? 0 : from - 1;
  auto found = text.find("\n@@", at);
  if (found == std::string_view::npos) return std::nullopt;
  return found + 1;
}

// A diff's output into `data`, up to the first hunk and `after_hunk` bytes
// beyond its start.
asio::awaitable<void> read_diff(process::ReadPipe* out, std::shared_ptr<std::string> data, std::size_t after_hunk) {
  std::optional<std::size_t> start;
  std::size_t searched = 0;
  std::array<char, kReadPiece> buffer;
  while (true) {
    auto got = co_await out->read_some(buffer);
    if (!got || *got == 0) break;
    data->append(buffer.data(), *got);
    if (!start) {
      start = hunk_start(*data, searched);
      searched = data->size();
      if (!start && data->size() > kBeforeHunkLimit) break;
    }
    if (start && data->size() - *start >= after_hunk) {
      data->resize(*start + after_hunk);
      break;
    }
  }
}

struct Collected {
  std::string text;
  bool over_limit = false;
};

// What becomes of git when an output passes kOutputLimit.
enum class Overflow {
  stop,  // its group is ended and the run fails
  drop,  // it goes on; what comes beyond the limit is read and dropped
};

// How long one git may take (VEMOR_TEST_GIT_LIMIT_MS shortens it for the
// tests).
std::chrono::milliseconds time_limit() { return login::test_limit("VEMOR_TEST_GIT_LIMIT_MS", kTimeLimit); }

Error over_time(std::chrono::milliseconds limit) {
  return Error(fmt::format("git did not end within {} s and was stopped",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
               ErrorKind::timed_out);
}

// How long git has, once told to end, to take its lock files away before it
// and the rest of its group are killed; and how often it is looked at.
constexpr auto kEndingGrace = std::chrono::seconds(10);
constexpr auto kEndingLook = std::chrono::milliseconds(20);

// Ends a git past its time limit with everything of its group. SIGTERM
// first: git removes the lock files it holds (the index's, a ref's) as it
// goes, where SIGKILL leaves them behind, and every later git that changes
// the repository (the phone's commit, a switch, the user's own) then fails
// on "index.lock exists" until someone deletes it by hand. SIGCONT with it:
// a git stopped in the background of the Server's terminal (something it ran
// read there) would only take SIGTERM once it went on. What is left after
// that (a hook that shrugs SIGTERM off, git itself when it does not go in
// time) gets SIGKILL; the leader is not reaped before, so that its group id
// still names the group.
asio::awaitable<void> end_past_limit(const process::Child& child) {
  child.kill_group(SIGTERM);
  child.kill_group(SIGCONT);
  auto deadline = rt::Clock::now() + kEndingGrace;
  while (!child.exited() && rt::Clock::now() < deadline) {
    co_await rt::sleep(kEndingLook);
  }
  child.kill_group();
}

// Whether git itself has ended (true once its exit is collected).
using Ended = rt::Watch<bool>;

// One output of git, through `filter` when there is one; past kOutputLimit
// bytes kept, as `overflow` says. The output ends where git's does, or, once
// git has ended, with what it left in the pipe: a job a hook started in the
// background inherits the pipe and may hold it open long after git is gone.
asio::awaitable<Collected> collect(process::ReadPipe pipe, process::Killer killer, OutputFilter filter,
                                   Overflow overflow, Ended::Receiver git_ended) {
  Collected out;
  std::vector<char> buffer(kReadPiece);
  std::string kept;
  process::EagerReads eager;
  bool ended = false;
  while (!ended) {
    auto got = co_await eager.read_until(&pipe, buffer, git_ended);
    std::string_view piece;
    if (!got || *got == 0) {
      ended = true;
    } else {
      piece = std::string_view(buffer.data(), *got);
    }
    if (filter) {
      // The end is told to the filter as an empty piece.
      kept.clear();
      filter(piece, kept);
      piece = kept;
    }
    if (out.over_limit) continue;
    if (out.text.size() + piece.size() > kOutputLimit) {
      out.over_limit = true;
      if (overflow == Overflow::drop) continue;
      killer.kill_group();
      break;
    }
    out.text.append(piece);
  }
  co_return out;
}

// Runs git with both outputs bounded: beyond kOutputLimit on either, git is
// ended and the run fails instead of growing without end (Overflow::stop), or
// the rest is dropped (Overflow::drop). With a `limit`, git that has not
// ended by then is ended with its group (a fetch it started among them) and
// the run fails.
asio::awaitable<Result<Output>> run_bounded(process::Command command, OutputFilter filter,
                                            Overflow overflow = Overflow::stop,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(executor, command);
  if (!child) co_return fail(std::move(child.error()));
  Ended git_ended(false);
  OutputFilter no_filter;
  // Each reader races its pipe against git's end, and the race's loser is
  // cancelled from the winner's completion: on a runtime of several threads
  // that must not run beside the loser, so both readers keep to one strand.
  auto readers = asio::make_strand(executor);
  auto err_task = rt::spawn(
      readers, collect(child->take_stderr(), child->killer(), no_filter, overflow, git_ended.subscribe()),
      "git error output");
  auto out_task = rt::spawn(
      readers, collect(child->take_stdout(), child->killer(), std::move(filter), overflow, git_ended.subscribe()),
      "git output");
  Result<process::ExitStatus> status = fail("git was not awaited");
  bool over = false;
  if (limit) {
    auto within = co_await rt::timeout(*limit, child->wait());
    if (within) {
      status = std::move(*within);
    } else {
      over = true;
      co_await end_past_limit(*child);
      status = co_await child->wait();
    }
  } else {
    status = co_await child->wait();
  }
  git_ended.send(true);
  auto out = co_await out_task.join();
  auto err = co_await err_task.join();
  if (over) co_return fail(over_time(*limit));
  if (!status) co_return fail(std::move(status.error()));
  if (!out) co_return fail(std::move(out.error()));
  if (overflow == Overflow::stop && (out->over_limit || (err && err->over_limit))) {
    co_return failf("git wrote more than {} bytes and was stopped", kOutputLimit);
  }
  Output output;
  output.status = *status;
  output.out = std::move(out->text);
  if (err) output.err = std::move(err->text);
  co_return output;
}

}  // namespace

log::Logger& logger() { return log::get("server::git"); }

std::string decode(std::string_view bytes) { return text::to_valid_utf8(bytes); }

std::string decode_trimmed(std::string_view bytes) { return std::string(text::trim(decode(bytes))); }

asio::awaitable<Result<Output>> run(std::filesystem::path dir, Args args, bool literal_pathspecs) {
  auto command = git_command(dir, std::move(args), literal_pathspecs, false);
  OutputFilter no_filter;
  auto output = co_await run_bounded(std::move(command), std::move(no_filter), Overflow::stop, time_limit());
  co_return output;
}

asio::awaitable<Result<Output>> run_to_end(std::filesystem::path dir, Args args, bool literal_pathspecs) {
  auto command = git_command(dir, std::move(args), literal_pathspecs, true);
  OutputFilter no_filter;
  auto output = co_await run_bounded(std::move(command), std::move(no_filter), Overflow::drop, time_limit());
  co_return output;
}

asio::awaitable<Result<Output>> run_filtered(std::filesystem::path dir, Args args, OutputFilter filter) {
  auto command = git_command(dir, std::move(args), false, false);
  auto output = co_await run_bounded(std::move(command), std::move(filter), Overflow::stop, time_limit());
  co_return output;
}

OutputFilter within_limit(std::shared_ptr<bool> cut) {
  auto kept = std::make_shared<std::size_t>(0);
  return [cut = std::move(cut), kept](std::string_view piece, std::string& out) {
    if (*cut) return;
    if (piece.size() > kOutputLimit - *kept) {
      piece = piece.substr(0, kOutputLimit - *kept);
      *cut = true;
    }
    out.append(piece);
    *kept += piece.size();
  };
}

std::string_view whole_fields(std::string_view kept, bool cut) {
  // Without a NUL nothing is whole: rfind's npos + 1 is 0.
  return cut ? kept.substr(0, kept.rfind('\0') + 1) : kept;
}

asio::awaitable<std::string> text(std::filesystem::path dir, Args args) {
  auto output = co_await run(std::move(dir), std::move(args));
  if (!output || !output->status.success()) co_return std::string();
  co_return decode_trimmed(output->out);
}

asio::awaitable<std::string> stdout_text(std::filesystem::path dir, Args args) {
  auto output = co_await run(std::move(dir), std::move(args));
  if (!output) co_return std::string();
  co_return decode(output->out);
}

asio::awaitable<Result<Output>> command(std::filesystem::path dir, std::filesystem::path index_file, Args args,
                                        Settings settings) {
  auto command = git_command(dir, std::move(args), true, false, &index_file, settings);
  OutputFilter no_filter;
  auto output = co_await run_bounded(std::move(command), std::move(no_filter), Overflow::stop, time_limit());
  co_return output;
}

asio::awaitable<std::string> diff_output(std::filesystem::path dir, Args args, std::size_t after_hunk) {
  auto command = git_command(dir, std::move(args), true, false);
  command.err = process::Stdio::null;
  auto executor = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(executor, command);
  if (!child) co_return std::string();
  auto out = child->take_stdout();
  auto data = std::make_shared<std::string>();
  // A git that stalls (a fetch of what a partial clone left out) gives no
  // diff at the time limit.
  auto limit = time_limit();
  auto within = co_await rt::timeout(limit, read_diff(&out, data, after_hunk));
  if (!within) {
    logger().warn("git: {}", over_time(limit).joined());
    data->clear();
  }
  // Whatever git still wanted to write is not needed: the group is ended
  // and the leader reaped when the child goes.
  out.close();
  child->kill_group();
  (void)co_await child->wait();
  co_return decode(*data);
}

bool is_commit_hash(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_plain_relative_path(std::string_view path) {
  // The rule of a path a phone sends on a Documents stream: one place states it.
  auto parts = mirror::components(path);
  return parts && !parts->empty();
}

std::string_view new_side(std::string_view entry) {
  auto arrow = entry.rfind(" -> ");
  return arrow == std::string_view::npos ? entry : entry.substr(arrow + 4);
}

bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

bool path_among_changes(const std::filesystem::path& dir, std::string_view path,
                        const std::vector<std::string>& changes) {
  std::vector<std::string> names;
  names.reserve(changes.size());
  for (const auto& change : changes) names.emplace_back(new_side(change));
  return path_among_names(dir, path, names);
}

bool path_among_names(const std::filesystem::path& dir, std::string_view path, const std::vector<std::string>& names) {
  auto segment = path.substr(0, path.find('/'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (segment.size() == 4 && std::equal(segment.begin(), segment.end(), ".git", [&](char a, char b) {
        return lower(a) == b;
      })) {
    return false;
  }
  bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& entry) {
    return path == entry || (entry.ends_with('/') && path.starts_with(entry));
  });
  if (!listed) return false;
  std::error_code ec;
  auto project = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  auto target = std::filesystem::canonical(dir / std::filesystem::path(path), ec);
  if (ec) return false;
  return is_within(project, target);
}

}  // namespace vemor::git
