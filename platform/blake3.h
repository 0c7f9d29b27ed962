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

  void merge_stack(std::uint64_t total_chunks);
  void push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t counter);
  void chunk_update(ByteView data);

  ChunkState chunk_;
  // Chaining values of completed subtrees, one per level, and one more that
  // waits to be merged until more input shows it is not the root's child.
  std::array<std::array<std::uint32_t, 8>, 56> stack_{};
  std::uint8_t stack_len_ = 0;
};

Digest hash(ByteView data);

namespace detail {
// The kernels that hash many chunks at once (the widest first); for tests,
// which run every kernel the processor has.
std::size_t kernel_count();
// False when the processor lacks it.
bool select_kernel(std::size_t index);
}  // namespace detail

}  // namespace vemor::blake3
