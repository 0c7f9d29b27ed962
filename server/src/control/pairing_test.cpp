#include "server/src/control/pairing.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/pairing.h"
#include "server/src/cli/pairing_display.h"

namespace vemor::control {
namespace {

TEST(ControlPairing, ValidityIsHeldToItsBounds) {
  struct Case {
    std::uint64_t requested, granted;
  } cases[] = {{0, 0}, {1, 30}, {5, 30}, {30, 30}, {600, 600}, {3600, 3600}, {3601, 3600}, {86400, 3600},
               {UINT64_MAX, 3600}};
  for (auto c : cases) EXPECT_EQ(granted_validity(c.requested), c.granted) << c.requested;
}

TEST(ControlPairing, CodeCarriesTheSettingsAndTheToken) {
  main::Settings settings;
  settings.working_dir = "/home/jana/projekt";
  settings.pairing_address = "192.0.2.7:4433";
  std::array<std::uint8_t, 32> token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  const std::string fingerprint(64, 'c');

  // Without a Service the code carries the direct address and no secret.
  auto direct = make_pairing(settings, fingerprint, 600, 1700000000, token);
  ASSERT_TRUE(direct) << direct.error().joined();
  auto code = messages::parse_pairing_code(direct->answer.code);
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(code->fingerprint, fingerprint);
  EXPECT_EQ(code->address, "192.0.2.7:4433");
  EXPECT_TRUE(code->service_secret.empty());
  EXPECT_EQ(code->service_fingerprint, "");
  EXPECT_EQ(code->token, Bytes(token.begin(), token.end()));
  EXPECT_EQ(code->expires_unix, 1700000600u);
  EXPECT_EQ(code->name.substr(0, 7), "projekt");
  EXPECT_EQ(direct->answer.expires_in_s, 600u);
  EXPECT_EQ(direct->answer.qr, main::render_pairing_qr(messages::pairing_link(direct->answer.code)).value());
  EXPECT_EQ(direct->offer.code, direct->answer.code);
  EXPECT_EQ(direct->offer.token, code->token);
  EXPECT_EQ(direct->offer.expires_unix, 1700000600u);

  // With a Service its address, secret and certificate go in; 0 means no expiry.
  settings.service_address = "relay.example:443";
  settings.service_secret = "tajne";
  settings.service_fingerprint = std::string(64, 'd');
  auto relayed = make_pairing(settings, fingerprint, 0, 1700000000, token);
  ASSERT_TRUE(relayed);
  code = messages::parse_pairing_code(relayed->answer.code);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->address, "relay.example:443");
  EXPECT_EQ(code->service_secret, to_bytes("tajne"));
  EXPECT_EQ(code->service_fingerprint, std::string(64, 'd'));
  EXPECT_EQ(code->expires_unix, 0u);
  EXPECT_EQ(relayed->answer.expires_in_s, 0u);
  EXPECT_EQ(relayed->offer.expires_unix, 0u);
}

}  // namespace
}  // namespace vemor::control
