#include "kernel/src/messages/doc_chunk.h"

#include <cstring>

#include "kernel/src/messages/text_frame.h"

namespace vemor::messages {

namespace {
constexpr std::uint64_t kDocChunkType = 6;        // DocChunk's message type
constexpr std::uint64_t kDocWriteChunkType = 11;  // DocWriteChunk's message type

// A byte string's head at `at` in its shortest form: where its data starts
// and how long it is.
std::optional<std::pair<std::size_t, std::uint64_t>> doc_chunk_bytes_head(ByteView body, std::size_t at) {
  if (at >= body.size() || (body[at] & 0xe0) != 0x40) return std::nullopt;
  const std::uint8_t info = body[at] & 0x1f;
  if (info < 24) return std::pair{at + 1, std::uint64_t{info}};
  if (info > 27) return std::nullopt;  // reserved, or of indefinite length
  const std::size_t width = std::size_t{1} << (info - 24);
  if (body.size() - at - 1 < width) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < width; ++i) n = (n << 8) | body[at + 1 + i];
  // Shorter heads were possible: not the encoder's form.
  const std::uint64_t smallest = width == 1 ? 24 : std::uint64_t{1} << (4 * width);
  if (n < smallest) return std::nullopt;
  return std::pair{at + 1 + width, n};
}
}  // namespace

std::optional<DocWriteChunk> doc_write_chunk_in_place(Bytes& body) {
  if (body.size() < 3 || (body[0] != 0xa1 && body[0] != 0xa2) || body[1] != 0x01) return std::nullopt;
  auto head = doc_chunk_bytes_head(body, 2);
  if (!head) return std::nullopt;
  const auto [start, n] = *head;
  if (n > body.size() - start) return std::nullopt;
  const std::size_t after = start + static_cast<std::size_t>(n);
  bool end = false;
  if (body[0] == 0xa1) {
    if (after != body.size()) return std::nullopt;
  } else {
    if (body.size() - after != 2 || body[after] != 0x02 || (body[after + 1] != 0xf4 && body[after + 1] != 0xf5)) {
      return std::nullopt;
    }
    end = body[after + 1] == 0xf5;
  }
  // The data moves to the front of the body, which becomes the chunk's data.
  std::memmove(body.data(), body.data() + start, static_cast<std::size_t>(n));
  body.resize(static_cast<std::size_t>(n));
  return DocWriteChunk{std::move(body), end};
}

Result<DocumentsMessage> decode_documents_taking(std::uint64_t type, Bytes& body) {
  if (type == kDocWriteChunkType) {
    if (auto chunk = doc_write_chunk_in_place(body)) return DocumentsMessage(std::move(*chunk));
  }
  return decode_documents(type, body);
}

ByteView doc_chunk_in_place(std::span<std::uint8_t> buffer, std::uint64_t offset, std::size_t n) {
  // The body: {1: offset, 2: the data as a byte string}.
  const std::uint64_t numbers[] = {offset};
  const std::size_t start = put_string_frame_head(buffer, kDocChunkHeadroom, kDocChunkType, numbers, 0x40, n);
  return ByteView(buffer.data() + start, kDocChunkHeadroom - start + n);
}

}  // namespace vemor::messages
