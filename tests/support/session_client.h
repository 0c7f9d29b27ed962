// A paired phone as the tests play it: the test Client with its Control
// stream speaking ControlMessages, driven step by step from a test body.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kernel/src/messages/control.h"
#include "platform/rt/runtime.h"
#include "tests/support/test_client.h"

namespace vemor::testing {

// Connects to the Server on 127.0.0.1 with the pinned fingerprint.
Result<std::unique_ptr<TestClient>> connect_client(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                                                   std::optional<identity::ServerIdentity> identity = std::nullopt);

class ControlChannel {
 public:
  static Result<ControlChannel> open(rt::Runtime& rt, TestClient& client);

  Result<void> send(const messages::ControlMessage& message);
  // The next message; nothing once the Server ended the stream. Fails when
  // nothing arrives in time.
  Result<std::optional<messages::ControlMessage>> recv(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Hello as the app sends it; `token` from the pairing code.
  Result<void> hello(std::optional<Bytes> token, std::uint32_t version_major = 1, std::string language = "cs");

  TestStream& stream() { return *stream_; }

 private:
  ControlChannel(rt::Runtime& rt, std::unique_ptr<TestStream> stream) : rt_(&rt), stream_(std::move(stream)) {}
  rt::Runtime* rt_;
  std::unique_ptr<TestStream> stream_;
};

// A phone that passed Hello: paired with the code's token, or coming back
// with a certificate paired before. It has read Welcome, AgentInfo and
// AgentLogin (test failures are recorded when it could not).
struct Phone {
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
};
Phone connect_phone(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                    const identity::ServerIdentity& identity, std::optional<Bytes> token, std::string language = "cs");

// The token a pairing code carries.
Bytes pairing_token(const std::string& code);

// The message's variant, when it holds one.
template <class T>
const T* as(const std::optional<messages::ControlMessage>& message) {
  return message ? std::get_if<T>(&*message) : nullptr;
}

}  // namespace vemor::testing
