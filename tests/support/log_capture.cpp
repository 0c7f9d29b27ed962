#include "tests/support/log_capture.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "platform/log.h"

namespace vemor::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex);
    lines.push_back(fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : targets_(std::move(targets)), sink_(std::make_shared<Sink>()) {
  for (const auto& target : targets_) {
    auto& logger = log::get(target);
    saved_.push_back(logger.level());
    logger.sinks().push_back(sink_);
    logger.set_level(level);
  }
}

LogCapture::~LogCapture() {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    auto& logger = log::get(targets_[i]);
    auto& sinks = logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger.set_level(saved_[i]);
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
