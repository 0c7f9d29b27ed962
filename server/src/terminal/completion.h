// Completion of the word under the cursor on the Client's command line: file
// and folder names relative to the shell's working directory, and for the
// first word of a line also the shell's built-in names and the programs on
// PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemor::commands {

// At most this many completions are answered.
inline constexpr std::size_t kCompletionLimit = 200;

// The full replacements for `word`, sorted by their bytes, without
// duplicates. `first`: the word is the first of the line (a command name).
// HOME (else USERPROFILE) gives "~"; PATH gives the programs.
std::vector<std::string> completions(const std::filesystem::path& cwd, std::string_view word, bool first);

}  // namespace vemor::commands
