// The lines one logger writes while a LogCapture lives, as "level message"
// ("info pairing: ...", "warn ..."), at every level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vemor::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> lines() const;
  // How many lines equal `line`.
  std::size_t count(std::string_view line) const;
  bool contains(std::string_view line) const { return count(line) > 0; }
  // Waits up to five seconds for the line (written by another task).
  bool wait_for(std::string_view line) const;

  struct Sink;

 private:
  std::string target_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace vemor::testing
