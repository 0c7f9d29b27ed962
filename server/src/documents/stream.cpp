#include "server/src/documents/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel/src/messages/doc_chunk.h"
#include "platform/rt/queue.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/documents/listing.h"
#include "server/src/documents/paths.h"

namespace vemor::documents {

namespace {

using namespace messages;

constexpr std::size_t kPiece = 65'536;

using ReadOutcome = Result<std::optional<frame::Frame>>;

// The stream's only reader: every frame, then the end or the failure. It
// reads a frame only once the loop asks for the next one: what the Client
// sends meanwhile stays in the stream and counts against the connection's
// window, so a Client that sends while its download waits for it to read
// blocks itself instead of filling the Server's memory stream by stream.
asio::awaitable<void> read_frames(std::shared_ptr<stream::FrameReader> reader, rt::Queue<bool>::Receiver asked,
                                  rt::Queue<ReadOutcome>::Sender out) {
  while (true) {
    auto ask = co_await asked.recv();
    if (!ask) break;
    auto next = co_await stream::read_frame(*reader);
    bool last = !next || !*next;
    bool sent = co_await out.send(std::move(next));
    if (!sent || last) break;
  }
}

// What the wait for either input brought: a frame (or the queue's end), a
// change of the root watch, or both when they came together.
struct Inputs {
  std::optional<std::optional<ReadOutcome>> frame;
  std::optional<bool> changed;
};

// Waits for the next frame and the next root change at once. Whichever
// completes first ends the wait; the other is cancelled, and when it had
// already completed its result is kept too, so nothing is lost.
asio::awaitable<Inputs> next_inputs(const rt::Queue<ReadOutcome>::Receiver* frames, rt::Watch<Hash>::Receiver root) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, frame_failure, frame, watch_failure, changed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, frames->recv(), asio::experimental::deferred),
          asio::co_spawn(executor, root.changed(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  Inputs in;
  if (!frame_failure) {
    in.frame.emplace(std::move(frame));
  } else if (!rt::detail::is_operation_aborted(frame_failure)) {
    std::rethrow_exception(frame_failure);
  }
  if (!watch_failure) {
    in.changed = changed;
  } else if (!rt::detail::is_operation_aborted(watch_failure)) {
    std::rethrow_exception(watch_failure);
  }
  co_return in;
}

asio::awaitable<Result<void>> send_frames(stream::PacedSend* send, std::vector<Bytes> frames) {
  for (const auto& f : frames) {
    auto written = co_await stream::write_frame(*send, f);
    if (!written) co_return fail(std::move(written.error()));
  }
  co_return Result<void>();
}

// Streams the file in reads of 65,536 bytes, each sent at once, then DocEnd.
asio::awaitable<Result<void>> send_file(stream::PacedSend* send, mirror::Place place, std::uint64_t offset,
                                        Hash hash) {
  auto opening = [&](vemor::Error e) { return fail(std::move(e).context(fmt::format("opening {}", place.path.string()))); };
  fs::Fd fd(::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) co_return opening(vemor::Error::from_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) co_return opening(vemor::Error::from_errno());
  if (!S_ISREG(st.st_mode)) co_return opening(vemor::Error("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One buffer for the whole download: each read lands where its chunk's
  // data goes, and the frame's head is put in front of it. A fresh buffer per
  // chunk would cost the allocator fresh pages and, when it hands them back,
  // a flush of every processor's address cache.
  Bytes buffer(kDocChunkHeadroom + kPiece);
  auto room = std::span(buffer).subspan(kDocChunkHeadroom);
  // Only as much as the file held when it was opened, the size DocEnd
  // tells: a file that keeps growing (a log being written) would keep the
  // download going for ever. An offset at or past that size (even one no
  // off_t can hold) finds the end at once.
  while (offset < size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size - offset));
    ssize_t n = ::pread(fd.get(), room.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return fail(vemor::Error::from_errno().context(fmt::format("reading {}", place.path.string())));
    }
    if (n == 0) break;
    auto frame = doc_chunk_in_place(buffer, offset, static_cast<std::size_t>(n));
    auto written = co_await stream::write_frame(*send, frame);
    if (!written) co_return fail(std::move(written.error()));
    offset += static_cast<std::uint64_t>(n);
  }
  auto end = encode_documents(DocEnd{hash, size});
  auto written = co_await stream::write_frame(*send, end);
  if (!written) co_return fail(std::move(written.error()));
  co_return Result<void>();
}

std::vector<Bytes> one(const DocumentsMessage& message) { return std::vector<Bytes>{encode_documents(message)}; }

// A refusal as the phone reads it: a check's text can name a place on disk,
// whose name need not be UTF-8, and the phone takes only UTF-8 as text.
std::vector<Bytes> refused(std::uint32_t code, std::string_view description) {
  return one(DocError{code, text::to_valid_utf8(description)});
}

asio::awaitable<Result<std::vector<Bytes>>> doc_request(MirrorHandle handle, stream::PacedSend* send,
                                                        DocRequest request) {
  std::optional<mirror::Place> place;
  {
    auto mirror = co_await handle.mirror->read();
    auto node = mirror->node(request.path);
    Result<mirror::Place> checked = fail(vemor::Error());
    if (!node) {
      if (!mirror::is_zero(request.hash)) co_return refused(22, node.error().joined());
      checked = mirror::check_page_resource(*mirror, request.path);
      if (!checked) co_return refused(22, checked.error().joined());
    } else if (*node != request.hash) {
      co_return refused(20, fmt::format("{} se od výpisu změnil", request.path));
    } else {
      checked = mirror::check_read(*mirror, request.path);
      if (!checked) co_return refused(21, checked.error().joined());
    }
    place.emplace(std::move(*checked));
  }
  auto sent = co_await send_file(send, std::move(*place), request.offset, request.hash);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return std::vector<Bytes>{};
}

// The handle for one message: a DocRequest with a hash, on a stream that
// shows the documents, for a path only the all-files mirror holds, is
// served from that mirror when it exists.
asio::awaitable<MirrorHandle> handle_for(MirrorHandle current, MirrorHandle main, bool all_files,
                                         const DocumentsMessage* message) {
  auto* request = std::get_if<DocRequest>(message);
  if (!request || mirror::is_zero(request->hash) || all_files || !main.all_files) co_return current;
  auto other = main.all_files->built();
  if (!other) co_return current;
  {
    auto mirror = co_await current.mirror->read();
    if (mirror->node(request->path)) co_return current;
  }
  auto mirror = co_await other->mirror->read();
  if (mirror->node(request->path)) co_return *other;
  co_return current;
}

}  // namespace

asio::awaitable<Result<std::vector<Bytes>>> handle_documents_stream(MirrorHandle handle, StreamState* state,
                                                                    stream::PacedSend* send,
                                                                    DocumentsMessage message) {
  if (auto* hello = std::get_if<MirrorHello>(&message)) {
    auto mirror = co_await handle.mirror->read();
    if (mirror->root_hash() == hello->root_hash) co_return one(MirrorUpToDate{});
    co_return one(MirrorChanged{mirror->root_hash()});
  }
  if (auto* request = std::get_if<NodeRequest>(&message)) {
    auto mirror = co_await handle.mirror->read();
    auto items = mirror::list_node(*mirror, request->path, mirror::kListingBudget);
    if (!items) co_return refused(22, items.error().joined());
    co_return one(Node{request->path, std::move(*items)});
  }
  if (auto* request = std::get_if<DocRequest>(&message)) {
    DocRequest r = std::move(*request);
    auto frames = co_await doc_request(handle, send, r);
    co_return frames;
  }
  if (std::holds_alternative<MirrorAck>(message)) co_return std::vector<Bytes>{};
  if (std::holds_alternative<DocWrite>(message) || std::holds_alternative<DocWriteChunk>(message) ||
      std::holds_alternative<DocMkdir>(message) || std::holds_alternative<DocRmdir>(message) ||
      std::holds_alternative<DocMove>(message) || std::holds_alternative<DocDelete>(message)) {
    auto frames = co_await handle_write_request(handle, state, std::move(message));
    co_return frames;
  }
  logger().debug("documents: {} does not belong here", describe(message));
  co_return std::vector<Bytes>{};
}

asio::awaitable<Result<void>> serve_documents_stream(stream::PacedSend send, stream::FrameReader reader,
                                                     MirrorHandle main) {
  if (!main) co_return fail("the documents mirror is not built");
  auto executor = co_await asio::this_coro::executor;
  auto [frames_tx, frames] = rt::Queue<ReadOutcome>::bounded(1);
  auto [ask, asked] = rt::Queue<bool>::bounded(1);
  auto shared_reader = std::make_shared<stream::FrameReader>(std::move(reader));
  rt::spawn(executor, read_frames(shared_reader, std::move(asked), std::move(frames_tx)), "documents reader");
  // Whether the reader is after a frame the loop has not taken yet.
  bool reading = false;

  MirrorHandle current = main;
  bool all_files = false;
  auto root = subscribe_mirror(current);
  StreamState state;
  while (true) {
    if (!reading) reading = ask.try_send(true) == rt::TrySend::sent;
    auto inputs = co_await next_inputs(&frames, root);
    if (inputs.changed) {
      if (!*inputs.changed) co_return Result<void>();
      auto frame = encode_documents(MirrorChanged{root.get()});
      auto written = co_await stream::write_frame(send, frame);
      if (!written) co_return fail(std::move(written.error()));
    }
    if (!inputs.frame) continue;
    reading = false;
    if (!*inputs.frame) co_return Result<void>();  // the reader has gone
    auto outcome = std::move(**inputs.frame);
    if (!outcome) co_return fail(std::move(outcome.error()));
    if (!*outcome) co_return Result<void>();  // the Client finished the stream
    // A frame may have waited here (read while a piece of a write was
    // stored): once this side has closed the connection, it is dropped like
    // any frame read after the close.
    if (auto open = stream::still_open(*shared_reader); !open) co_return fail(std::move(open.error()));
    auto decoded = decode_documents_taking((*outcome)->type, (*outcome)->body);
    if (!decoded) {
      logger().debug("documents: {}", decoded.error().joined());
      continue;
    }
    // A piece of a write is stored on the blocking pool while the next piece
    // is read, so the disk and the network work side by side; the stream
    // holds one more piece only while the store runs.
    if (auto* piece = std::get_if<DocWriteChunk>(&*decoded); piece && !piece->end) {
      reading = ask.try_send(true) == rt::TrySend::sent;
    }
    if (auto* hello = std::get_if<MirrorHello>(&*decoded); hello && hello->all_files != all_files) {
      if (hello->all_files) {
        auto other = co_await all_files_mirror(main);
        if (!other) co_return fail(std::move(other.error()));
        current = std::move(*other);
      } else {
        current = main;
      }
      root = subscribe_mirror(current);
      all_files = hello->all_files;
    }
    auto chosen = co_await handle_for(current, main, all_files, &*decoded);
    auto replies = co_await handle_documents_stream(chosen, &state, &send, std::move(*decoded));
    if (!replies) co_return fail(std::move(replies.error()));
    auto written = co_await send_frames(&send, std::move(*replies));
    if (!written) co_return fail(std::move(written.error()));
  }
}

}  // namespace vemor::documents
