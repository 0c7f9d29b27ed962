#include "tests/support/documents_channel.h"

#include "platform/rt/time.h"

namespace vemor::testing {

Result<DocumentsChannel> DocumentsChannel::open(rt::Runtime& rt, TestClient& client) {
  auto stream = TRY(rt.block_on(client.open_stream(stream::StreamKind::Documents)));
  return DocumentsChannel(rt, std::make_unique<TestStream>(std::move(stream)));
}

Result<void> DocumentsChannel::send(const messages::DocumentsMessage& message) {
  auto frame = messages::encode_documents(message);
  return rt_->block_on(stream_->send_raw(frame));
}

Result<std::optional<messages::DocumentsMessage>> DocumentsChannel::recv(std::chrono::milliseconds limit) {
  auto frame = TRY(rt_->block_on(rt::timeout(limit, stream_->recv())));
  auto got = TRY(std::move(frame));
  if (!got) return std::optional<messages::DocumentsMessage>();
  return TRY(messages::decode_documents(got->type, got->body));
}

}  // namespace vemor::testing
