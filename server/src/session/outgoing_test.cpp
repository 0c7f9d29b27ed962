#include "server/src/session/outgoing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/src/messages/control.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"

namespace vemor::session {
namespace {

struct Drained {
  std::vector<Bytes> frames;
};

asio::awaitable<Drained> drain(OutgoingReceiver rx, std::size_t at_most) {
  Drained out;
  while (out.frames.size() < at_most) {
    auto frame = co_await rx.recv();
    if (!frame) break;
    out.frames.push_back(std::move(*frame));
  }
  co_return out;
}

Bytes pong() { return messages::encode_control(messages::ControlMessage(messages::Pong{})); }

TEST(Outgoing, FramesComeOutInOrderUntilTheLastSenderGoes) {
  rt::Runtime rt(2);
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Conversation, [] {}, 1 << 20);
  EXPECT_EQ(tx.try_send(Bytes{1}), rt::TrySend::sent);
  tx.pong();
  EXPECT_EQ(tx.try_send(Bytes{2}), rt::TrySend::sent);
  auto copy = tx;
  EXPECT_EQ(copy.id(), tx.id());
  tx = OutgoingSender();
  copy = OutgoingSender();
  auto got = rt.block_on(drain(std::move(rx), 10));
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0], Bytes{1});
  EXPECT_EQ(got.frames[1], pong());
  EXPECT_EQ(got.frames[2], Bytes{2});
}

// A peer that does not read: past the bound the queue closes, the overflow
// action runs once, and nothing more is kept.
TEST(Outgoing, PassingTheBoundClosesTheQueueOnce) {
  rt::Runtime rt(2);
  std::atomic<int> overflows{0};
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [&] { ++overflows; }, 10'000);
  int sent = 0;
  while (tx.try_send(Bytes(1000, 7)) == rt::TrySend::sent) ++sent;
  EXPECT_GE(sent, 8);
  EXPECT_LE(sent, 10);
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(Bytes{1}), rt::TrySend::closed);
  tx.pong();
  EXPECT_EQ(overflows.load(), 1);
  // What was waiting is dropped: the writer sees the end at once.
  auto got = rt.block_on(drain(std::move(rx), 100));
  EXPECT_TRUE(got.frames.empty());
  EXPECT_NE(OutgoingSender().id(), tx.id());
}

// Pings from a peer that reads slowly: one Pong waits, the others are owed
// and go one by one; a peer that never reads meets the bound all the same.
TEST(Outgoing, PongsWaitOneAtATimeAndCountAgainstTheBound) {
  rt::Runtime rt(2);
  std::atomic<int> overflows{0};
  {
    auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [&] { ++overflows; }, 10'000);
    for (int i = 0; i < 100; ++i) tx.pong();
    EXPECT_EQ(tx.queued_weight(), 100 * (pong().size() + 64));
    ASSERT_EQ(tx.try_send(Bytes{9}), rt::TrySend::sent);
    auto got = rt.block_on(drain(std::move(rx), 101));
    ASSERT_EQ(got.frames.size(), 101u);
    int pongs = 0;
    for (const auto& f : got.frames) pongs += f == pong();
    EXPECT_EQ(pongs, 100);
  }
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [&] { ++overflows; }, 10'000);
  int answered = 0;
  for (; !tx.is_closed() && answered < 100'000; ++answered) tx.pong();
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_GT(answered, 100);
  EXPECT_LT(answered, 200);
}

// A writer takes what waits in one piece: whole frames, Pongs owed among them.
TEST(Outgoing, BatchesHoldWholeFramesUpToTheRoom) {
  rt::Runtime rt(2);
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [] {}, 1 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.try_send(Bytes(100, static_cast<std::uint8_t>(i))), rt::TrySend::sent);
  for (int i = 0; i < 50; ++i) tx.pong();
  ASSERT_EQ(tx.try_send(Bytes(1000, 7)), rt::TrySend::sent);
  auto first = rt.block_on(rx.recv_batch(350)).value();
  ASSERT_EQ(first.size(), 400u);  // whole frames: the fourth went past the room
  EXPECT_EQ(first[399], 3);
  auto rest = rt.block_on(rx.recv_batch(1 << 20)).value();
  EXPECT_EQ(rest.size(), 600u + 50 * pong().size() + 1000u);
  EXPECT_EQ(tx.queued_weight(), 0u);
}

// A frame queued for many streams (a live event) is one copy for all of
// them, yet each queue counts it against its bound and hands its writer the
// frame whole, alone or in a batch with others.
TEST(Outgoing, ASharedFrameCountsInEveryQueueAndComesOutWhole) {
  rt::Runtime rt(2);
  std::atomic<int> overflows{0};
  auto shared = std::make_shared<const Bytes>(Bytes(1000, 5));
  auto [first, first_rx] = make_outgoing("ab", stream::StreamKind::Conversation, [&] { ++overflows; }, 10'000);
  auto [second, second_rx] = make_outgoing("cd", stream::StreamKind::Conversation, [&] { ++overflows; }, 10'000);
  ASSERT_EQ(first.try_send(shared), rt::TrySend::sent);
  ASSERT_EQ(first.try_send(Bytes{1}), rt::TrySend::sent);
  ASSERT_EQ(second.try_send(shared), rt::TrySend::sent);
  EXPECT_EQ(second.queued_weight(), 1000u + 64);
  EXPECT_EQ(shared.use_count(), 3);
  EXPECT_EQ(rt.block_on(first_rx.recv_batch(1 << 20)).value(), [] {
    Bytes both(1000, 5);
    both.push_back(1);
    return both;
  }());
  EXPECT_EQ(rt.block_on(second_rx.recv()).value(), *shared);
  EXPECT_EQ(shared.use_count(), 1);
  int sent = 0;
  while (second.try_send(shared) == rt::TrySend::sent) ++sent;
  EXPECT_GE(sent, 8);
  EXPECT_LE(sent, 10);
  EXPECT_EQ(overflows.load(), 1);
}

asio::awaitable<bool> room_below(OutgoingSender tx, std::size_t below) {
  bool room = co_await tx.wait_room(below);
  co_return room;
}

// A producer holding back (a command's output) goes on once the writer has
// taken enough, and is let go with `false` when the writer is gone.
TEST(Outgoing, AProducerWaitingForRoomIsWokenByTheWriter) {
  rt::Runtime rt(2);
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [] {}, 1 << 20);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(Bytes(1000, 1)), rt::TrySend::sent);
  EXPECT_TRUE(rt.block_on(room_below(tx, tx.queued_weight())));

  // Room for one frame's weight: there once three of the four are taken.
  auto waiting = rt::spawn(rt.executor(), room_below(tx, 1100), "waiting for room");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.block_on(rx.recv()).has_value());
  auto woken = rt.block_on(rt::timeout(std::chrono::seconds(60), waiting.join()));
  ASSERT_TRUE(woken && *woken);
  EXPECT_TRUE(**woken);

  // Room for nothing, and then the writer goes: the wait ends unfulfilled.
  auto abandoned = rt::spawn(rt.executor(), room_below(tx, 0), "waiting for room");
  rx = OutgoingReceiver();
  auto ended = rt.block_on(rt::timeout(std::chrono::seconds(60), abandoned.join()));
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(**ended);
  EXPECT_FALSE(rt.block_on(room_below(tx, 1 << 20)));
}

}  // namespace
}  // namespace vemor::session
