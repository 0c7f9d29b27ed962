#include "kernel/src/seed.h"

#include <gtest/gtest.h>

#include "kernel/src/identity.h"
#include "kernel/src/messages/pairing.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "tests/support/bodies.h"
#include "tests/support/process.h"

namespace vemor::identity {
namespace {

using namespace vemor::testing;

std::string seed_text(const Bytes& key, const Bytes& cert, const std::string& code) {
  return "vmseed:1:" + base64::encode_url(body({{1, cbor::Value(key)}, {2, cbor::Value(cert)}, {3, txt(code)}}));
}

std::string code_for(const std::string& fingerprint) {
  messages::PairingCode code;
  code.fingerprint = fingerprint;
  code.address = "127.0.0.1:4433";
  code.token = Bytes(32, 5);
  return messages::build_pairing_code(code);
}

TEST(Seed, ReadsWithWhiteSpaceAnywhere) {
  auto text = seed_text(Bytes{1, 2}, Bytes{3}, "vmpair:1:x");
  auto seed = parse_seed(text);
  ASSERT_TRUE(seed) << seed.error().joined();
  EXPECT_EQ(seed->key, (Bytes{1, 2}));
  EXPECT_EQ(seed->cert, Bytes{3});
  EXPECT_EQ(seed->code, "vmpair:1:x");
  std::string split = " " + text.substr(0, 12) + "\n" + text.substr(12, 5) + "\r\n " + text.substr(17) + "\n";
  EXPECT_EQ(parse_seed(split)->key, seed->key);
}

TEST(Seed, ReadingErrors) {
  auto good = seed_text(Bytes{1, 2}, Bytes{3}, "c");
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"x" + good, "zárodek nezačíná vmseed:1:"},
      {"vmseed:2:" + good.substr(9), "zárodek nezačíná vmseed:1:"},
      {good + "=", "zárodek není base64url"},
      {"vmseed:1:oQEB" "A", "zárodek není base64url"},  // 4n + 1 characters
      {"vmseed:1:Zh", "zárodek není base64url"},  // bits left over
      {"vmseed:1:ab/c", "zárodek není base64url"},
      {"vmseed:1:", "čtení CBOR: read error at byte 0: unexpected end of input"},
      {"vmseed:1:" + base64::encode_url(body({{2, bytes(1)}, {3, txt("c")}})), "chybí bajtový klíč 1"},
      {"vmseed:1:" + base64::encode_url(body({{1, bytes(1)}, {3, txt("c")}})), "chybí bajtový klíč 2"},
      {"vmseed:1:" + base64::encode_url(body({{1, bytes(1)}, {2, bytes(1)}, {3, bytes(1)}})), "chybí textový klíč 3"},
  };
  ASSERT_TRUE(parse_seed("vmseed:1:oQEB").error().joined().starts_with("chybí"));
  for (const auto& c : cases) {
    auto r = parse_seed(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().joined(), c.error) << c.text;
  }
}

TEST(Seed, WritesAMatchingIdentityOnce) {
  auto identity = *generate("seed");
  auto other = *generate("other");
  TempDir dir;
  auto state = dir / "state";

  Seed seed{identity.key, identity.cert, code_for(fingerprint_hex(identity))};
  EXPECT_EQ(*seed_pairing_code(seed), Bytes(32, 5));
  EXPECT_EQ(seed_pairing_code(Seed{{}, {}, "x"}).error().joined(), "párovací kód nemá očekávané schéma");

  // Another identity's certificate, or the fingerprint in capitals.
  auto upper = fingerprint_hex(identity);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const auto& code : {code_for(fingerprint_hex(other)), code_for(upper)}) {
    auto r = check_seed(Seed{identity.key, identity.cert, code}, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "certifikát v zárodku nesedí na párovací kód");
    EXPECT_FALSE(fs::exists(state / "identity.key"));
  }

  ASSERT_TRUE(*check_seed(seed, state));
  EXPECT_EQ(*fs::read_file(state / "identity.cert"), to_string(identity.cert));
  // An identity that exists is never replaced.
  Seed second{other.key, other.cert, code_for(fingerprint_hex(other))};
  EXPECT_FALSE(*check_seed(second, state));
  EXPECT_EQ(*fs::read_file(state / "identity.cert"), to_string(identity.cert));
}

}  // namespace
}  // namespace vemor::identity
