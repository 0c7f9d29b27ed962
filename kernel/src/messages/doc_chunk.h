// A DocChunk frame put together around data already in place, so that a
// download hands the file's bytes on without copying them into a message;
// and a DocWriteChunk taken out of its frame's body the same way, so that a
// write does not copy every piece into a fresh buffer before the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/src/messages/documents.h"
#include "platform/bytes.h"

namespace vemor::messages {

// Room kept in front of a chunk's data for the frame's head.
inline constexpr std::size_t kDocChunkHeadroom = 32;

// `buffer` holds `n` bytes of data from kDocChunkHeadroom on; the frame's
// head is written right before them. The bytes returned are those of
// encode_documents(DocChunk{offset, data}).
ByteView doc_chunk_in_place(std::span<std::uint8_t> buffer, std::uint64_t offset, std::size_t n);

// The DocWriteChunk of a frame's `body` in the form the encoder writes
// ({1: data} or {1: data, 2: end}, every length in its shortest form), with
// `body`'s own bytes as its data. Any other body is left as it is and gives
// nothing: decode_documents reads it (and gives the same message for the
// bodies taken here).
std::optional<DocWriteChunk> doc_write_chunk_in_place(Bytes& body);

// decode_documents, taking a DocWriteChunk's data out of the body in place.
Result<DocumentsMessage> decode_documents_taking(std::uint64_t type, Bytes& body);

}  // namespace vemor::messages
