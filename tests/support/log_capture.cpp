#include "tests/support/log_capture.h"

#include <algorithm>
#include <chrono>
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

LogCapture::LogCapture(std::string_view target) : target_(target), sink_(std::make_shared<Sink>()) {
  auto& logger = log::get(target_);
  saved_level_ = logger.level();
  logger.sinks().push_back(sink_);
  logger.set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& logger = log::get(target_);
  std::erase(logger.sinks(), sink_);
  logger.set_level(saved_level_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

std::size_t LogCapture::count(std::string_view line) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool LogCapture::wait_for(std::string_view line) const {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500; ++i) {
    if (contains(line)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace vemor::testing
