// The changes a Client makes through its Documents stream: documents written
// through a temporary file that replaces the target only once the last piece
// is in, folders created and removed, documents moved and deleted. Each one is
// checked against the mirror first, made through the checked folder's
// descriptor, and followed by a rescan that tells every stream of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kernel/src/messages/documents.h"
#include "server/src/documents/paths.h"
#include "server/src/documents/publication.h"

namespace vemor::documents {

// The flushes a large write starts before its end (see writes.cpp).
struct EarlyFlush {
  std::atomic<bool> started{false};
  std::mutex running;
  int error = 0;  // the first failure; guarded by `running`
};

// A DocWrite whose chunks are still coming: at most one per stream.
struct PendingWrite {
  PendingWrite() = default;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  // The temporary file stays on disk; its path is free for another write.
  ~PendingWrite();

  std::string client_path;
  mirror::Place target;
  std::string temp_name;  // in the target's folder
  fs::Fd file;
  std::uint64_t written = 0;
  std::uint64_t flushed = 0;  // bytes written when the last early flush started
  std::shared_ptr<EarlyFlush> early_flush = std::make_shared<EarlyFlush>();
  std::shared_ptr<WriteTargets> registry;
  std::string key;         // the temporary path this write holds
  std::string target_key;  // and its target, once held too
};

// What a Documents stream keeps between its messages.
struct StreamState {
  std::unique_ptr<PendingWrite> pending;
};

// DocWrite, DocWriteChunk, DocMkdir, DocRmdir, DocMove and DocDelete: the
// DocWriteResult to send, if any. An error (a failed rescan after a change)
// ends the stream.
asio::awaitable<Result<std::vector<Bytes>>> handle_write_request(MirrorHandle handle, StreamState* state,
                                                                 messages::DocumentsMessage message);

// The DocWriteResult of a refusal, logged as a warning.
Bytes refuse_write(std::uint32_t code, std::string description, Hash hash = {});

}  // namespace vemor::documents
