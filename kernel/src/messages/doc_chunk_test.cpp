#include "kernel/src/messages/doc_chunk.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/documents.h"

namespace vemor::messages {
namespace {

TEST(DocChunk, BuiltInPlaceEqualsTheEncodedMessage) {
  // Each size where the data's or the frame's length takes one more byte,
  // and offsets of every integer width.
  const std::size_t sizes[] = {0, 1, 23, 24, 40, 255, 256, 16360, 16384, 65535, 65536};
  const std::uint64_t offsets[] = {0, 23, 24, 255, 65536, std::uint64_t{1} << 32, std::uint64_t{1} << 62};
  for (std::size_t n : sizes) {
    for (std::uint64_t offset : offsets) {
      Bytes data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      Bytes buffer(kDocChunkHeadroom + n, 0xee);
      std::copy(data.begin(), data.end(), buffer.begin() + kDocChunkHeadroom);
      auto frame = doc_chunk_in_place(buffer, offset, n);
      EXPECT_EQ(Bytes(frame.begin(), frame.end()), encode_documents(DocChunk{offset, data}))
          << n << " B at " << offset;
    }
  }
}

}  // namespace
}  // namespace vemor::messages
