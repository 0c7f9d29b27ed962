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
#include <iterator>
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
