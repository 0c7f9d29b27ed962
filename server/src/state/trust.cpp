#include "server/src/state/trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/text.h"
#include "server/src/git/runner.h"

namespace vemor::trust {

namespace {

std::string user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return fmt::format("{} ({})", found->pw_name, uid);
  }
  return std::to_string(uid);
}

// The path of the directory's own entry. A trailing slash or "/." makes the
// system look through a link to what it points at: "state/", as shell
// completion writes it, would pass a link that "state" does not.
std::string entry_path(std::string path) {
  while (true) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

}  // namespace

Result<void> check_state_dir(const std::filesystem::path& state_dir) {
  // An empty path names no directory, yet every file in it would land in the
  // current one, which a missing directory's pass below would let through.
  if (state_dir.empty()) {
    return fail("the state directory is an empty path. Point the Server at a directory of yours with `--state-dir`.");
  }
  // Messages are text: bytes of the name that are not UTF-8 show as U+FFFD.
  const auto dir = text::to_valid_utf8(state_dir.native());
  struct stat st {};
  if (::lstat(entry_path(state_dir.string()).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // made (or refused) by its creation
    return fail(Error::from_errno().context(fmt::format("the state directory {} cannot be checked", dir)));
  }
  if (S_ISLNK(st.st_mode)) {
    return failf(
        "the state directory {} is a symbolic link — the Server keeps its key and its paired phones there and uses "
        "only a real directory of yours. Point `--state-dir` at the directory itself.",
        dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return failf("the state directory {} is not a directory. Point the Server elsewhere with `--state-dir`.", dir);
  }
  if (st.st_uid != ::geteuid()) {
    return failf(
        "the state directory {} belongs to user {}, not to you ({}) — the Server keeps its key and its paired phones "
        "there and uses only a directory of yours. Point the Server elsewhere with `--state-dir`.",
        dir, user_name(st.st_uid), user_name(::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return failf(
        "the state directory {} has mode {:04o}: other users may read or change it, and the Server keeps its key and "
        "its paired phones there. Run `chmod 700 {}` if it is the Server's own, or point the Server elsewhere with "
        "`--state-dir`.",
        dir, st.st_mode & 07777, dir);
  }
  return {};
}

asio::awaitable<Result<void>> check_not_tracked(std::filesystem::path state_dir, std::filesystem::path working_dir) {
  std::error_code ec;
  auto state = std::filesystem::canonical(state_dir, ec);
  if (ec) co_return Result<void>();
  auto root = std::filesystem::canonical(working_dir, ec);
  if (ec || !git::is_within(root, state)) co_return Result<void>();
  auto relative = state.lexically_relative(root).string();
  if (relative.empty()) relative = ".";
  git::Args args{"ls-files", "-z", "--", relative};
  auto listed = co_await git::run(root, std::move(args), true);
  if (!listed || !listed->status.success() || listed->out.empty()) co_return Result<void>();
  co_return failf("the state directory {} is part of the repository; the Server keeps its key and its paired phones there",
                  text::to_valid_utf8(state_dir.native()));
}

}  // namespace vemor::trust
