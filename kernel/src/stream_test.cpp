#include "kernel/src/stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/rt/runtime.h"

namespace vemor::stream {
namespace {

using namespace std::chrono_literals;

// Hands out prepared reads, one per call; then the end (or a failure).
class ScriptedSource final : public Source {
 public:
  ScriptedSource(std::vector<Bytes> reads, std::optional<Error> failure = std::nullopt)
      : reads_(reads.begin(), reads.end()), failure_(std::move(failure)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    ++calls;
    if (reads_.empty()) {
      if (failure_) co_return fail(*failure_);
      co_return std::size_t{0};
    }
    Bytes& next = reads_.front();
    std::size_t n = std::min(next.size(), into.size());
    std::copy(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) reads_.pop_front();
    co_return n;
  }
  void consumed(std::size_t n) override { released += n; }
  bool closed_here() const override { return closed; }
  int calls = 0;
  std::size_t released = 0;
  bool closed = false;  // this side has closed the connection

 private:
  std::deque<Bytes> reads_;
  std::optional<Error> failure_;
};

// Records every write.
class RecordingSink final : public Sink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    if (refuse) co_return fail("the peer stopped the stream");
    writes.emplace_back(data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override {
    if (finished) co_return fail("the stream is already finished");
    finished = true;
    co_return Result<void>{};
  }
  void set_priority(int p) override { priority = p; }
  std::vector<Bytes> writes;
  bool finished = false, refuse = false;
  int priority = -1;
};

Bytes encoded(std::uint64_t type, std::size_t body_size, std::uint8_t fill = 0xab) {
  auto frame = frame::encode(type, Bytes(body_size, fill));
  EXPECT_TRUE(frame.has_value());
  return *frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Reader {
  FrameReader reader;
  ScriptedSource* source;
};
Reader reader_of(std::vector<Bytes> reads, std::optional<Error> failure = std::nullopt) {
  auto source = std::make_unique<ScriptedSource>(std::move(reads), std::move(failure));
  auto* raw = source.get();
  return {FrameReader(std::move(source)), raw};
}

class StreamTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  rt::Runtime rt_{2};
};

TEST_F(StreamTest, KindIsReadFromTheFirstBytes) {
  struct Case {
    Bytes first;
    std::optional<StreamKind> kind;
  };
  const Case cases[] = {
      {{0x01}, StreamKind::Control},   {{0x02}, StreamKind::Conversation}, {{0x40, 0x03}, StreamKind::Documents},
      {{0x04}, StreamKind::Preview},   {{0x00}, std::nullopt},             {{0x05}, std::nullopt},
      {{0x80, 0, 0, 2}, StreamKind::Conversation},
  };
  for (const auto& c : cases) {
    auto r = reader_of({c.first});
    auto kind = run(read_kind(r.reader));
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, c.kind);
  }
  for (StreamKind k : {StreamKind::Control, StreamKind::Conversation, StreamKind::Documents, StreamKind::Preview}) {
    EXPECT_EQ(kind_from_wire(wire_value(k)), k) << to_string(k);
  }
}

TEST_F(StreamTest, KindArrivingByteByByteOrCutShort) {
  auto split = reader_of({{0x40}, {0x03}});
  auto kind = run(read_kind(split.reader));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, StreamKind::Documents);

  auto cut = reader_of({{0x40}});
  auto failed = run(read_kind(cut.reader));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().joined(), "proud skončil dřív, než dorazil jeho typ");
}

TEST_F(StreamTest, FirstFrameMayShareTheReadWithTheKind) {
  auto frame = encoded(7, 10);
  auto r = reader_of({concat({{0x02}, frame})});
  ASSERT_EQ(*run(read_kind(r.reader)), StreamKind::Conversation);
  auto got = run(read_frame(r.reader));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->type, 7u);
  EXPECT_EQ((*got)->body, Bytes(10, 0xab));
  EXPECT_EQ(r.source->calls, 1);
}

// What the peer sent stays readable after this side closed the connection,
// also what the reader already holds, but none of it is handed out; a stream
// that has nothing left still ends cleanly.
TEST_F(StreamTest, NothingIsHandedOutOnceThisSideClosedTheConnection) {
  auto held = reader_of({concat({encoded(1, 3), encoded(2, 3)})});
  ASSERT_TRUE(run(read_frame(held.reader)).value().has_value());
  held.source->closed = true;
  auto second = run(read_frame(held.reader));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().joined(), kClosedHere);
  EXPECT_EQ(second.error().kind(), ErrorKind::closed);

  auto large = reader_of({encoded(3, 200'000)});
  large.source->closed = true;
  auto whole = run(read_frame(large.reader));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().joined(), kClosedHere);

  auto raw = reader_of({Bytes{1, 2, 3}});
  raw.source->closed = true;
  auto bytes = run(read_raw(raw.reader));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().joined(), kClosedHere);

  auto ended = reader_of({});
  ended.source->closed = true;
  auto end = run(read_frame(ended.reader));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(StreamTest, FramesComeOutWholeWhateverTheReadsCarry) {
  // Three frames in one read need no further read.
  auto three = reader_of({concat({encoded(1, 3), encoded(2, 0), encoded(3, 300)})});
  for (std::uint64_t type : {1, 2, 3}) {
    auto got = run(read_frame(three.reader));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->type, type);
  }
  EXPECT_EQ(three.source->calls, 1);
  // Then the clean end between frames.
  auto end = run(read_frame(three.reader));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // A frame cut into many reads, the largest allowed body.
  Bytes big = encoded(9, frame::kMaxBody);
  std::vector<Bytes> pieces;
  for (std::size_t off = 0; off < big.size(); off += 5000) {
    pieces.emplace_back(big.begin() + static_cast<std::ptrdiff_t>(off),
                        big.begin() + static_cast<std::ptrdiff_t>(std::min(big.size(), off + 5000)));
  }
  auto slow = reader_of(pieces);
  auto got = run(read_frame(slow.reader));
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().joined());
  EXPECT_EQ((*got)->body.size(), frame::kMaxBody);
}

// A large frame's body is read straight into the frame: what came with its
// head, then the rest; the bytes behind it stay for the next frame, and the
// connection gets the frame's bytes back only once it is whole.
TEST_F(StreamTest, LargeFrameBodyIsReadIntoTheFrame) {
  Bytes body(300'000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes large = *frame::encode(4, body);
  Bytes small = encoded(6, 20);
  Bytes stream = concat({large, small});
  // The head with a little of the body, then uneven reads, the last of which
  // straddles the two frames.
  std::vector<Bytes> reads;
  for (std::size_t off = 0, step = 1000; off < stream.size(); off += step, step = step * 5 % 70'001 + 1) {
    reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(off),
                       stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), off + step)));
  }
  auto r = reader_of(reads);
  auto first = run(read_frame(r.reader));
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().joined());
  EXPECT_EQ((*first)->type, 4u);
  EXPECT_EQ((*first)->body, body);
  EXPECT_EQ(r.source->released, large.size());
  EXPECT_LE(r.reader.buffer.capacity(), 4 * kReadPiece);
  auto second = run(read_frame(r.reader));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->body, Bytes(20, 0xab));
  EXPECT_EQ(r.source->released, stream.size());

  // Cut short inside the body: a failure, nothing handed out.
  auto cut = reader_of({Bytes(large.begin(), large.begin() + 100'000)});
  auto failed = run(read_frame(cut.reader));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().joined(), "proud skončil uprostřed rámce (100000 B navíc)");
}

// A peer that announces a large frame and sends little of it gets no more
// room made for the body than twice what it sent (or one read's worth):
// many streams doing so would otherwise pin the whole announced sizes.
TEST_F(StreamTest, ALargeFrameGrowsWithWhatArrives) {
  Bytes large = encoded(4, frame::kMaxBody);
  std::vector<Bytes> reads;
  for (std::size_t off = 0; off < large.size(); off += 3000) {
    reads.emplace_back(large.begin() + static_cast<std::ptrdiff_t>(off),
                       large.begin() + static_cast<std::ptrdiff_t>(std::min(large.size(), off + 3000)));
  }
  // Records a read whose room passes twice what had arrived (or 256 KiB).
  struct Measured final : Source {
    explicit Measured(std::vector<Bytes> r) : inner(std::move(r)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
      if (into.size() > std::max<std::size_t>(2 * received, 256 * 1024)) beyond = into.size();
      auto n = co_await inner.read_some(into);
      if (n) received += *n;
      co_return n;
    }
    ScriptedSource inner;
    std::size_t received = 0;
    std::size_t beyond = 0;
  };
  auto source = std::make_unique<Measured>(reads);
  auto* measured = source.get();
  FrameReader reader(std::move(source));
  auto got = run(read_frame(reader));
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().joined());
  EXPECT_EQ((*got)->body, Bytes(frame::kMaxBody, 0xab));
  EXPECT_EQ(measured->beyond, 0u) << "after " << measured->received << " B";

}

TEST_F(StreamTest, StreamEndingInsideAFrameOrAnnouncingTooMuchFails) {
  Bytes frame = encoded(5, 10);
  auto cut = reader_of({Bytes(frame.begin(), frame.begin() + 3)});
  auto got = run(read_frame(cut.reader));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().joined(), "proud skončil uprostřed rámce (3 B navíc)");

  // 2 MiB announced: refused once the length varint is there, before more is read.
  Bytes huge;
  ASSERT_TRUE(frame::write_varint(2 << 20, huge).has_value());
  auto too_big = reader_of({huge, Bytes(100, 0)});
  auto refused = run(read_frame(too_big.reader));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().joined(), "rámec hlásí tělo 2097152 B, mez je 1048576 B");
  EXPECT_EQ(too_big.source->calls, 1);
}

TEST_F(StreamTest, ReadFailuresCarryTheirContext) {
  auto r = reader_of({{0x01}}, Error("the peer reset the stream (code 4)"));
  ASSERT_TRUE(run(read_kind(r.reader)).has_value());
  auto got = run(read_frame(r.reader));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().joined(), "čtení proudu: the peer reset the stream (code 4)");
}

TEST_F(StreamTest, RawReadingHandsOutTheBufferFirst) {
  Bytes handshake = encoded(1, 4);
  auto r = reader_of({concat({handshake, to_bytes("GET /")}), to_bytes(" HTTP/1.1")});
  ASSERT_TRUE(run(read_frame(r.reader))->has_value());
  auto first = run(read_raw(r.reader));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(vemor::to_string(**first), "GET /");
  auto second = run(read_raw(r.reader));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(vemor::to_string(**second), " HTTP/1.1");
  auto end = run(read_raw(r.reader));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(StreamTest, PacedFramesLeaveInPiecesUnpacedInOneWrite) {
  auto sink = std::make_unique<RecordingSink>();
  auto* record = sink.get();
  PacedSend send(std::move(sink));
  Bytes big = encoded(3, frame::kMaxBody);
  ASSERT_TRUE(run(write_frame(send, big)).has_value());
  ASSERT_EQ(record->writes.size(), 1u);
  EXPECT_EQ(record->writes[0], big);

  // The pacer's clock stands still, so that how long a piece waits depends
  // on the pacer alone and not on how fast this machine books them.
  const auto created = pacer::Clock::now();
  auto still = [created] { return created; };
  auto twenty_ms = [] { return std::chrono::nanoseconds(20ms); };
  record->writes.clear();
  send.pacer = pacer::Pacer::create(twenty_ms, created, still);
  Bytes ten_thousand(10'000);
  for (std::size_t i = 0; i < ten_thousand.size(); ++i) ten_thousand[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(run(write_frame(send, ten_thousand)).has_value());
  ASSERT_EQ(record->writes.size(), 3u);
  EXPECT_EQ(record->writes[0].size(), 4096u);
  EXPECT_EQ(record->writes[1].size(), 4096u);
  EXPECT_EQ(record->writes[2].size(), 1808u);
  EXPECT_EQ(concat({record->writes[0], record->writes[1], record->writes[2]}), ten_thousand);

  // Pieces the pacer lets go at once leave in one write: an idle pacer's
  // burst allowance (32 pieces at its first rate) goes together, and the
  // pieces after it as their slots come.
  record->writes.clear();
  send.pacer = pacer::Pacer::create(twenty_ms, created - 1s, still);
  Bytes forty(40 * pacer::kPieceSize);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(run(write_frame(send, forty)).has_value());
  ASSERT_EQ(record->writes.size(), 1u + 8u);
  EXPECT_EQ(record->writes[0].size(), 32 * pacer::kPieceSize);
  Bytes joined;
  for (std::size_t i = 0; i < record->writes.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(record->writes[i].size(), pacer::kPieceSize);
    }
    joined.insert(joined.end(), record->writes[i].begin(), record->writes[i].end());
  }
  EXPECT_EQ(joined, forty);
}

TEST_F(StreamTest, WriteAndFinishFailuresHaveTheirTexts) {
  auto sink = std::make_unique<RecordingSink>();
  auto* record = sink.get();
  PacedSend send(std::move(sink));
  record->refuse = true;
  auto written = run(write_frame(send, encoded(1, 1)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().joined(), "zápis rámce: the peer stopped the stream");

  ASSERT_TRUE(run(finish(send)).has_value());
  auto again = run(finish(send));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().joined(), "uzavření proudu");
}

}  // namespace
}  // namespace vemor::stream
