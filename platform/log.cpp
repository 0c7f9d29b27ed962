#include "platform/log.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/text.h"

namespace vemor::log {

namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<Directive> filter;
  bool installed = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
  return *r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  auto lower = text::to_lower(text::trim(name));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text, bool strict,
                                                   std::vector<std::string>* skipped) {
  std::vector<Directive> out;
  for (auto piece : text::split(text, ',')) {
    auto directive = text::trim(piece);
    if (directive.empty()) continue;
    std::optional<Directive> parsed;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) parsed = Directive{"", *level};
    } else {
      auto target = text::trim(directive.substr(0, eq));
      if (!target.empty()) {
        if (auto level = parse_level(directive.substr(eq + 1))) parsed = Directive{std::string(target), *level};
      }
    }
    if (parsed) {
      out.push_back(std::move(*parsed));
    } else {
      if (strict) return std::nullopt;
      if (skipped) skipped->emplace_back(directive);
    }
  }
  if (strict && out.empty()) return std::nullopt;
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  auto level = spdlog::level::info;
  size_t best = 0;
  bool any = false;
  for (const auto& d : filter) {
    bool applies = d.target.empty() || d.target == target ||
                   (target.size() > d.target.size() && target.starts_with(d.target) &&
                    target.substr(d.target.size()).starts_with("::"));
    if (!applies) continue;
    size_t specificity = d.target.size() + 1;
    if (!any || specificity >= best) {
      level = d.level;
      best = specificity;
      any = true;
    }
  }
  return level;
}

Logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_unique<Logger>(std::string(target), r.sink);
  logger->set_level(r.installed ? level_for(r.filter, target) : spdlog::level::off);
  logger->flush_on(spdlog::level::trace);
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

void install(std::string_view level_text) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.installed) return;

  std::optional<std::vector<Directive>> filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env && text::is_utf8(env)) {
    filter = parse_filter(env, /*strict=*/true);
  }
  if (!filter) {
    std::vector<std::string> skipped;
    filter = parse_filter(level_text, /*strict=*/false, &skipped);
    for (const auto& s : skipped) {
      std::fprintf(stderr, "warning: ignoring the log directive \"%s\"\n", s.c_str());
    }
  }
  r.filter = std::move(*filter);

  auto out = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  out->set_color_mode(no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::always);
  out->set_formatter(make_formatter());
  r.sink->set_sinks({out});
  r.sink->set_level(spdlog::level::trace);
  r.installed = true;
  for (auto& [name, logger] : r.loggers) {
    logger->set_level(level_for(r.filter, name));
  }
}

std::string format_line_for_test(std::string_view target, spdlog::level::level_enum level,
                                 std::string_view message) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream);
  sink->set_formatter(make_formatter());
  Logger logger(std::string(target), sink);
  logger.set_level(spdlog::level::trace);
  logger.log(level, "{}", message);
  logger.flush();
  return stream.str();
}

}  // namespace vemor::log
