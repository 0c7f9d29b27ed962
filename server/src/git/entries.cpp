#include "server/src/git/entries.h"

#include <memory>

#include "platform/text.h"
#include "server/src/git/runner.h"

namespace vemor::git {

namespace {

bool needs_quoting(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return true;
  }
  return false;
}

// Git's quoting of a name (with core.quotePath=false: bytes above 0x7f stay).
std::string quote(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string shown_name(std::string_view name) {
  auto text = decode(name);
  return needs_quoting(text) ? quote(text) : text;
}

std::string StatusEntry::shown() const {
  if (!from) return shown_name(path);
  return fmt::format("{} -> {}", shown_name(*from), shown_name(path));
}

std::vector<StatusEntry> parse_status_entries(std::string_view output, std::string_view prefix) {
  std::vector<StatusEntry> entries;
  auto relative = [&](std::string_view name) {
    if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return std::string(name);
  };
  auto records = text::split(output, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = records[i];
    // "XY name"; a rename or copy is followed by the name it had.
    if (record.size() < 4 || record[2] != ' ') continue;
    bool moved = record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C';
    StatusEntry entry{relative(record.substr(3)), std::nullopt};
    // "DD" and "DU" are conflicts, not removals: `add` resolves them.
    entry.removal_staged = record[0] == 'D' && record[1] == ' ';
    entry.added_then_removed = record[1] == 'D' && (record[0] == 'A' || moved);
    if (moved) {
      // Without its old name (an output kept only up to a limit ends there)
      // the entry is not whole.
      if (i + 1 >= records.size() || records[i + 1].empty()) break;
      entry.from = relative(records[++i]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

asio::awaitable<std::vector<StatusEntry>> status_entries(std::filesystem::path dir) {
  // The project's place in the repository as git names it in the status:
  // in the folders' own bytes, blanks at their ends kept.
  Args prefix_args{"rev-parse", "--show-prefix"};
  auto prefix_output = co_await run(dir, std::move(prefix_args));
  std::string prefix;
  if (prefix_output && prefix_output->status.success()) {
    prefix = std::move(prefix_output->out);
    if (prefix.ends_with('\n')) prefix.pop_back();
  }
  // -z keeps every name whole and unquoted, and a rename's two names apart:
  // a file called "a -> b" is one name, not a rename.
  Args args{"status", "--porcelain", "-z"};
  if (!prefix.empty()) {
    args.push_back("--");
    args.push_back(".");
  }
  // A status longer than the Server keeps of one output is not a failure:
  // the repository has that many changes. What fits is kept up to the end of
  // its last whole name, git runs to its own end, and the first entries are
  // listed (an empty list would read as a clean repository).
  auto cut = std::make_shared<bool>(false);
  auto output = co_await run_filtered(dir, std::move(args), within_limit(cut));
  if (!output || !output->status.success()) co_return std::vector<StatusEntry>{};
  auto whole = whole_fields(output->out, *cut);
  co_return parse_status_entries(whole, prefix);
}

}  // namespace vemor::git
