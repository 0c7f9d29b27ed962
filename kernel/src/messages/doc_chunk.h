// A DocChunk frame put together around data already in place, so that a
// download hands the file's bytes on without copying them into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace vemor::messages {

// Room kept in front of a chunk's data for the frame's head.
inline constexpr std::size_t kDocChunkHeadroom = 32;

// `buffer` holds `n` bytes of data from kDocChunkHeadroom on; the frame's
// head is written right before them. The bytes returned are those of
// encode_documents(DocChunk{offset, data}).
ByteView doc_chunk_in_place(std::span<std::uint8_t> buffer, std::uint64_t offset, std::size_t n);

}  // namespace vemor::messages
