#include "tests/support/session_client.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/pairing.h"
#include "platform/rt/time.h"

namespace vemor::testing {

Result<std::unique_ptr<TestClient>> connect_client(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                                                   std::optional<identity::ServerIdentity> identity,
                                                   quic::TransportSettings transport) {
  TestClient::Options options;
  options.identity = std::move(identity);
  options.transport = transport;
  // A busy machine may take its time; a refusal still comes at once.
  options.transport.handshake_timeout = std::chrono::seconds(60);
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  return rt.block_on(TestClient::connect(rt.executor(), server, fingerprint, std::move(options)));
}

Result<ControlChannel> ControlChannel::open(rt::Runtime& rt, TestClient& client) {
  auto stream = TRY(rt.block_on(client.open_stream(stream::StreamKind::Control)));
  return ControlChannel(rt, std::make_unique<TestStream>(std::move(stream)));
}

Result<void> ControlChannel::send(const messages::ControlMessage& message) {
  auto frame = messages::encode_control(message);
  return rt_->block_on(stream_->send_raw(frame));
}

namespace {

Result<std::optional<frame::Frame>> recv_frame(rt::Runtime& rt, TestStream& stream, std::chrono::milliseconds limit) {
  auto frame = TRY(rt.block_on(rt::timeout(limit, stream.recv())));
  return TRY(std::move(frame));
}

}  // namespace

Result<std::optional<messages::ControlMessage>> ControlChannel::recv(std::chrono::milliseconds limit) {
  auto got = TRY(recv_frame(*rt_, *stream_, limit));
  if (!got) return std::optional<messages::ControlMessage>();
  return TRY(messages::decode_control(got->type, got->body));
}

Result<messages::ControlMessage> ControlChannel::recv_until(
    const std::function<bool(const messages::ControlMessage&)>& wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("nothing of the kind came in time");
    auto next = TRY(recv(left));
    if (!next) return fail("the Server ended the Control stream");
    if (wanted(*next)) return std::move(*next);
  }
}

Result<ConversationChannel> ConversationChannel::open(rt::Runtime& rt, TestClient& client) {
  auto stream = TRY(rt.block_on(client.open_stream(stream::StreamKind::Conversation)));
  return ConversationChannel(rt, std::make_unique<TestStream>(std::move(stream)));
}

Result<void> ConversationChannel::send(const messages::ConversationMessage& message) {
  return send_raw(messages::encode_conversation(message));
}

Result<void> ConversationChannel::send_raw(ByteView bytes) { return rt_->block_on(stream_->send_raw(bytes)); }

Result<std::optional<messages::ConversationMessage>> ConversationChannel::recv(std::chrono::milliseconds limit) {
  auto got = TRY(recv_frame(*rt_, *stream_, limit));
  if (!got) return std::optional<messages::ConversationMessage>();
  return TRY(messages::decode_conversation(got->type, got->body));
}

Result<void> ControlChannel::hello(std::optional<Bytes> token, std::uint32_t version_major, std::string language) {
  messages::Hello hello;
  hello.version_major = version_major;
  hello.version_minor = 0;
  hello.app_version = "test";
  hello.pairing_token = std::move(token);
  hello.language = std::move(language);
  return send(hello);
}

Phone connect_phone(rt::Runtime& rt, std::uint16_t port, const std::string& fingerprint,
                    const identity::ServerIdentity& identity, std::optional<Bytes> token, std::string language) {
  Phone phone;
  phone.rt = &rt;
  auto client = connect_client(rt, port, fingerprint, identity);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  auto control = ControlChannel::open(rt, *phone.client);
  EXPECT_TRUE(control) << control.error().joined();
  if (!control) return phone;
  phone.control.emplace(std::move(*control));
  EXPECT_TRUE(phone.control->hello(std::move(token), 1, std::move(language)));
  auto welcome = phone.control->recv();
  EXPECT_TRUE(welcome && as<messages::Welcome>(*welcome) != nullptr)
      << (welcome && *welcome ? messages::describe(**welcome) : std::string("nothing"));
  if (welcome && *welcome) phone.control_seen.push_back(**welcome);
  auto info = phone.control->recv();
  EXPECT_TRUE(info && as<messages::AgentInfo>(*info));
  auto login = phone.control->recv();
  EXPECT_TRUE(login && as<messages::AgentLogin>(*login));
  return phone;
}

Result<void> Phone::open_conversation() {
  conversation.emplace(TRY(ConversationChannel::open(*rt, *client)));
  return {};
}

Bytes pairing_token(const std::string& code) { return messages::parse_pairing_code(code).value().token; }

}  // namespace vemor::testing
