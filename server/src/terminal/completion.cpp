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

// The first names in byte order, without duplicates, out of all that were
// added: a folder of a million matching names costs memory by the answer,
// not by the folder.
class FirstNames {
 public:
  void add(std::string name) {
    ++collected_;
    names_.push_back(std::move(name));
    if (names_.size() >= 4 * kCompletionLimit) keep_first();
  }
  // Every name added, duplicates and names already dropped included.
  std::size_t collected() const { return collected_; }
  std::vector<std::string> take() {
    keep_first();
    return std::move(names_);
  }

 private:
  void keep_first() {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    if (names_.size() > kCompletionLimit) names_.resize(kCompletionLimit);
  }
  std::vector<std::string> names_;
  std::size_t collected_ = 0;
};

}  // namespace

std::vector<std::string> completions(const stdfs::path& cwd, std::string_view word, bool first) {
  auto home = home_directory();
  std::size_t split = word.find_last_of("/\\");
  std::string_view typed = split == std::string_view::npos ? std::string_view() : word.substr(0, split + 1);
  std::string_view prefix = split == std::string_view::npos ? word : word.substr(split + 1);
  bool file_mode = !first || split != std::string_view::npos;
  FirstNames found;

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
        found.add(name + "/");
      } else if (file_mode) {
        found.add(std::move(name));
      }
    }
  }

  if (!file_mode && !word.empty()) {
    for (auto builtin : kBuiltins) {
      if (builtin.starts_with(word)) found.add(std::string(builtin));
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
        found.add(program_name(std::move(name)));
      }
      if (found.collected() > kPathCandidateLimit) break;
    }
  }

  // Every name in a folder's list shares the typed folder, so the order of the
  // names is the order of the full words. The folder is put in front only
  // after the cut, and only on as many as one frame could carry: a word of a
  // megabyte (a "~" and any number of separators) against a folder of
  // thousands of names would otherwise take gigabytes.
  auto items = found.take();
  if (!typed.empty()) {
    std::size_t total = 0;
    std::size_t kept = 0;
    for (; kept < items.size(); ++kept) {
      total += typed.size() + items[kept].size();
      if (total > frame::kMaxBody) break;
      items[kept].insert(0, typed);
    }
    items.resize(kept);
  }
  return items;
}

}  // namespace vemor::commands
