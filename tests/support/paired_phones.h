// A Server under test with two phones of their own identities, each with a
// Control and a Conversation stream.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace vemor::testing {

struct PairedPhones {
  RunningServer r;
  identity::ServerIdentity first_id = identity::generate("phone").value();
  identity::ServerIdentity second_id = identity::generate("phone").value();
  Phone first, second;

  // Both phones pair (or come back) and open their Conversation streams.
  void connect(bool pair) {
    std::optional<Bytes> token;
    if (pair) token = pairing_token(r.server->pairing_code().value());
    first = connect_phone(r.rt, r.port, r.fingerprint, first_id, token);
    ASSERT_TRUE(first.control);
    if (pair) token = pairing_token(printed_code(r.run({"pair"})));
    second = connect_phone(r.rt, r.port, r.fingerprint, second_id, token);
    ASSERT_TRUE(second.control);
    ASSERT_TRUE(first.open_conversation());
    ASSERT_TRUE(second.open_conversation());
  }
};

}  // namespace vemor::testing
