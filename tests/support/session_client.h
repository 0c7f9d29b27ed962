// A paired phone as the tests play it: the test Client with its Control
// stream speaking ControlMessages, driven step by step from a test body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/conversation.h"
#include "platform/rt/runtime.h"
#include "tests/support/test_client.h"

namespace vemor::testing {

// Connects to the Server on 127.0.0.1 with the pinned fingerprint, offering
// the windows of `transport`.
Result<std::unique_ptr<TestClient>> connect_client(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                                                   std::optional<identity::ServerIdentity> identity = std::nullopt,
                                                   quic::TransportSettings transport = {});

class ControlChannel {
 public:
  static Result<ControlChannel> open(rt::Runtime& rt, TestClient& client);

  Result<void> send(const messages::ControlMessage& message);
  // The next message; nothing once the Server ended the stream. Fails when
  // nothing arrives in time.
  Result<std::optional<messages::ControlMessage>> recv(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads on until a message for which `wanted` holds, and returns it; fails
  // when none does within `limit` in all, or the Server ends the stream.
  Result<messages::ControlMessage> recv_until(const std::function<bool(const messages::ControlMessage&)>& wanted,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Hello as the app sends it; `token` from the pairing code.
  Result<void> hello(std::optional<Bytes> token, std::uint32_t version_major = 1, std::string language = "cs");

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
      std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  ConversationChannel(rt::Runtime& rt, std::unique_ptr<TestStream> stream) : rt_(&rt), stream_(std::move(stream)) {}
  rt::Runtime* rt_;
  std::unique_ptr<TestStream> stream_;
};

// A phone that passed Hello: paired with the code's token, or coming back
// with a certificate paired before. It has read Welcome (kept as the first
// message seen), AgentInfo and AgentLogin (test failures are recorded when it
// could not). Control messages read while waiting for another are kept, in
// order.
struct Phone {
  rt::Runtime* rt = nullptr;
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
  std::optional<ConversationChannel> conversation;
  // Every Control message received through wait_control, in order.
  std::vector<messages::ControlMessage> control_seen;

  Result<void> open_conversation();

  // Reads the Control stream until a message of kind T for which `match`
  // holds arrives; fails when none does in time.
  template <class T>
  Result<T> wait_control(std::function<bool(const T&)> match = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto found = TRY(control->recv_until(
        [&](const messages::ControlMessage& next) {
          control_seen.push_back(next);
          const auto* candidate = std::get_if<T>(&next);
          return candidate && (!match || match(*candidate));
        },
        limit));
    return std::get<T>(std::move(found));
  }

  // The next Conversation message, which must be of kind T.
  template <class T>
  Result<T> next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto message = TRY(conversation->recv(limit));
    if (!message) return fail("the Server ended the Conversation stream");
    if (auto* found = std::get_if<T>(&*message)) return std::move(*found);
    return fail("another message came: " + messages::describe(*message));
  }

  // The Control messages of kind T seen so far.
  template <class T>
  std::vector<T> seen() const {
    std::vector<T> out;
    for (const auto& m : control_seen) {
      if (auto* found = std::get_if<T>(&m)) out.push_back(*found);
    }
    return out;
  }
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
