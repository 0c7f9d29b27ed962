// BLAKE3 in its default (unkeyed) hashing mode with a 32-byte output, fed
// incrementally. Portable code; checked against b3sum.
//
//   blake3::Hasher h;
//   h.update(first_piece);
//   h.update(second_piece);
//   blake3::Digest d = h.finalize();   // the same as blake3::hash(whole)
#pragma once

#include <array>
#include <cstdint>

#include "platform/bytes.h"

namespace vemor::blake3 {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

class Hasher {
 public:
  Hasher();

  void update(ByteView data);
  // The hash of everything fed so far; the hasher may go on taking input.
  Digest finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  void chunk_update(ByteView& data);

  ChunkState chunk_;
  // Chaining values of completed subtrees, at most one per level: 2^54
  // chunks are more than any input reaches.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

Digest hash(ByteView data);

}  // namespace vemor::blake3
