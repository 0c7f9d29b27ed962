// The built Server serving a project, and phones (the test Client) paired
// with it over loopback, for tests that use the Server as a phone does.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/src/messages/control.h"
#include "platform/rt/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace vemor::testing {

// A paired phone with its Control stream, past Hello.
class PairedPhone {
 public:
  PairedPhone(std::unique_ptr<TestClient> client, ControlChannel control)
      : client_(std::move(client)), control_(std::move(control)) {}

  void send(const messages::ControlMessage& message);
  // The next message other than a broadcast (ServerState); nothing when the
  // stream ended or nothing came in time.
  std::optional<messages::ControlMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next message, which must be a T.
  template <class T>
  T expect(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto message = next(limit);
    const T* got = message ? std::get_if<T>(&*message) : nullptr;
    EXPECT_TRUE(got) << "expected another message than "
                     << (message ? messages::describe(*message) : std::string("nothing"));
    return got ? *got : T{};
  }
  // Sends the request and reads its answer.
  template <class T>
  T ask(const messages::ControlMessage& request) {
    send(request);
    return expect<T>();
  }

  TestClient& client() { return *client_; }
  ControlChannel& control() { return control_; }

 private:
  std::unique_ptr<TestClient> client_;
  ControlChannel control_;
};

class ServedProject {
 public:
  // Starts `vemor-server start` on the project with a state directory of
  // its own; `options` add to its environment, `arguments` to its command line.
  // The phones run on a runtime of `phone_threads` threads (benchmarks take
  // one, as an app's network thread, so that the harness's own hand-offs
  // between threads do not cap what they measure).
  ServedProject(const std::filesystem::path& project, const std::filesystem::path& state, RunOptions options = {},
                std::vector<std::string> arguments = {}, unsigned phone_threads = 2);

  // A phone paired with a fresh code (the start-up one first), speaking
  // `language` in its Hello; it connects to `through` when given (a
  // forwarder in front of the Server's port), else to the Server's port.
  std::unique_ptr<PairedPhone> pair(std::string language = "cs", std::optional<std::uint16_t> through = {});

  ServerProcess& server() { return *server_; }
  rt::Runtime& rt() { return rt_; }

 private:
  std::filesystem::path state_;
  rt::Runtime rt_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  bool start_code_used_ = false;
};

}  // namespace vemor::testing
