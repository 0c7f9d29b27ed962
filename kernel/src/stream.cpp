#include "kernel/src/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/rt/time.h"

namespace vemor::stream {

namespace {

using namespace std::chrono_literals;

// A reader whose buffer grew for a large frame gives the room back once it
// holds far less: many streams each keeping the room of their largest frame
// would add up past what the connection lets them hold.
constexpr std::size_t kKeptRoom = 4 * kReadPiece;

void consume_front(FrameReader& reader, std::size_t n) {
  reader.start += n;
  reader.source->consumed(n);
  if (reader.start == reader.buffer.size()) {
    reader.buffer.clear();
    reader.start = 0;
  }
  if (reader.buffer.capacity() > kKeptRoom && reader.pending().size() * 4 < reader.buffer.capacity()) {
    reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(reader.start));
    reader.start = 0;
    reader.buffer.shrink_to_fit();
  }
}

// Waits shorter than this are not slept: a stream below its rate costs no timer.
constexpr auto kShortestWait = 1ms;

class QuicSource final : public Source {
 public:
  explicit QuicSource(quic::RecvStream recv) : recv_(std::move(recv)) { recv_.hold_credit(); }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    return recv_.read_some(into);
  }
  asio::awaitable<Result<std::size_t>> read_at_least(std::span<std::uint8_t> into, std::size_t at_least) override {
    return recv_.read_at_least(into, at_least);
  }
  void consumed(std::size_t n) override { recv_.release(n); }
  std::function<asio::awaitable<Result<std::uint64_t>>()> reset_watch() const override {
    return recv_.reset_watch();
  }
  bool closed_here() const override { return recv_.connection_closed_here(); }

 private:
  quic::RecvStream recv_;
};

class QuicSink final : public Sink {
 public:
  explicit QuicSink(quic::SendStream send) : send_(std::move(send)) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override { return send_.write_all(data); }
  asio::awaitable<Result<void>> finish() override { return send_.finish(); }
  void set_priority(int priority) override { send_.set_priority(priority); }
  std::function<void(std::uint64_t)> resetter() const override { return send_.resetter(); }
  std::function<asio::awaitable<Result<std::uint64_t>>()> stop_watch() const override {
    return send_.stop_watch();
  }

 private:
  quic::SendStream send_;
};

}  // namespace

std::unique_ptr<Source> quic_source(quic::RecvStream recv) { return std::make_unique<QuicSource>(std::move(recv)); }
std::unique_ptr<Sink> quic_sink(quic::SendStream send) { return std::make_unique<QuicSink>(std::move(send)); }

std::string_view to_string(StreamKind kind) {
  switch (kind) {
    case StreamKind::Control: return "Control";
    case StreamKind::Conversation: return "Conversation";
    case StreamKind::Documents: return "Documents";
    case StreamKind::Preview: return "Preview";
  }
  return "?";
}

std::uint64_t wire_value(StreamKind kind) { return static_cast<std::uint64_t>(kind) + 1; }

std::optional<StreamKind> kind_from_wire(std::uint64_t value) {
  if (value < 1 || value > 4) return std::nullopt;
  return static_cast<StreamKind>(value - 1);
}

int send_priority(StreamKind kind) {
  switch (kind) {
    case StreamKind::Control: return 20;
    case StreamKind::Conversation: return 30;
    case StreamKind::Documents: return 0;
    case StreamKind::Preview: return 10;
  }
  return 0;
}

asio::awaitable<Result<std::optional<StreamKind>>> read_kind(FrameReader& reader) {
  for (;;) {
    if (auto varint = frame::read_varint(reader.pending())) {
      consume_front(reader, varint->size);
      co_return kind_from_wire(varint->value);
    }
    auto filled = co_await fill_buffer(reader);
    if (!filled) co_return fail(std::move(filled.error()));
    if (!*filled) co_return fail("proud skončil dřív, než dorazil jeho typ");
  }
}

asio::awaitable<Result<bool>> fill_buffer(FrameReader& reader) {
  if (reader.finished) co_return false;
  const auto held = reader.pending().size();
  if (held > kMaxBuffered) co_return failf("proud poslal {} B bez celého rámce", held);
  // Read straight into the buffer's end: the bytes are copied once more only
  // into a frame's body. A large frame whose head is in is read in pieces as
  // large as what is missing of it, so that it takes few reads, into room
  // made for exactly that frame.
  std::size_t want = kReadPiece;
  if (auto length = frame::read_varint(reader.pending())) {
    auto rest = reader.pending().subspan(length->size);
    if (auto type = frame::read_varint(rest); type && length->value <= frame::kMaxBody) {
      std::size_t whole = length->size + type->size + static_cast<std::size_t>(length->value);
      if (whole > held) want = std::max(want, whole - held);
    }
  }
  if (reader.start > 0 && reader.buffer.size() + want > reader.buffer.capacity()) {
    reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(reader.start));
    reader.start = 0;
  }
  const std::size_t before = reader.buffer.size();
  reader.buffer.reserve(before + want);
  reader.buffer.resize(before + want);
  auto n = co_await reader.source->read_some(std::span(reader.buffer).subspan(before));
  reader.buffer.resize(before + (n ? *n : 0));
  if (!n) co_return fail(std::move(n.error()).context("čtení proudu"));
  if (*n == 0) {
    reader.finished = true;
    co_return false;
  }
  co_return true;
}

// What a large frame's body waits for before each read hands it bytes: far
// below any stream's receive window, so the peer can always send that much.
constexpr std::size_t kLargeReadAtLeast = 128 * 1024;

// A large frame whose head is in, but not all of its body: the body is read
// straight into the frame's own bytes, not through the reader's buffer (one
// copy less, and the buffer does not grow to the frame's size). Its bytes
// are given back to the connection only once the frame is whole, as when it
// is read through the buffer. The body grows with what arrives, never to the
// announced length at once: a peer announcing large frames on many streams
// and sending little of each would otherwise make the Server hold them all
// whole, beyond anything the connection's window bounds.
asio::awaitable<Result<std::optional<frame::Frame>>> read_large_frame(FrameReader& reader, std::uint64_t type,
                                                                      std::size_t header, std::size_t length) {
  frame::Frame frame{type, Bytes()};
  auto head = reader.pending().subspan(header);
  frame.body.assign(head.begin(), head.end());
  reader.buffer.clear();
  reader.start = 0;
  for (std::size_t got = frame.body.size(); got < length;) {
    // What a read waits for grows with what came, up to kLargeReadAtLeast;
    // the room made for it stays within twice what came.
    const std::size_t piece = std::min(length - got, std::clamp(got, kReadPiece, kLargeReadAtLeast));
    if (frame.body.size() < got + piece) frame.body.resize(std::min(length, std::max(got + piece, 2 * got)));
    auto rest = std::span(frame.body).subspan(got);
    auto n = co_await reader.source->read_at_least(rest, piece);
    if (!n) co_return fail(std::move(n.error()).context("čtení proudu"));
    if (*n == 0) {
      reader.finished = true;
      co_return failf("proud skončil uprostřed rámce ({} B navíc)", header + got);
    }
    got += *n;
  }
  reader.source->consumed(header + length);
  co_return std::move(frame);
}

namespace {

asio::awaitable<Result<std::optional<frame::Frame>>> next_frame(FrameReader& reader) {
  for (;;) {
    auto parsed = frame::parse(reader.pending());
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (*parsed) {
      auto& [frame, size] = **parsed;
      consume_front(reader, size);
      co_return std::move(frame);
    }
    if (auto length = frame::read_varint(reader.pending()); length && length->value > kKeptRoom) {
      // parse() has refused lengths over the limit already.
      if (auto type = frame::read_varint(reader.pending().subspan(length->size))) {
        auto whole = co_await read_large_frame(reader, type->value, length->size + type->size,
                                               static_cast<std::size_t>(length->value));
        co_return whole;
      }
    }
    auto filled = co_await fill_buffer(reader);
    if (!filled) co_return fail(std::move(filled.error()));
    if (!*filled) {
      if (reader.pending().empty()) co_return std::nullopt;
      co_return failf("proud skončil uprostřed rámce ({} B navíc)", reader.pending().size());
    }
  }
}

}  // namespace

Result<void> still_open(const FrameReader& reader) {
  if (reader.source->closed_here()) return fail(Error(std::string(kClosedHere), ErrorKind::closed));
  return {};
}

asio::awaitable<Result<std::optional<frame::Frame>>> read_frame(FrameReader& reader) {
  auto next = co_await next_frame(reader);
  // Asked once the frame is in: the close may have come while it was read.
  if (next && *next) {
    if (auto open = still_open(reader); !open) co_return fail(std::move(open.error()));
  }
  co_return next;
}

asio::awaitable<Result<std::optional<Bytes>>> read_raw(FrameReader& reader) {
  if (reader.pending().empty()) {
    auto filled = co_await fill_buffer(reader);
    if (!filled) co_return fail(std::move(filled.error()));
    if (!*filled) co_return std::nullopt;
  }
  if (auto open = still_open(reader); !open) co_return fail(std::move(open.error()));
  reader.source->consumed(reader.pending().size());
  if (reader.start > 0) {
    reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(reader.start));
    reader.start = 0;
  }
  co_return std::exchange(reader.buffer, Bytes());
}

asio::awaitable<Result<void>> write_frame(PacedSend& send, ByteView frame) {
  if (!send.pacer) {
    auto written = co_await send.sink->write_all(frame);
    if (!written) co_return fail(std::move(written.error()).context("zápis rámce"));
    co_return Result<void>{};
  }
  // Every piece is booked with the pacer in order. Pieces that may leave at
  // once (no wait of 1 ms or more before them) leave together, in one write:
  // a write is a hand-off to the connection, and one per 4,096 bytes would
  // cap the stream far below the rate the pacer grants.
  std::size_t unwritten = 0;  // the first byte of the pieces booked and not yet written
  for (std::size_t off = 0; off < frame.size(); off += pacer::kPieceSize) {
    auto wait = send.pacer->reserve(std::min(pacer::kPieceSize, frame.size() - off));
    if (wait < kShortestWait) continue;
    if (off > unwritten) {
      auto written = co_await send.sink->write_all(frame.subspan(unwritten, off - unwritten));
      if (!written) co_return fail(std::move(written.error()).context("zápis rámce"));
      unwritten = off;
    }
    co_await rt::sleep(wait);
  }
  if (unwritten < frame.size()) {
    auto written = co_await send.sink->write_all(frame.subspan(unwritten));
    if (!written) co_return fail(std::move(written.error()).context("zápis rámce"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> finish(PacedSend& send) {
  auto finished = co_await send.sink->finish();
  if (!finished) co_return fail("uzavření proudu");
  co_return Result<void>{};
}

}  // namespace vemor::stream
