// A network of a test's own, where name look-ups reach only a name server
// the test runs: for what the Server does while a name server holds a
// question.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace vemor::testing {

// Runs `body` in a child process with a network of its own, where only
// loopback is up and `resolv_conf` stands for /etc/resolv.conf: its name
// look-ups go nowhere but to the child's own loopback. Gives the child's
// exit code (90 and above: the namespaces could not be made).
int in_own_network(const std::filesystem::path& resolv_conf, const std::function<int()>& body);

// A UDP socket bound to the child's loopback port 53, where its name
// look-ups go; -1 when it cannot be had.
int name_server_socket();

// A name server on the child's loopback that holds its first question
// until it is let go (or for `patience` at most), then answers that the
// name does not exist.
class HeldNameServer {
 public:
  explicit HeldNameServer(std::chrono::seconds patience);
  ~HeldNameServer() {
    release();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  bool asked() const { return asked_; }
  // Whether it has stopped holding the question.
  bool answered() const { return answered_; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    let_go_.notify_all();
  }
  // Whether it was let go before its patience ran out.
  bool released_in_time() {
    std::lock_guard lock(mutex_);
    return released_in_time_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> asked_{false};
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool released_ = false;
  bool released_in_time_ = false;
  std::thread thread_;
};

}  // namespace vemor::testing
