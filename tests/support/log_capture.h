// What some loggers write while a test runs: each event as "level text"
// ("info agent: the host ended", "warning ...").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vemor::testing {

class LogCapture {
 public:
  // Captures the targets' events from `level` up; their levels and sinks are
  // restored on destruction.
  explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level = spdlog::level::trace);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> lines() const;
  // Every line followed by a line feed.
  std::string text() const;
  // How many lines contain the text.
  std::size_t count(std::string_view part) const;
  // Waits until a line equals `line`.
  bool wait_for(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until `n` lines contain the text.
  bool wait_for_count(std::string_view part, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 // The lines of one capture; the loggers reach it through a forwarder.
  struct Sink;

 private:
  std::vector<std::string> targets_;
  std::vector<spdlog::level::level_enum> saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vemor::testing
