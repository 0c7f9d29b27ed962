// What the randomized tests share: the input under test for the failure
// report, and the command line that runs random inputs or replays files.
//
//   NAME [--seconds N | --iterations N] [--seed S]   random inputs
//   NAME FILE...                                     replay inputs
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/text.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));
#endif

namespace vemor::fuzz {

// The test's name, for its reports and its crash file.
inline const char* g_name = "fuzz";
// The input being read, for the failure report.
inline Bytes g_current;
// Inputs some reader accepted: a run that accepts nothing tests little.
inline std::uint64_t g_accepted = 0;

[[noreturn]] inline void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s: %s\ninput: %s\n", g_name, what, detail.c_str(), text::hex(g_current).c_str());
  std::abort();
}

// "wire_fuzz" writes wire-fuzz-crash.bin.
inline std::string crash_file() {
  std::string name = g_name;
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name + "-crash.bin";
}

[[maybe_unused]] inline void save_current() {
  auto file = crash_file();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(g_current.data()), static_cast<std::streamsize>(g_current.size()));
  std::fprintf(stderr, "%s: the input is in %s\n", g_name, file.c_str());
}

// How a generator edits bytes: what it puts in, what it pads a short input
// with, the longest slice it repeats, and how often byte 0 (which says what
// reads the input) is drawn anew among `readers` values.
struct Edits {
  std::span<const std::uint8_t> interesting;
  std::uint8_t filler = 0;
  std::size_t longest_slice = 16;
  int reader_percent = 10;
  std::size_t readers = 1;
};

// The random choices of a generator, and its byte edits of an input.
class RandomInputs {
 public:
  explicit RandomInputs(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::uint64_t any() { return std::uniform_int_distribution<std::uint64_t>()(rng_); }

  // One to four edits after byte 0: a bit flipped, an interesting byte put
  // over one or in, a byte cut, the rest cut off, or a slice repeated
  // (nesting, long lists, repeated members).
  Bytes mutate(Bytes input, const Edits& how) {
    std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) {
      if (input.size() < 2) input.push_back(how.filler);
      std::size_t at = 1 + below(input.size() - 1);
      auto here = input.begin() + static_cast<std::ptrdiff_t>(at);
      switch (below(6)) {
        case 0: input[at] ^= static_cast<std::uint8_t>(1u << below(8)); break;
        case 1: input[at] = how.interesting[below(how.interesting.size())]; break;
        case 2: input.insert(here, how.interesting[below(how.interesting.size())]); break;
        case 3: input.erase(here); break;
        case 4: input.resize(at); break;
        default: {
          std::size_t len = 1 + below(std::min(how.longest_slice, input.size() - at));
          Bytes slice(here, here + static_cast<std::ptrdiff_t>(len));
          for (std::size_t r = below(40); r > 0; --r) {
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
          }
        }
      }
    }
    if (chance(how.reader_percent)) input[0] = static_cast<std::uint8_t>(below(how.readers));
    return input;
  }

 private:
  std::mt19937_64 rng_;
};

// Runs `fuzz_one` on the files given, or on inputs of a `Generator` (made
// from a seed, `next()` gives an input) for the iterations or seconds given.
// `accepted` says in the closing line what g_accepted counted.
template <class Generator>
int run_fuzzer(int argc, char** argv, const char* name, void (*fuzz_one)(ByteView), const char* accepted) {
  g_name = name;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t iterations = 0;
  double seconds = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--iterations" && i + 1 < argc) iterations = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
    else files.push_back(arg);
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(save_current);
#endif
  if (!files.empty()) {
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      g_current.assign(std::istreambuf_iterator<char>(in), {});
      fuzz_one(g_current);
    }
    std::printf("%s: %zu inputs replayed, %llu %s\n", name, files.size(),
                static_cast<unsigned long long>(g_accepted), accepted);
    return 0;
  }
  if (iterations == 0 && seconds == 0) iterations = 100000;
  std::printf("%s: seed %llu\n", name, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  Generator generator(seed);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (;; ++done) {
    if (iterations && done >= iterations) break;
    if (seconds > 0 && done % 1024 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    g_current = generator.next();
    fuzz_one(g_current);
  }
  std::printf("%s: %llu inputs, %llu %s, no failure\n", name, static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(g_accepted), accepted);
  return 0;
}

}  // namespace vemor::fuzz

// A randomized test's ways in: libFuzzer's entry point, for a compiler that
// has it, and otherwise a main with run_fuzzer's command line. A clang build
// guided by coverage (the compiler's checks link no test program there),
// configured with these options on one line:
//   cmake -S . -B build/lf -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMOR_SANITIZE=ON
//     -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_LIBRARY_ARCHITECTURE=x86_64-linux-gnu
//     -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -DVEMOR_LIBFUZZER" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=fuzzer
//   ninja -C build/lf wire_fuzz input_fuzz
//   build/lf/wire_fuzz CORPUS_DIR -max_total_time=600 -malloc_limit_mb=64
#define VEMOR_FUZZ_LIBFUZZER_ENTRY(fuzz_one)                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) { \
    fuzz_one(vemor::ByteView(data, size));                                       \
    return 0;                                                                    \
  }
#if defined(VEMOR_LIBFUZZER)
#define VEMOR_FUZZ_ENTRY_POINTS(fuzz_one, run) VEMOR_FUZZ_LIBFUZZER_ENTRY(fuzz_one)
#else
#define VEMOR_FUZZ_ENTRY_POINTS(fuzz_one, run) \
  VEMOR_FUZZ_LIBFUZZER_ENTRY(fuzz_one)         \
  int main(int argc, char** argv) { return run(argc, argv); }
#endif
