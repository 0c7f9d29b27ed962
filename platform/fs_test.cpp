#include "platform/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace vemor::fs {
namespace {

// Writers of one file at once each get the whole of one of their texts in
// place, and nothing is left beside it.
TEST(Fs, ConcurrentWholeFileWritesNeverCollide) {
  testing::TempDir dir;
  auto path = dir / "offer.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        if (!write_file_atomic(path, std::string(100 + w, static_cast<char>('a' + w)), {.mode = 0600})) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto text = read_file(path).value();
  ASSERT_GE(text.size(), 100u);
  EXPECT_EQ(text, std::string(text.size(), text[0]));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace vemor::fs
