#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vemor::crypto {
namespace {

TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  auto whole = sha256(as_bytes(data));
  // Pieces that straddle the 64-byte block in every way, an empty one among them.
  for (std::size_t piece : {1, 63, 64, 65, 4096, 99999}) {
    Sha256Stream stream;
    stream.update({});
    for (std::size_t at = 0; at < data.size(); at += piece) {
      stream.update(as_bytes(std::string_view(data).substr(at, piece)));
    }
    EXPECT_EQ(stream.finish(), whole) << piece;
  }
  // A known value, and the stream starting over after finish().
  Sha256Stream stream;
  stream.update(as_bytes("ab"));
  (void)stream.finish();
  stream.update(as_bytes("abc"));
  EXPECT_EQ(text::hex(stream.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only the exact version 2 form of an Ed25519 key is rewritten: a document
// that differs in any byte the rewriting relies on is handed on as it came,
// for GnuTLS to judge.
TEST(Pkcs8V1, TheVersionTwoFormLosesItsPublicKeyAnythingElseStaysAsItIs) {
  const Bytes head = {0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  const Bytes secret(32, 0x11), public_key(32, 0x22);
  auto document = [&](Bytes tail, const Bytes& inner = {}) {
    Bytes body = inner.empty() ? head : inner;
    body.insert(body.end(), secret.begin(), secret.end());
    body.insert(body.end(), tail.begin(), tail.end());
    if (tail.size() > 2) body.insert(body.end(), public_key.begin(), public_key.end());
    Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes v1_head = head;
  v1_head[2] = 0x00;
  const Bytes v1 = document({}, v1_head);
  EXPECT_EQ(v1.size(), 48u);
  EXPECT_EQ(pkcs8_v1(document({0x81, 0x21, 0x00})), v1);
  EXPECT_EQ(pkcs8_v1(document({0xa1, 0x23, 0x03, 0x21, 0x00})), v1);

  auto with = [](Bytes der, std::size_t at, std::uint8_t value) {
    der[at] = value;
    return der;
  };
  const Bytes v2 = document({0x81, 0x21, 0x00});
  Bytes cut(v2.begin(), v2.end() - 1), longer = v2;
  longer.push_back(0x00);
  Bytes x25519_head = head;
  x25519_head[9] = 0x6e;
  Bytes attributes = document({0xa0, 0x00, 0x81, 0x21, 0x00});
  const std::pair<const char*, Bytes> kept[] = {
      {"empty", {}},
      {"version 1", v1},
      {"a byte short", cut},
      {"a byte beyond", longer},
      {"outer length off by one", with(v2, 1, static_cast<std::uint8_t>(v2[1] - 1))},
      {"version 3", with(v2, 4, 0x02)},
      {"X25519", document({0x81, 0x21, 0x00}, x25519_head)},
      {"unused bits in the public key", with(v2, 50, 0x01)},
      {"another tag for the public key", with(v2, 48, 0x82)},
      {"attributes before the public key", attributes},
  };
  for (const auto& [name, der] : kept) EXPECT_EQ(pkcs8_v1(der), der) << name;
}

}  // namespace
}  // namespace vemor::crypto
