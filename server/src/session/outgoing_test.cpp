#include "server/src/session/outgoing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/src/messages/control.h"
#include "platform/rt/runtime.h"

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
    EXPECT_EQ(tx.queued_weight(), 100 * pong().size());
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
  EXPECT_GT(answered, 1000);
  EXPECT_LT(answered, 10'000);
}

}  // namespace
}  // namespace vemor::session
