#include "platform/blake3.h"

#include <cstring>

namespace vemor::blake3 {

namespace {

using Words8 = std::array<std::uint32_t, 8>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// The message word order of each of the seven rounds: round r+1 applies the
// fixed permutation to round r's order.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
  }
  return s;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = std::uint8_t(w);
  p[1] = std::uint8_t(w >> 8);
  p[2] = std::uint8_t(w >> 16);
  p[3] = std::uint8_t(w >> 24);
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The compression function's state after its seven rounds.
inline void compress_rounds(std::uint32_t v[16], const Words8& cv, const std::uint8_t block[kBlockLen],
                            std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// The chaining value: the first half of the output.
inline void compress_in_place(Words8& cv, const std::uint8_t block[kBlockLen], std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t v[16];
  compress_rounds(v, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// A whole chunk of input that is known not to be the last one.
Words8 hash_chunk(const std::uint8_t* chunk, std::uint64_t counter) {
  Words8 cv = kIv;
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    std::uint32_t flags = (b == 0 ? kChunkStart : 0u) | (b + 1 == kChunkLen / kBlockLen ? kChunkEnd : 0u);
    compress_in_place(cv, chunk + b * kBlockLen, counter, kBlockLen, flags);
  }
  return cv;
}

// The input of a compression not done yet: a chunk's last block or a parent.
struct Output {
  Words8 cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const {
    Words8 out = cv;
    compress_in_place(out, block.data(), counter, block_len, flags);
    return out;
  }
  Digest root() const {
    Words8 out = cv;
    compress_in_place(out, block.data(), 0, block_len, flags | kRoot);
    Digest d;
    for (int i = 0; i < 8; ++i) store32(d.data() + 4 * i, out[i]);
    return d;
  }
};

Output parent_output(const Words8& left, const Words8& right) {
  Output o{kIv, {}, 0, kBlockLen, kParent};
  for (int i = 0; i < 8; ++i) {
    store32(o.block.data() + 4 * i, left[i]);
    store32(o.block.data() + 32 + 4 * i, right[i]);
  }
  return o;
}

}  // namespace

Hasher::Hasher() { chunk_.cv = kIv; }

void Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::chunk_update(ByteView& data) {
  while (!data.empty()) {
    if (chunk_.block_len == kBlockLen) {
      compress_in_place(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen,
                        chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

void Hasher::update(ByteView data) {
  while (!data.empty()) {
    if (chunk_.len() == kChunkLen) {
      Output last{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
                  std::uint32_t(chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
      std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(last.chaining_value(), total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    if (chunk_.len() == 0) {
      // Whole chunks straight from the input; the last one stays buffered,
      // since it becomes the root when no more input follows.
      while (data.size() > kChunkLen) {
        push_chunk_cv(hash_chunk(data.data(), chunk_.counter), chunk_.counter + 1);
        ++chunk_.counter;
        data = data.subspan(kChunkLen);
      }
    }
    auto piece = data.first(std::min(kChunkLen - chunk_.len(), data.size()));
    data = data.subspan(piece.size());
    chunk_update(piece);
  }
}

Digest Hasher::finalize() const {
  Output out{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
             std::uint32_t(chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
  for (int i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
  return out.root();
}

Digest hash(ByteView data) {
  Hasher h;
  h.update(data);
  return h.finalize();
}

}  // namespace vemor::blake3
