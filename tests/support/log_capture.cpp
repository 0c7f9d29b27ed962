#include "tests/support/log_capture.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "platform/log.h"

namespace vemor::testing {

struct LogCapture::Sink {
  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;
  void take(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                std::string_view(msg.payload.data(), msg.payload.size())));
  }
};

namespace {

// A logger's list of sinks is read without a lock by every thread that logs,
// and a runtime can still be logging when a capture ends. So each logger's
// list is changed once, to add a forwarder, and captures come and go in the
// forwarder's own list, under its lock.
struct Forwarder : spdlog::sinks::sink {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogCapture::Sink>> captures;

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex);
    for (const auto& capture : captures) capture->take(msg);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

Forwarder& forwarder_of(const std::string& target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Forwarder>> forwarders;
  std::lock_guard lock(mutex);
  auto& forwarder = forwarders[target];
  if (!forwarder) {
    forwarder = std::make_shared<Forwarder>();
    log::get(target).sinks().push_back(forwarder);
  }
  return *forwarder;
}

}  // namespace

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : targets_(std::move(targets)), sink_(std::make_shared<Sink>()) {
  for (const auto& target : targets_) {
    auto& forwarder = forwarder_of(target);
    {
      std::lock_guard lock(forwarder.mutex);
      forwarder.captures.push_back(sink_);
    }
    auto& logger = log::get(target);
    saved_.push_back(logger.level());
    logger.set_level(level);
  }
}

LogCapture::~LogCapture() {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    auto& forwarder = forwarder_of(targets_[i]);
    {
      std::lock_guard lock(forwarder.mutex);
      std::erase(forwarder.captures, sink_);
    }
    log::get(targets_[i]).set_level(saved_[i]);
  }
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : lines()) out += line + "\n";
  return out;
}

std::size_t LogCapture::count(std::string_view part) const {
  auto all = lines();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

bool LogCapture::wait_for(std::string_view line, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto all = lines();
    if (std::find(all.begin(), all.end(), line) != all.end()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool LogCapture::wait_for_count(std::string_view part, std::size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (count(part) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vemor::testing
