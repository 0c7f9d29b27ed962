#include "server/src/session/seed_handover.h"

#include <gtest/gtest.h>

#include <sstream>


#include "kernel/src/channel.h"
#include "kernel/src/identity.h"
#include "kernel/src/messages/body.h"
#include "kernel/src/messages/pairing.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "server/src/session/pairing_offer.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace vemor::session {
namespace {

using testing::TempDir;

// The session's log lines while it lives.
struct LogCapture : testing::LogCapture {
  LogCapture() : testing::LogCapture({"server::session"}, spdlog::level::info) {}
};

const Bytes kToken = to_bytes("token-from-the-phone");

std::string seed_text(ByteView key, ByteView cert, std::string_view fingerprint, const Bytes& token = kToken) {
  messages::PairingCode code;
  code.fingerprint = fingerprint;
  code.address = "192.168.1.20:4433";
  code.token = token;
  code.name = "shop";
  messages::MessageBody body;
  body.set(1, Bytes(key.begin(), key.end()));
  body.set(2, Bytes(cert.begin(), cert.end()));
  body.set(3, messages::build_pairing_code(code));
  return "vmseed:1:" + base64::encode_url(messages::write_body(body));
}

struct Phone {
  identity::ServerIdentity identity = identity::generate("server").value();
  std::string seed = seed_text(identity.key, identity.cert, identity::fingerprint_hex(identity));
};

TEST(SeedHandover, EmptyStateTakesOverIdentityAndWaitsForThePhone) {
  TempDir dir;
  Phone phone;
  LogCapture log;
  seed_session(dir / "state", phone.seed);
  auto state = dir / "state";
  EXPECT_EQ(identity::load_or_create(state, "server").value().cert, phone.identity.cert);
  auto offer = load_pairing_offer(state).value();
  EXPECT_EQ(offer.token, kToken);
  EXPECT_EQ(offer.expires_unix, 0u);
  EXPECT_TRUE(offer.code.starts_with("vmpair:1:"));
  EXPECT_EQ(log.text(),
            "info seed: identity taken over from the phone\n"
            "info seed: a pairing offer for the phone is waiting\n");

  // Starting again with the same seed changes nothing.
  auto before = fs::read_file(pairing_offer_path(state)).value();
  LogCapture again;
  seed_session(state, phone.seed);
  EXPECT_EQ(again.text(), "");
  EXPECT_EQ(fs::read_file(pairing_offer_path(state)).value(), before);
}

TEST(SeedHandover, ExistingIdentityAndPairedClients) {
  struct Case {
    std::string clients;  // empty: no file
    bool offer;
  };
  const Case cases[] = {
      {"", true},
      {R"({"clients": []})", true},
      {"not json", true},
      {R"({"clients": [{"fingerprint": "a", "name": "Telefon", "paired_unix": 1}]})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto existing = identity::load_or_create(dir.path(), "server").value();
    if (!c.clients.empty()) {
      ASSERT_TRUE(fs::write_file(dir / "clients.json", c.clients).has_value());
    }
    Phone phone;
    LogCapture log;
    seed_session(dir.path(), phone.seed);
    // The identity that was there stays.
    EXPECT_EQ(identity::load_or_create(dir.path(), "server").value().cert, existing.cert);
    EXPECT_EQ(fs::exists(pairing_offer_path(dir.path())), c.offer) << c.clients;
    EXPECT_EQ(log.text(), c.offer ? "info seed: a pairing offer for the phone is waiting\n" : "") << c.clients;
  }
}

TEST(SeedHandover, RefusedSeedsWriteNothing) {
  Phone phone;
  Phone other;
  struct Case {
    std::string seed;
    std::string log;
  };
  const Case cases[] = {
      {"vmpair:1:abc", "warning seed: VEMOR_SEED cannot be read \u2014 zárodek nezačíná vmseed:1:\n"},
      // The certificate is not the one the code names.
      {seed_text(phone.identity.key, phone.identity.cert, identity::fingerprint_hex(other.identity)),
       "warning seed: identity not taken over \u2014 certifikát v zárodku nesedí na párovací kód\n"},
      // The key belongs to another certificate.
      {seed_text(other.identity.key, phone.identity.cert, identity::fingerprint_hex(phone.identity)),
       "warning seed: identity not taken over \u2014 klíč v zárodku nepatří k jeho certifikátu\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    seed_session(dir / "state", c.seed);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_FALSE(fs::exists(dir / "state" / "identity.key"));
    EXPECT_FALSE(fs::exists(dir / "state" / "pairing.json"));
  }
}

// The phone's key in the PKCS#8 version 2 form: the public key, taken from
// the certificate, follows the private one, [1] as `tag` writes it.
Bytes pkcs8_v2(const identity::ServerIdentity& id, ByteView tag) {
  const Bytes spki_head = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  auto at = std::search(id.cert.begin(), id.cert.end(), spki_head.begin(), spki_head.end());
  EXPECT_NE(at, id.cert.end());
  EXPECT_EQ(id.key.size(), 48u);
  Bytes out = id.key;
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), at + static_cast<std::ptrdiff_t>(spki_head.size()),
             at + static_cast<std::ptrdiff_t>(spki_head.size() + 32));
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  out[4] = 0x01;
  return out;
}

TEST(SeedHandover, AKeyInTheVersionTwoFormIsTakenOverAndServes) {
  const Bytes tags[] = {{0x81, 0x21, 0x00}, {0xa1, 0x23, 0x03, 0x21, 0x00}};
  for (const auto& tag : tags) {
    TempDir dir;
    Phone phone;
    auto key = pkcs8_v2(phone.identity, tag);
    LogCapture log;
    seed_session(dir.path(), seed_text(key, phone.identity.cert, identity::fingerprint_hex(phone.identity)));
    EXPECT_EQ(log.text(),
              "info seed: identity taken over from the phone\n"
              "info seed: a pairing offer for the phone is waiting\n");
    auto loaded = identity::load_or_create(dir.path(), "server");
    ASSERT_TRUE(loaded) << loaded.error().joined();
    EXPECT_EQ(loaded->cert, phone.identity.cert);
    auto tls = channel::server_tls_config(*loaded, channel::new_paired_state({}));
    EXPECT_TRUE(tls) << tls.error().joined();
  }
}

// A pairing code without a token admits nobody: its seed's identity is taken
// over, but it leaves no offer, which would hold pairing open for good and
// stand in the way of the offer of a seed with a token.
TEST(SeedHandover, ACodeWithoutATokenLeavesNoOffer) {
  TempDir dir;
  Phone phone;
  const auto fingerprint = identity::fingerprint_hex(phone.identity);
  {
    LogCapture log;
    seed_session(dir.path(), seed_text(phone.identity.key, phone.identity.cert, fingerprint, Bytes{}));
    EXPECT_EQ(log.text(),
              "info seed: identity taken over from the phone\n"
              "warning seed: the pairing code carries no token \u2014 no pairing offer\n");
    EXPECT_FALSE(fs::exists(pairing_offer_path(dir.path())));
  }
  seed_session(dir.path(), phone.seed);
  auto offer = load_pairing_offer(dir.path());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->token, kToken);
}

TEST(SeedHandover, TheSeedLeavesTheEnvironment) {
  ::setenv("VEMOR_SEED", "vmseed:1:x", 1);
  EXPECT_EQ(take_seed_from_environment(), "vmseed:1:x");
  EXPECT_EQ(std::getenv("VEMOR_SEED"), nullptr);
  EXPECT_EQ(take_seed_from_environment(), std::nullopt);
}

}  // namespace
}  // namespace vemor::session
