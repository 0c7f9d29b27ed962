#include "server/src/session/task_requests.h"

#include <gtest/gtest.h>

namespace vemor::session {
namespace {

messages::TaskUploadChunk chunk(std::uint32_t upload, std::uint32_t order, std::size_t size, bool end = false) {
  return {upload, order, Bytes(size, 0x61), end};
}

TEST(TaskUploads, ChunksGrowAnUploadUpToItsLimit) {
  constexpr std::size_t kLimit = 20'971'520;
  std::unordered_map<std::uint32_t, Bytes> uploads;
  add_upload_chunk(uploads, chunk(1, 0, kLimit - 1));
  add_upload_chunk(uploads, chunk(1, 1, 1, true));
  EXPECT_EQ(uploads.at(1).size(), kLimit);  // exactly the limit stays
  add_upload_chunk(uploads, chunk(1, 2, 1));
  EXPECT_FALSE(uploads.contains(1));  // one byte more drops it
  add_upload_chunk(uploads, chunk(1, 3, 5, true));
  EXPECT_EQ(uploads.at(1).size(), 5u);  // a later chunk starts anew

  // Order 0 under a pending number starts over; an end chunk alone is an upload.
  add_upload_chunk(uploads, chunk(1, 0, 2));
  EXPECT_EQ(uploads.at(1).size(), 2u);
  add_upload_chunk(uploads, chunk(2, 4, 3, true));
  EXPECT_EQ(uploads.at(2).size(), 3u);
}

TEST(TaskUploads, TheTableAsAWholeIsBounded) {
  constexpr std::size_t kLimit = 20'971'520;
  std::unordered_map<std::uint32_t, Bytes> uploads;
  for (std::uint32_t n = 0; n < 8; ++n) add_upload_chunk(uploads, chunk(n, 0, kLimit));
  EXPECT_EQ(uploads.size(), 8u);
  add_upload_chunk(uploads, chunk(8, 0, 1));
  EXPECT_FALSE(uploads.contains(8));
  EXPECT_EQ(uploads.size(), 8u);
  // Starting one over frees its room first.
  add_upload_chunk(uploads, chunk(0, 0, 10));
  EXPECT_EQ(uploads.at(0).size(), 10u);

  // Empty uploads under ever new numbers do not pile up either.
  uploads.clear();
  for (std::uint32_t n = 0; n < 300; ++n) add_upload_chunk(uploads, chunk(n, 0, 0));
  EXPECT_EQ(uploads.size(), kTaskUploadsCountLimit);
  add_upload_chunk(uploads, chunk(5, 1, 3));
  EXPECT_EQ(uploads.at(5).size(), 3u);
}

// Restarting uploads under new numbers one after another: each was filled
// to its limit and then started over with a byte. What the table holds
// (its buffers, not only the bytes counted in them) stays within the bound
// of the whole table.
TEST(TaskUploads, StartingOverGivesTheMemoryBack) {
  constexpr std::size_t kLimit = 20'971'520;
  std::unordered_map<std::uint32_t, Bytes> uploads;
  for (std::uint32_t n = 0; n < 12; ++n) {
    add_upload_chunk(uploads, chunk(n, 0, kLimit));
    add_upload_chunk(uploads, chunk(n, 0, 1));
    ASSERT_EQ(uploads.at(n).size(), 1u);
  }
  std::size_t held = 0;
  for (const auto& [number, data] : uploads) held += data.capacity();
  EXPECT_LE(held, kTaskUploadsTotalLimit);
}

}  // namespace
}  // namespace vemor::session
