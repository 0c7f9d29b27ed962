// A paired phone as the tests of the Prompt road play it: the test Client
// with its Control stream (Hello, Welcome, AgentInfo, AgentLogin read) and,
// once opened, a Conversation stream. Messages a test does not wait for are
// kept, in order, for the test to look at.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/session_client.h"

namespace vemor::testing {

struct Phone {
  rt::Runtime* rt = nullptr;
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
  std::optional<ConversationChannel> conversation;
  // Every Control message received, in order.
  std::vector<messages::ControlMessage> control_seen;

  // Connects with `identity`, says Hello (with the token when pairing) and
  // reads the answer up to AgentLogin.
  static Result<Phone> connect(rt::Runtime& rt, std::uint16_t port, const std::string& server_fingerprint,
                               const identity::ServerIdentity& identity, std::optional<Bytes> token);

  Result<void> open_conversation();

  // Reads the Control stream until a message of kind T for which `match`
  // holds arrives; fails when none does in time.
  template <class T>
  Result<T> wait_control(std::function<bool(const T&)> match = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("nothing of the kind came in time");
      auto next = TRY(control->recv(left));
      if (!next) return fail("the Server ended the Control stream");
      control_seen.push_back(*next);
      if (auto* found = std::get_if<T>(&*next); found && (!match || match(*found))) return *found;
    }
  }

  // The next Conversation message, which must be of kind T.
  template <class T>
  Result<T> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto message = TRY(conversation->recv(limit));
    if (!message) return fail("the Server ended the Conversation stream");
    if (auto* found = std::get_if<T>(&*message)) return std::move(*found);
    return fail("another message came: " + messages::describe(*message));
  }

  // The Control messages of kind T received so far.
  template <class T>
  std::vector<T> seen() const {
    std::vector<T> out;
    for (const auto& m : control_seen) {
      if (auto* found = std::get_if<T>(&m)) out.push_back(*found);
    }
    return out;
  }
};

}  // namespace vemor::testing
