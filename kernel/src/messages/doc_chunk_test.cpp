#include "kernel/src/messages/doc_chunk.h"

#include <gtest/gtest.h>

#include "kernel/src/frame.h"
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

Bytes doc_chunk_test_data(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return data;
}

// The frame's body of an encoded message.
Bytes doc_chunk_test_body(const DocumentsMessage& message) {
  auto frame = encode_documents(message);
  auto parsed = frame::parse(frame);
  EXPECT_TRUE(parsed && *parsed);
  return (*parsed)->frame.body;
}

TEST(DocWriteChunk, TakenInPlaceEqualsTheDecodedMessage) {
  const std::size_t sizes[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 1'000'000};
  for (std::size_t n : sizes) {
    for (bool end : {false, true}) {
      Bytes body = doc_chunk_test_body(DocWriteChunk{doc_chunk_test_data(n), end});
      auto decoded = decode_documents(11, body);
      ASSERT_TRUE(decoded.has_value());
      auto taken = doc_write_chunk_in_place(body);
      ASSERT_TRUE(taken.has_value()) << n << " B, end " << end;
      EXPECT_EQ(DocumentsMessage(*taken), *decoded) << n << " B, end " << end;
    }
  }
  // A phone may leave `end` out: {1: data}.
  Bytes body{0xa1, 0x01, 0x43, 'a', 'b', 'c'};
  auto taken = doc_write_chunk_in_place(body);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->data, (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(taken->end);
}

// Bodies in any other form are left whole for the decoder, which reads them
// (or refuses them) as it always has.
TEST(DocWriteChunk, OtherFormsAreLeftToTheDecoder) {
  const std::vector<Bytes> bodies = {
      {},
      {0xa2, 0x01, 0x43, 'a', 'b', 'c', 0x02, 0xf5, 0x00},        // a byte after the map
      {0xa2, 0x01, 0x43, 'a', 'b', 'c', 0x02},                    // the map cut short
      {0xa2, 0x01, 0x44, 'a', 'b', 'c'},                          // the data cut short
      {0xa2, 0x01, 0x58, 0x03, 'a', 'b', 'c', 0x02, 0xf5},        // a length in a longer head than needed
      {0xa2, 0x01, 0x5f, 0x43, 'a', 'b', 'c', 0xff, 0x02, 0xf5},  // data of indefinite length
      {0xa2, 0x01, 0x63, 'a', 'b', 'c', 0x02, 0xf5},              // text, not bytes
      {0xa2, 0x01, 0x43, 'a', 'b', 'c', 0x02, 0x01},              // `end` an integer
      {0xa2, 0x01, 0x43, 'a', 'b', 'c', 0x03, 0xf5},              // another key
      {0xa2, 0x02, 0xf5, 0x01, 0x43, 'a', 'b', 'c'},              // the keys the other way round
      {0xa3, 0x01, 0x43, 'a', 'b', 'c', 0x02, 0xf5, 0x03, 0x00},  // three keys
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Bytes body = bodies[i];
    EXPECT_FALSE(doc_write_chunk_in_place(body).has_value()) << "body " << i;
    EXPECT_EQ(body, bodies[i]) << "body " << i;
    auto taken = decode_documents_taking(11, body);
    auto decoded = decode_documents(11, bodies[i]);
    ASSERT_EQ(taken.has_value(), decoded.has_value()) << "body " << i;
    if (decoded) {
      EXPECT_EQ(*taken, *decoded) << "body " << i;
    }
  }
  // Other messages pass to the decoder untouched.
  Bytes mkdir = doc_chunk_test_body(DocMkdir{"a/b"});
  auto other = decode_documents_taking(15, mkdir);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, DocumentsMessage(DocMkdir{"a/b"}));
}

}  // namespace
}  // namespace vemor::messages
