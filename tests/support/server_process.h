// The built vemor-server running in the background, as a person starts it in
// a terminal: its output is collected while it runs, and tests wait for lines
// in it, read the port, fingerprint and pairing code from it, and stop it
// with a signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace vemor::testing {

// `start` serving `project` from `state` on a port the system picks, without
// a router mapping or the daily update check (both would leave this machine),
// then `extra`. Unless `extra` names an agent host (--agent),
// the host is one that cannot start: the Agent is unavailable from the start
// and no message of a host reaches the Clients.
std::vector<std::string> start_args(const std::filesystem::path& project, const std::filesystem::path& state,
                                    std::vector<std::string> extra = {});

class ServerProcess {
 public:
  // Runs vemor-server with the arguments; NO_COLOR is set so lines can be read.
  explicit ServerProcess(const std::vector<std::string>& args, RunOptions options = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills a server that is still running.
  ~ServerProcess();

  // Waits until the output (standard output and error together) holds the text.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string output() const;
  // How many times the text occurs in the output so far.
  size_t count(std::string_view text) const;
  // Waits until the text occurs at least `times` times; its count then.
  size_t wait_for_count(std::string_view text, size_t times,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

  // From the start-up lines (waits for them).
  std::uint16_t port();
  std::string fingerprint();
  // The pairing code and the QR drawing printed at start, waiting for them up
  // to `limit`. A start that shows no code says so by nothing: ask once a
  // phone was served (the code comes before connections are taken), with 0.
  std::optional<std::string> pairing_code(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::optional<std::string> qr_drawing(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The anonymous resident memory of the running Server (RssAnon), in bytes.
  std::size_t resident_bytes() const;

  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed); nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();

 private:
  void collect(int fd);
  std::string start_up_value(std::string_view marker, const std::string& pattern);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  int open_pipes_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace vemor::testing
