// A stand-in for the session behind the control interface: it answers from
// fixed values and records every call, so the control server and the
// command line can be driven without a running Server.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/src/control/server.h"

namespace vemor::testing {

struct FakeControlHandler : control::Handler {
  // What `status` answers.
  control::response::Status status_answer;
  // The one fingerprint that `revoke` finds.
  std::string known_client = std::string(64, 'b');
  // `pair` with this validity fails as a QR code that cannot be made does.
  std::uint64_t failing_validity = 13;
  // `revoke` fails as a clients.json that cannot be saved does.
  std::atomic<bool> fail_save = false;
  // Called inside `stop`, before it returns.
  std::function<void()> on_stop;

  FakeControlHandler();
  std::vector<std::string> calls() const;

  asio::awaitable<control::response::Status> status() override;
  asio::awaitable<Result<control::response::Pairing>> pair(std::uint64_t validity_s) override;
  asio::awaitable<void> pairing_cancel() override;
  asio::awaitable<std::vector<control::AuthorizedClient>> clients() override;
  asio::awaitable<Result<bool>> revoke(std::string hash) override;
  asio::awaitable<void> stop() override;

 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vemor::testing
