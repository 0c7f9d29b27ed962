// Logging with one named logger per target ("vemor_server", "server::session",
// "kernel::mirror"). Until install() runs every logger drops its events, so the
// commands other than `start` write no log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace vemor::log {

using Logger = spdlog::logger;

// The logger of a target; the reference stays valid for the process's life.
Logger& get(std::string_view target);

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// A filter in the syntax "level" or "target=level", directives joined by ",".
// strict: any unreadable directive refuses the whole text. Otherwise such a
// directive is skipped and named in `skipped`.
std::optional<std::vector<Directive>> parse_filter(std::string_view text, bool strict,
                                                   std::vector<std::string>* skipped = nullptr);

// The level that a filter gives a target: the most specific directive whose
// target is the name itself or a "::" prefix of it; info when none applies.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// Installs the process-wide writer: lines on standard output, UTC time with
// microseconds, the level in five characters, the target. SPDLOG_LEVEL, when
// it holds a valid filter, wins over `level_text`. Colours unless NO_COLOR is
// non-empty. A second call keeps the first installation.
void install(std::string_view level_text);

// The line layout, for tests: formats one event as install() would, without colour.
std::string format_line_for_test(std::string_view target, spdlog::level::level_enum level,
                                 std::string_view message);

}  // namespace vemor::log
