#include "platform/blake3.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::blake3 {
namespace {

// What b3sum says of the bytes (it reads them from standard input).
std::string b3sum(std::string_view bytes) {
  testing::RunOptions options;
  options.stdin_text = std::string(bytes);
  auto run = testing::run_program({"b3sum", "--no-names"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  return text::trim(run.out).empty() ? std::string() : std::string(text::trim(run.out));
}

// The inputs of the published test vectors: bytes 0, 1, ... 250, 0, 1, ...
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Every length where a block, a chunk or a subtree boundary falls, fed
// whole and in uneven pieces that straddle those boundaries; and chunk counts
// around the wide kernels' batches (4, 8 and 16 lanes, subtrees of 64).
TEST(Blake3, MatchesB3sumWholeAndInPieces) {
  const std::size_t lengths[] = {0,     1,     63,    64,    65,    127,   128,    129,    1023,  1024,  1025,
                                 2048,  2049,  3072,  3073,  4096,  4097,  5120,   5121,   6144,  6145,  7168,
                                 7169,  8192,  8193,  9216,  9217,  15360, 15361,  16384,  16385, 17408, 17409,
                                 31744, 32768, 32769, 33792, 33793, 64512, 65536,  65537,  66560, 66561, 102400,
                                 131072, 131073, 1048577};
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096, 10000, 65536, 200000};
  for (auto n : lengths) {
    auto input = pattern(n);
    auto expected = b3sum(input);
    EXPECT_EQ(text::hex(hash(as_bytes(input))), expected) << n;
    for (auto piece : pieces) {
      if (piece >= n && n > 0) continue;
      Hasher h;
      std::string_view rest = input;
      std::size_t step = piece;
      while (!rest.empty()) {
        auto take = std::min(step, rest.size());
        h.update(as_bytes(rest.substr(0, take)));
        rest.remove_prefix(take);
        step = step * 3 % 5000 + 1;  // uneven from piece to piece
      }
      h.update({});
      EXPECT_EQ(text::hex(h.finalize()), expected) << n << " in pieces from " << piece;
    }
    // Every wide kernel the processor runs gives the same.
    for (std::size_t k = 0; k < detail::kernel_count(); ++k) {
      if (!detail::select_kernel(k)) continue;
      EXPECT_EQ(text::hex(hash(as_bytes(input))), expected) << n << " with kernel " << k;
    }
    detail::select_kernel(0) || detail::select_kernel(1) || detail::select_kernel(2);
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  auto input = pattern(5000);
  Hasher h;
  h.update(as_bytes(std::string_view(input).substr(0, 2000)));
  EXPECT_EQ(h.finalize(), hash(as_bytes(std::string_view(input).substr(0, 2000))));
  h.update(as_bytes(std::string_view(input).substr(2000)));
  EXPECT_EQ(h.finalize(), hash(as_bytes(input)));
  EXPECT_EQ(text::hex(hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace vemor::blake3
