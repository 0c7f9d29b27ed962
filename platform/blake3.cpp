#include "platform/blake3.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The helpers that take vectors of lanes are always inlined: no vector
// crosses a call, so the warning about the vector calling convention does
// not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = std::uint8_t(w);
  p[1] = std::uint8_t(w >> 8);
  p[2] = std::uint8_t(w >> 16);
  p[3] = std::uint8_t(w >> 24);
}

// The quarter-round and the seven rounds, for one word or for a vector of
// lanes alike.
template <class W>
[[gnu::always_inline]] inline W rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <class W>
[[gnu::always_inline]] inline void g(W* v, int a, int b, int c, int d, W x, W y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <class W>
[[gnu::always_inline]] inline void rounds(W* v, const W* m) {
#pragma GCC unroll 7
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
  rounds(v, m);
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

// ---- Many chunks or parents at once ----
//
// Each lane compresses its own chunk or parent. The portable kernel uses
// sixteen lanes of GCC's generic vectors, which the compiler spreads over
// whatever registers the build's target has; on x86-64 hand-written AVX-512
// and AVX2 kernels come first, and the widest the processor runs is picked
// at the first use.

typedef std::uint32_t Lanes __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 16;

[[gnu::always_inline]] inline Lanes splat(std::uint32_t x) { return Lanes{} + x; }

// The 16 little-endian words of a block.
[[gnu::always_inline]] inline Lanes load_row(const std::uint8_t* p) {
  Lanes row;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&row, p, sizeof row);
  } else {
    for (std::size_t i = 0; i < kLanes; ++i) row[i] = load32(p + 4 * i);
  }
  return row;
}

// Swaps the off-diagonal k-by-k blocks of rows i and i+k: after k = 8, 4, 2
// and 1 the 16-by-16 matrix is transposed.
template <unsigned k, unsigned... c>
[[gnu::always_inline]] inline void swap_blocks(Lanes* r, std::integer_sequence<unsigned, c...>) {
  for (unsigned i = 0; i < kLanes; ++i) {
    if (i & k) continue;
    Lanes a = r[i], b = r[i + k];
    r[i] = __builtin_shufflevector(a, b, ((c & k) == 0 ? c : 16 + c - k)...);
    r[i + k] = __builtin_shufflevector(a, b, ((c & k) == 0 ? c + k : 16 + c)...);
  }
}

[[gnu::always_inline]] inline void transpose(Lanes* r) {
  constexpr auto columns = std::make_integer_sequence<unsigned, kLanes>();
  swap_blocks<8>(r, columns);
  swap_blocks<4>(r, columns);
  swap_blocks<2>(r, columns);
  swap_blocks<1>(r, columns);
}

// One block in every lane; `h` is the chaining value in and out.
[[gnu::always_inline]] inline void compress_lanes(Lanes* h, const Lanes* m, Lanes lo, Lanes hi,
                                                  std::uint32_t flags) {
  Lanes v[16];
  for (int i = 0; i < 8; ++i) v[i] = h[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = splat(kIv[i]);
  v[12] = lo;
  v[13] = hi;
  v[14] = splat(kBlockLen);
  v[15] = splat(flags);
  rounds(v, m);
  for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
}

[[gnu::always_inline]] inline void store_lanes(const Lanes* h, std::size_t n, Words8* out) {
  for (std::size_t j = 0; j < n; ++j) {
    for (int i = 0; i < 8; ++i) out[j][i] = h[i][j];
  }
}

// The chaining values of n (at most 16) whole chunks that follow each other
// at `input`, the first being chunk number `counter`.
[[gnu::always_inline]] inline void chunks_body(const std::uint8_t* input, std::uint64_t counter, std::size_t n,
                                               Words8* out) {
  Lanes h[8];
  for (int i = 0; i < 8; ++i) h[i] = splat(kIv[i]);
  Lanes lo, hi;
  for (std::size_t j = 0; j < kLanes; ++j) {
    std::uint64_t c = counter + j;
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  constexpr std::size_t kBlocks = kChunkLen / kBlockLen;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    // Row j is lane j's block; turned, row i holds word i of every lane.
    Lanes m[16];
    for (std::size_t j = 0; j < kLanes; ++j) m[j] = load_row(input + (j < n ? j : 0) * kChunkLen + b * kBlockLen);
    transpose(m);
    std::uint32_t flags = (b == 0 ? kChunkStart : 0u) | (b + 1 == kBlocks ? kChunkEnd : 0u);
    compress_lanes(h, m, lo, hi, flags);
  }
  store_lanes(h, n, out);
}

// The chaining values of n (at most 16) parents whose children are the 2n
// chaining values at `children`.
[[gnu::always_inline]] inline void parents_body(const Words8* children, std::size_t n, Words8* out) {
  alignas(64) std::uint32_t words[16][kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) {
    std::size_t k = j < n ? j : 0;
    for (int i = 0; i < 8; ++i) {
      words[i][j] = children[2 * k][i];
      words[8 + i][j] = children[2 * k + 1][i];
    }
  }
  Lanes m[16];
  std::memcpy(m, words, sizeof m);
  Lanes h[8];
  for (int i = 0; i < 8; ++i) h[i] = splat(kIv[i]);
  compress_lanes(h, m, Lanes{}, Lanes{}, kParent);
  store_lanes(h, n, out);
}

struct Kernel {
  std::size_t lanes;
  void (*chunks)(const std::uint8_t*, std::uint64_t, std::size_t, Words8*);
  void (*parents)(const Words8*, std::size_t, Words8*);
};

void chunks_plain(const std::uint8_t* in, std::uint64_t counter, std::size_t n, Words8* out) {
  chunks_body(in, counter, n, out);
}
void parents_plain(const Words8* children, std::size_t n, Words8* out) { parents_body(children, n, out); }

#if defined(__x86_64__)
// Hand-written kernels for AVX-512 (16 lanes) and AVX2 (8 lanes). Both take
// `n` inputs of `blocks` blocks each, input j starting at in + j * stride;
// chunks count up from `counter`, parents all use counter 0. Lanes past n
// repeat input 0 and are not stored.
struct ManyInputs {
  const std::uint8_t* in;
  std::size_t stride;
  std::size_t n;
  std::size_t blocks;
  std::uint64_t counter;
  bool count_up;
  std::uint32_t flags, start_flag, end_flag;
};

// Lane j's counter, split into low and high words.
template <std::size_t kN>
void lane_counters(const ManyInputs& a, std::uint32_t (&lo)[kN], std::uint32_t (&hi)[kN]) {
  for (std::size_t j = 0; j < kN; ++j) {
    std::uint64_t c = a.counter + (a.count_up ? j : 0);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
}

template <std::size_t kN>
void store_transposed(const std::uint32_t (&h)[8][kN], std::size_t n, Words8* out) {
  for (std::size_t j = 0; j < n; ++j) {
    for (int i = 0; i < 8; ++i) out[j][i] = h[i][j];
  }
}

#define VEMOR_AVX512 gnu::target("avx512f"), gnu::always_inline
#define VEMOR_AVX2 gnu::target("avx2"), gnu::always_inline

// The rotate by a count vector: the immediate form needs its count folded to
// a constant, which an unoptimized build does not do; optimized, both are one
// instruction.
[[VEMOR_AVX512]] inline __m512i rotr(__m512i x, int n) { return _mm512_rorv_epi32(x, _mm512_set1_epi32(n)); }

[[VEMOR_AVX512]] inline void g16(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), x);
  v[d] = rotr(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = rotr(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), y);
  v[d] = rotr(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = rotr(_mm512_xor_si512(v[b], v[c]), 7);
}

// Row j (lane j's 64-byte block) in, row i (word i of every lane) out:
// pairs of words, then pairs of pairs interleave within each 128-bit unit;
// the 4-by-4 matrix of those units is turned last.
[[VEMOR_AVX512]] inline void transpose16(__m512i* r) {
  __m512i t[16], u[16];
  for (int p = 0; p < 8; ++p) {
    t[2 * p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
    t[2 * p + 1] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
  }
  // u[4 * g + s] holds, in unit q, word 4q + s of rows 4g .. 4g + 3.
  for (int g = 0; g < 4; ++g) {
    const __m512i* x = t + 4 * g;
    u[4 * g + 0] = _mm512_unpacklo_epi64(x[0], x[2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(x[0], x[2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(x[1], x[3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(x[1], x[3]);
  }
  for (int s = 0; s < 4; ++s) {
    __m512i x0 = _mm512_shuffle_i32x4(u[s], u[4 + s], 0x44);
    __m512i x1 = _mm512_shuffle_i32x4(u[s], u[4 + s], 0xEE);
    __m512i x2 = _mm512_shuffle_i32x4(u[8 + s], u[12 + s], 0x44);
    __m512i x3 = _mm512_shuffle_i32x4(u[8 + s], u[12 + s], 0xEE);
    r[s] = _mm512_shuffle_i32x4(x0, x2, 0x88);
    r[4 + s] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
    r[8 + s] = _mm512_shuffle_i32x4(x1, x3, 0x88);
    r[12 + s] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
  }
}

[[gnu::target("avx512f")]] void many_avx512(const ManyInputs& a, Words8* out) {
  constexpr std::size_t kN = 16;
  alignas(64) std::uint32_t lo[kN], hi[kN];
  lane_counters(a, lo, hi);
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
  const __m512i counter_lo = _mm512_load_si512(lo), counter_hi = _mm512_load_si512(hi);
  for (std::size_t b = 0; b < a.blocks; ++b) {
    __m512i m[16];
    for (std::size_t j = 0; j < kN; ++j) {
      m[j] = _mm512_loadu_si512(a.in + (j < a.n ? j : 0) * a.stride + b * kBlockLen);
    }
    transpose16(m);
    std::uint32_t flags = a.flags | (b == 0 ? a.start_flag : 0u) | (b + 1 == a.blocks ? a.end_flag : 0u);
    __m512i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm512_set1_epi32(kBlockLen);
    v[15] = _mm512_set1_epi32(static_cast<int>(flags));
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }
  alignas(64) std::uint32_t words[8][kN];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  store_transposed(words, a.n, out);
}

template <int n>
[[VEMOR_AVX2]] inline __m256i ror8x(__m256i x) {
  if constexpr (n == 16) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  } else if constexpr (n == 8) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                                   5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  } else {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
  }
}

[[VEMOR_AVX2]] inline void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), x);
  v[d] = ror8x<16>(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = ror8x<12>(_mm256_xor_si256(v[b], v[c]));
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), y);
  v[d] = ror8x<8>(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = ror8x<7>(_mm256_xor_si256(v[b], v[c]));
}

// Eight rows of eight words in, eight columns out.
[[VEMOR_AVX2]] inline void transpose8(__m256i* r) {
  __m256i t[8], u[8];
  for (int p = 0; p < 4; ++p) {
    t[2 * p] = _mm256_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
    t[2 * p + 1] = _mm256_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
  }
  // u[4 * g + s] holds, in half q, word 4q + s of rows 4g .. 4g + 3.
  for (int g = 0; g < 2; ++g) {
    const __m256i* x = t + 4 * g;
    u[4 * g + 0] = _mm256_unpacklo_epi64(x[0], x[2]);
    u[4 * g + 1] = _mm256_unpackhi_epi64(x[0], x[2]);
    u[4 * g + 2] = _mm256_unpacklo_epi64(x[1], x[3]);
    u[4 * g + 3] = _mm256_unpackhi_epi64(x[1], x[3]);
  }
  for (int s = 0; s < 4; ++s) {
    r[s] = _mm256_permute2x128_si256(u[s], u[4 + s], 0x20);
    r[4 + s] = _mm256_permute2x128_si256(u[s], u[4 + s], 0x31);
  }
}

[[gnu::target("avx2")]] void many_avx2(const ManyInputs& a, Words8* out) {
  constexpr std::size_t kN = 8;
  alignas(32) std::uint32_t lo[kN], hi[kN];
  lane_counters(a, lo, hi);
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  for (std::size_t b = 0; b < a.blocks; ++b) {
    // Each block's two halves are turned separately: words 0-7, then 8-15.
    __m256i m[16];
    for (std::size_t j = 0; j < kN; ++j) {
      const std::uint8_t* p = a.in + (j < a.n ? j : 0) * a.stride + b * kBlockLen;
      m[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      m[8 + j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    std::uint32_t flags = a.flags | (b == 0 ? a.start_flag : 0u) | (b + 1 == a.blocks ? a.end_flag : 0u);
    __m256i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm256_set1_epi32(kBlockLen);
    v[15] = _mm256_set1_epi32(static_cast<int>(flags));
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
  }
  alignas(32) std::uint32_t words[8][kN];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
  store_transposed(words, a.n, out);
}

#undef VEMOR_AVX512
#undef VEMOR_AVX2

// Whole chunks follow each other; a parent's block is its two children's
// chaining values, which lie side by side.
template <void (*kMany)(const ManyInputs&, Words8*)>
void chunks_many(const std::uint8_t* in, std::uint64_t counter, std::size_t n, Words8* out) {
  kMany({in, kChunkLen, n, kChunkLen / kBlockLen, counter, true, 0, kChunkStart, kChunkEnd}, out);
}
template <void (*kMany)(const ManyInputs&, Words8*)>
void parents_many(const Words8* children, std::size_t n, Words8* out) {
  static_assert(sizeof(Words8) * 2 == kBlockLen);
  kMany({reinterpret_cast<const std::uint8_t*>(children), kBlockLen, n, 1, 0, false, kParent, 0, 0}, out);
}
#endif

const Kernel kKernels[] = {
#if defined(__x86_64__)
    {16, chunks_many<many_avx512>, parents_many<many_avx512>},
    {8, chunks_many<many_avx2>, parents_many<many_avx2>},
#endif
    {kLanes, chunks_plain, parents_plain},
};
constexpr std::size_t kKernelCount = sizeof kKernels / sizeof kKernels[0];

bool kernel_runs(std::size_t i) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (i == 0) return __builtin_cpu_supports("avx512f");
  if (i == 1) return __builtin_cpu_supports("avx2");
#endif
  return i < kKernelCount;
}

std::atomic<std::size_t>& kernel_choice() {
  static std::atomic<std::size_t> choice = [] {
    std::size_t i = 0;
    while (!kernel_runs(i)) ++i;
    return i;
  }();
  return choice;
}

const Kernel& kernel() { return kKernels[kernel_choice().load(std::memory_order_relaxed)]; }

// Fewer lanes than this are done one at a time.
constexpr std::size_t kWideFrom = 4;

// The chaining values of the two halves of a subtree of `chunks` whole
// chunks (a power of two from 2 to kMaxSubtree) starting at chunk `counter`.
constexpr std::size_t kMaxSubtree = 64;
std::pair<Words8, Words8> subtree_halves(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter) {
  const Kernel& k = kernel();
  Words8 cvs[kMaxSubtree];
  for (std::size_t i = 0; i < chunks; i += k.lanes) {
    std::size_t n = std::min(k.lanes, chunks - i);
    if (n >= kWideFrom) {
      k.chunks(input + i * kChunkLen, counter + i, n, cvs + i);
    } else {
      for (std::size_t j = 0; j < n; ++j) cvs[i + j] = hash_chunk(input + (i + j) * kChunkLen, counter + i + j);
    }
  }
  for (std::size_t count = chunks; count > 2; count /= 2) {
    // In place: each group reads its children before writing below them.
    for (std::size_t i = 0; i < count / 2; i += k.lanes) {
      std::size_t n = std::min(k.lanes, count / 2 - i);
      if (n >= kWideFrom) {
        k.parents(cvs + 2 * i, n, cvs + i);
      } else {
        for (std::size_t j = 0; j < n; ++j) cvs[i + j] = parent_output(cvs[2 * (i + j)], cvs[2 * (i + j) + 1]).chaining_value();
      }
    }
  }
  return {cvs[0], cvs[1]};
}

Output chunk_output(const Words8& cv, const std::array<std::uint8_t, kBlockLen>& block, std::uint64_t counter,
                    std::uint8_t block_len, std::uint8_t blocks_compressed) {
  return Output{cv, block, counter, block_len, (blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
}

}  // namespace

namespace detail {
std::size_t kernel_count() { return kKernelCount; }
bool select_kernel(std::size_t i) {
  if (i >= kKernelCount || !kernel_runs(i)) return false;
  kernel_choice().store(i);
  return true;
}
}  // namespace detail

Hasher::Hasher() { chunk_.cv = kIv; }

void Hasher::merge_stack(std::uint64_t total_chunks) {
  // One chaining value per set bit of the chunk count stays; the rest are
  // merged, now that more input is known to follow them.
  auto keep = static_cast<std::size_t>(__builtin_popcountll(total_chunks));
  while (stack_len_ > keep) {
    auto right = stack_[--stack_len_];
    auto left = stack_[--stack_len_];
    stack_[stack_len_++] = parent_output(left, right).chaining_value();
  }
}

void Hasher::push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t counter) {
  merge_stack(counter);
  stack_[stack_len_++] = cv;
}

void Hasher::chunk_update(ByteView data) {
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
  if (chunk_.len() > 0) {
    auto piece = data.first(std::min(kChunkLen - chunk_.len(), data.size()));
    chunk_update(piece);
    data = data.subspan(piece.size());
    if (data.empty()) return;
    // The chunk is full and more follows: it is not the last one.
    push_cv(chunk_output(chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len, chunk_.blocks_compressed)
                .chaining_value(),
            chunk_.counter);
    auto next = chunk_.counter + 1;
    chunk_ = ChunkState{};
    chunk_.cv = kIv;
    chunk_.counter = next;
  }
  // Whole subtrees straight from the input, as large as their alignment in
  // the tree allows; the last chunk's bytes stay, since it may be the root.
  while (data.size() > kChunkLen) {
    std::size_t subtree = std::min<std::size_t>(std::bit_floor(data.size()), kMaxSubtree * kChunkLen);
    const std::uint64_t so_far = chunk_.counter * kChunkLen;
    while (((subtree - 1) & so_far) != 0) subtree /= 2;
    std::size_t chunks = subtree / kChunkLen;
    if (chunks == 1) {
      push_cv(hash_chunk(data.data(), chunk_.counter), chunk_.counter);
    } else {
      auto [left, right] = subtree_halves(data.data(), chunks, chunk_.counter);
      push_cv(left, chunk_.counter);
      push_cv(right, chunk_.counter + chunks / 2);
    }
    chunk_.counter += chunks;
    data = data.subspan(subtree);
  }
  if (!data.empty()) {
    chunk_update(data);
    merge_stack(chunk_.counter);
  }
}

Digest Hasher::finalize() const {
  if (stack_len_ == 0) {
    return chunk_output(chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len, chunk_.blocks_compressed).root();
  }
  Output out{};
  std::size_t remaining = stack_len_;
  if (chunk_.len() > 0) {
    out = chunk_output(chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len, chunk_.blocks_compressed);
  } else {
    // The input ended on a subtree's end: its two halves are on top.
    out = parent_output(stack_[remaining - 2], stack_[remaining - 1]);
    remaining -= 2;
  }
  for (; remaining > 0; --remaining) out = parent_output(stack_[remaining - 1], out.chaining_value());
  return out.root();
}

Digest hash(ByteView data) {
  Hasher h;
  h.update(data);
  return h.finalize();
}

}  // namespace vemor::blake3
