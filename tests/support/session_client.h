// A paired phone as the tests play it: the test Client with its Control
// stream speaking ControlMessages, driven step by step from a test body.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/conversation.h"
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
  Result<void> hello(std::optional<Bytes> token, std::uint32_t version_major = 1);

  TestStream& stream() { return *stream_; }

 private:
  ControlChannel(rt::Runtime& rt, std::unique_ptr<TestStream> stream) : rt_(&rt), stream_(std::move(stream)) {}
  rt::Runtime* rt_;
  std::unique_ptr<TestStream> stream_;
};

// A Conversation stream of the test Client.
class ConversationChannel {
 public:
  static Result<ConversationChannel> open(rt::Runtime& rt, TestClient& client);

  Result<void> send(const messages::ConversationMessage& message);
  // Bytes as they are (a frame of another family, a broken one).
  Result<void> send_raw(ByteView bytes);
  // The next message; nothing once the Server ended the stream. Fails when
  // nothing arrives in time.
  Result<std::optional<messages::ConversationMessage>> recv(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ConversationChannel(rt::Runtime& rt, std::unique_ptr<TestStream> stream) : rt_(&rt), stream_(std::move(stream)) {}
  rt::Runtime* rt_;
  std::unique_ptr<TestStream> stream_;
};

// The message's variant, when it holds one.
template <class T>
const T* as(const std::optional<messages::ControlMessage>& message) {
  return message ? std::get_if<T>(&*message) : nullptr;
}

}  // namespace vemor::testing
