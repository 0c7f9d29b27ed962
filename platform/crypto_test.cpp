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

}  // namespace
}  // namespace vemor::crypto
