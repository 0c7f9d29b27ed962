// The streams of a Client connection: the kind a Client names in a stream's
// first bytes, the frame reader that turns a receive stream into frames, and
// the frame writer that puts frames on a send stream, through the
// connection's pacer where the stream has one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/pacer.h"
#include "platform/quic/quic.h"

namespace vemor::stream {

enum class StreamKind { Control, Conversation, Documents, Preview };

// The variant name.
std::string_view to_string(StreamKind kind);
// The wire value: the variant's position plus one.
std::uint64_t wire_value(StreamKind kind);
// Values 1 to 4; any other value is an unknown kind.
std::optional<StreamKind> kind_from_wire(std::uint64_t value);
// When several streams have data, the higher number is sent first.
int send_priority(StreamKind kind);

// Bytes are read before a frame can be this long: no frame is.
inline constexpr std::size_t kMaxBuffered = frame::kMaxFrame;
// One read takes at most this much.
inline constexpr std::size_t kReadPiece = 16384;

// Where a FrameReader's bytes come from: a QUIC receive stream (or a
// stand-in in tests).
class Source {
 public:
  virtual ~Source() = default;
  // At most into.size() bytes; 0 once the peer has finished the stream.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  // The same, but a source that can wait for `at_least` bytes (at most
  // into.size()) before it answers does so, and saves the reader a wake-up
  // for every packet.
  virtual asio::awaitable<Result<std::size_t>> read_at_least(std::span<std::uint8_t> into, std::size_t at_least) {
    (void)at_least;
    return read_some(into);
  }
  // The reader is done with n of the bytes read: a QUIC stream gives their
  // connection-wide credit back only now, so what readers buffer counts
  // against the connection's receive window.
  virtual void consumed(std::size_t) {}
  // A wait until the peer resets the stream, beside any read (see
  // quic::RecvStream::reset_watch); empty for a source that cannot tell.
  virtual std::function<asio::awaitable<Result<std::uint64_t>>()> reset_watch() const { return {}; }
  // Whether this side has closed the connection the bytes come from (see
  // quic::RecvStream::connection_closed_here).
  virtual bool closed_here() const { return false; }
};

// Where a PacedSend's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual asio::awaitable<Result<void>> write_all(ByteView data) = 0;
  virtual asio::awaitable<Result<void>> finish() = 0;
  virtual void set_priority(int priority) = 0;
  // Abandons the stream from another task, also while a write waits.
  virtual std::function<void(std::uint64_t code)> resetter() const {
    return [](std::uint64_t) {};
  }
  // A wait until the peer stops this side before it was finished, beside
  // any write (see quic::SendStream::stop_watch); empty for a sink that
  // cannot tell.
  virtual std::function<asio::awaitable<Result<std::uint64_t>>()> stop_watch() const { return {}; }
};

std::unique_ptr<Source> quic_source(quic::RecvStream recv);
std::unique_ptr<Sink> quic_sink(quic::SendStream send);

struct FrameReader {
  explicit FrameReader(quic::RecvStream recv) : source(quic_source(std::move(recv))) {}
  explicit FrameReader(std::unique_ptr<Source> source_) : source(std::move(source_)) {}

  std::unique_ptr<Source> source;
  // Received; the bytes before `start` are consumed. The consumed front is
  // moved away only when the buffer needs room, not for every frame.
  Bytes buffer;
  std::size_t start = 0;
  bool finished = false;  // the peer has ended the stream

  ByteView pending() const { return ByteView(buffer).subspan(start); }
};

struct PacedSend {
  explicit PacedSend(quic::SendStream send) : sink(quic_sink(std::move(send))) {}
  explicit PacedSend(std::unique_ptr<Sink> sink_) : sink(std::move(sink_)) {}

  std::shared_ptr<pacer::Pacer> pacer;  // Documents streams with background pacing on
  std::unique_ptr<Sink> sink;
};

// The kind at the head of a fresh stream: a kind, nothing for an unknown
// value, or an error. The bytes behind the kind stay for the first frame.
asio::awaitable<Result<std::optional<StreamKind>>> read_kind(FrameReader& reader);
// Reads once: true when bytes were added, false at the end of the stream.
asio::awaitable<Result<bool>> fill_buffer(FrameReader& reader);
// What read_frame and read_raw fail with when they would hand out what the
// peer sent after this side closed the connection.
inline constexpr std::string_view kClosedHere = "spojení ukončila tato strana; co v něm zbylo, se zahazuje";

// The next frame, or nothing when the stream ended cleanly between frames.
// Once this side has closed the connection, what the peer sent before it
// stays readable (held up behind a request that took long, say), but it is
// no longer the peer's to have carried out: closing is how a peer is told
// it is done with (a revoked device, the Server's end). Such a frame fails
// with kClosedHere, as do read_raw's bytes.
asio::awaitable<Result<std::optional<frame::Frame>>> read_frame(FrameReader& reader);
// Fails with kClosedHere once this side has closed the connection: for a
// frame read earlier and carried out only now.
Result<void> still_open(const FrameReader& reader);
// Raw bytes after a handshake: first whatever the reader holds, then each
// further piece; nothing at the end.
asio::awaitable<Result<std::optional<Bytes>>> read_raw(FrameReader& reader);

// Writes one encoded frame completely (in paced pieces of 4,096 bytes when
// the stream has a pacer).
asio::awaitable<Result<void>> write_frame(PacedSend& send, ByteView frame);
// Ends the send direction after the last frame.
asio::awaitable<Result<void>> finish(PacedSend& send);

}  // namespace vemor::stream
