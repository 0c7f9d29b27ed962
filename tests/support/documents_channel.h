// A phone's Documents stream speaking DocumentsMessages.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kernel/src/messages/documents.h"
#include "tests/support/session_client.h"

namespace vemor::testing {

class DocumentsChannel {
 public:
  static Result<DocumentsChannel> open(rt::Runtime& rt, TestClient& client);

  Result<void> send(const messages::DocumentsMessage& message);
  // The next message; nothing once the Server ended the stream. Fails when
  // nothing arrives in time (ErrorKind::timed_out).
  Result<std::optional<messages::DocumentsMessage>> recv(std::chrono::milliseconds limit = std::chrono::seconds(60));

  TestStream& stream() { return *stream_; }

 private:
  DocumentsChannel(rt::Runtime& rt, std::unique_ptr<TestStream> stream) : rt_(&rt), stream_(std::move(stream)) {}
  rt::Runtime* rt_;
  std::unique_ptr<TestStream> stream_;
};

template <class T>
const T* as(const std::optional<messages::DocumentsMessage>& message) {
  return message ? std::get_if<T>(&*message) : nullptr;
}

}  // namespace vemor::testing
