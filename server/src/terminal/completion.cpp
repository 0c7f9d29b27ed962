#include "server/src/terminal/completion.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "kernel/src/frame.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vemor::commands {

namespace {

namespace stdfs = std::filesystem;

// Reading PATH stops once more than this many candidates are collected.
constexpr std::size_t kPathCandidateLimit = 800;

constexpr std::array<std::string_view, 10> kBuiltins = {"cd",     "export", "echo",    "pwd",  "source",
                                                       "alias",  "exit",   "history", "type", "which"};

std::optional<std::string> home_directory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = ::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder a typed directory names.
stdfs::path folder_to_list(const stdfs::path& cwd, std::string_view typed, const std::optional<std::string>& home) {
  if (typed.empty()) return cwd;
  if (typed.starts_with('~') && home) {
    auto rest = typed.substr(1);
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    return stdfs::path(*home) / rest;
  }
  stdfs::path path{std::string(typed)};
  if (path.is_absolute()) return path;
  return cwd / path;
}

// The name without each trailing ".exe", then ".cmd", then ".bat".
std::string program_name(std::string name) {
  for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
    while (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

}  // namespace

std::vector<std::string> completions(const stdfs::path& cwd, std::string_view word, bool first) {
  auto home = home_directory();
  std::size_t split = word.find_last_of("/\\");
  std::string_view typed = split == std::string_view::npos ? std::string_view() : word.substr(0, split + 1);
  std::string_view prefix = split == std::string_view::npos ? word : word.substr(split + 1);
  bool file_mode = !first || split != std::string_view::npos;
  std::vector<std::string> found;

  // No folder's name holds a NUL: the system would read the name only up to
  // it and list another folder than the word names.
  if (typed.find('\0') == std::string_view::npos) {
    std::error_code ec;
    for (stdfs::directory_iterator it(folder_to_list(cwd, typed, home), ec), end; !ec && it != end; it.increment(ec)) {
      auto name = text::to_valid_utf8(it->path().filename().native());
      if (!name.starts_with(prefix)) continue;
      if (name.starts_with('.') && !prefix.starts_with('.')) continue;
      std::error_code type_error;
      bool folder = it->is_directory(type_error);  // links followed
      if (folder) {
        found.push_back(name + "/");
      } else if (file_mode) {
        found.push_back(std::move(name));
      }
    }
  }

  if (!file_mode && !word.empty()) {
    for (auto builtin : kBuiltins) {
      if (builtin.starts_with(word)) found.emplace_back(builtin);
    }
    const char* path_value = ::getenv("PATH");
    for (auto dir : process::search_path(path_value ? path_value : "")) {
      std::error_code dir_error;
      for (stdfs::directory_iterator it(stdfs::path(std::string(dir)), dir_error), end; !dir_error && it != end;
           it.increment(dir_error)) {
        auto name = text::to_valid_utf8(it->path().filename().native());
        if (!name.starts_with(word)) continue;
        std::error_code type_error;
        bool folder = it->is_directory(type_error);
        if (type_error || folder) continue;
        found.push_back(program_name(std::move(name)));
      }
      if (found.size() > kPathCandidateLimit) break;
    }
  }

  // Every name in a folder's list shares the typed folder, so the order of the
  // names is the order of the full words. The folder is put in front only
  // after the cut, and only on as many as one frame could carry: a word of a
  // megabyte (a "~" and any number of separators) against a folder of
  // thousands of names would otherwise take gigabytes.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > kCompletionLimit) found.resize(kCompletionLimit);
  if (!typed.empty()) {
    std::size_t total = 0;
    std::size_t kept = 0;
    for (; kept < found.size(); ++kept) {
      total += typed.size() + found[kept].size();
      if (total > frame::kMaxBody) break;
      found[kept].insert(0, typed);
    }
    found.resize(kept);
  }
  return found;
}

}  // namespace vemor::commands
