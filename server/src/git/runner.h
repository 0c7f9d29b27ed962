// The one place that starts git: always as `git -C <project> ...`, the
// arguments one by one (never through a shell), standard input empty, the
// Server's environment, and output decoded as UTF-8 with invalid sequences
// replaced where text is needed. Beside the runners, the checks on values
// that come from the Client before they go anywhere near a git command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/process.h"

namespace vemor::git {

using Args = std::vector<std::string>;
// Configuration settings (key, value) given to one git run.
using Settings = std::vector<std::pair<std::string, std::string>>;

// The log target of the git front end ("server::git").
log::Logger& logger();

// What a finished git left: its exit status and both outputs, whole.
using Output = process::Output;

// The most of either output of one git run the Server keeps: git is ended
// beyond it (a repository can make any answer arbitrarily long).
inline constexpr std::size_t kOutputLimit = 16 << 20;

// How long one git may run: a remote that a partial clone fetches from may
// never answer, a hook may never end, and the phone's Control stream waits
// for the answer. Past it git is ended with its group, its lock files taken
// away first, and the run fails ("git did not end within {} s and was
// stopped").
inline constexpr std::chrono::seconds kTimeLimit{300};

// Runs git to its end. Fails when git cannot be started (the system's
// reason) or writes more than kOutputLimit bytes on a stream ("git wrote more
// than {} bytes and was stopped"); a non-zero exit is an Output like any
// other. With
// `literal_pathspecs` (GIT_LITERAL_PATHSPECS=1) every path is a name, never a
// wildcard or magic.
asio::awaitable<Result<Output>> run(std::filesystem::path dir, Args args, bool literal_pathspecs = false);

// As run(), for the commands of an operation: git runs to its end whatever
// it writes (ended half way, a command that changes the repository would be
// reported as failed after its change was made, or leave it half done); of
// each output what came before kOutputLimit was passed is kept, the rest is
// read and dropped. Only the time limit ends it: git then removes its lock
// files, so a commit whose hook never ends is not made and a checkout that
// waits for a fetch changes nothing. The repository's hooks run only for
// these commands: every other run, which only looks or writes a private
// index, finds none.
asio::awaitable<Result<Output>> run_to_end(std::filesystem::path dir, Args args, bool literal_pathspecs = false);

// As run(), with the standard output passed through `filter` as it arrives;
// the limit counts what the filter keeps.
// Turns a piece of git's standard output, as it arrives, into what is kept
// of it (appended to the second argument); it sees every byte in order, and
// then one empty piece for the end.
using OutputFilter = std::function<void(std::string_view, std::string&)>;
asio::awaitable<Result<Output>> run_filtered(std::filesystem::path dir, Args args, OutputFilter filter);

// A filter for run_filtered that keeps what arrives up to kOutputLimit bytes
// and nothing after, so that git runs to its own end; `cut` is set when
// something was left out. For listings whose first entries are worth more
// than a failure.
OutputFilter within_limit(std::shared_ptr<bool> cut);

// Of a NUL-separated listing kept through within_limit, the whole fields: up
// to its last NUL when it was cut (past it lies a name cut in two).
std::string_view whole_fields(std::string_view kept, bool cut);

// The standard output trimmed of white space; empty when git cannot be
// started or exits non-zero.
asio::awaitable<std::string> text(std::filesystem::path dir, Args args);

// The standard output as it is, whatever the exit status; empty when git
// cannot be started.
asio::awaitable<std::string> stdout_text(std::filesystem::path dir, Args args);

// As run(), on the index file given (GIT_INDEX_FILE: the snapshots work on a
// copy of the index), with literal pathspecs and with `settings` over the
// repository's configuration.
asio::awaitable<Result<Output>> command(std::filesystem::path dir, std::filesystem::path index_file, Args args,
                                        Settings settings);

// The standard output of a diff command, read only as far as the answer can
// use it: up to the first hunk and then `after_hunk` bytes more; git is ended
// once that much is there. Empty when git cannot be started. Paths are names
// (GIT_LITERAL_PATHSPECS=1): the path comes from the Client, and magic such
// as ":(top)" would reach the repository's files above the project.
asio::awaitable<std::string> diff_output(std::filesystem::path dir, Args args, std::size_t after_hunk);

// Git's text output: UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode(std::string_view bytes);
// Decoded and trimmed of Unicode white space.
std::string decode_trimmed(std::string_view bytes);

// 1 to 40 hexadecimal digits (either case): abbreviated ids pass, names such
// as HEAD do not.
bool is_commit_hash(std::string_view text);

// A non-empty relative path of plain names: no NUL, no root or drive or
// double-separator prefix, no ".." anywhere, no "." first. Only "/"
// separates components (a backslash is part of a name, but a path that would
// leave the project where it separates is refused too); a "." inside is
// skipped, a trailing separator allowed.
bool is_plain_relative_path(std::string_view path);

// Whether a path from the Client names a changed entry of the project (as
// git::status lists them) or lies in a listed untracked directory, never
// inside .git, and resolves (links followed) to a place inside the project.
bool path_among_changes(const std::filesystem::path& dir, std::string_view path,
                        const std::vector<std::string>& changes);
// The same against names that each stand for one file or folder as it is on
// disk (a rename by its new name alone): such a name may hold " -> " itself.
bool path_among_names(const std::filesystem::path& dir, std::string_view path, const std::vector<std::string>& names);

// The part of an entry after its last " -> " (the new side of a rename).
std::string_view new_side(std::string_view entry);

// Whether `inner`, both canonical, is `outer` or lies below it, compared
// component by component.
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace vemor::git
