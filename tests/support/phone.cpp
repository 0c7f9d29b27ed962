#include "tests/support/phone.h"

namespace vemor::testing {

Result<Phone> Phone::connect(rt::Runtime& rt, std::uint16_t port, const std::string& server_fingerprint,
                             const identity::ServerIdentity& identity, std::optional<Bytes> token) {
  Phone phone;
  phone.rt = &rt;
  phone.client = TRY(connect_client(rt, port, server_fingerprint, identity));
  phone.control.emplace(TRY(ControlChannel::open(rt, *phone.client)));
  TRY(phone.control->hello(std::move(token)));
  TRY(phone.wait_control<messages::Welcome>());
  TRY(phone.wait_control<messages::AgentInfo>());
  TRY(phone.wait_control<messages::AgentLogin>());
  return phone;
}

Result<void> Phone::open_conversation() {
  conversation.emplace(TRY(ConversationChannel::open(*rt, *client)));
  return {};
}

}  // namespace vemor::testing
