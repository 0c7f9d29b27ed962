#include "server/src/session/room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <asio/this_coro.hpp>

#include "kernel/src/frame.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/session/server_state.h"

namespace vemor::session {
namespace {

asio::awaitable<void> read_slowly(std::shared_ptr<OutgoingReceiver> rx, std::chrono::milliseconds pause,
                                  std::size_t reads) {
  for (std::size_t i = 0; i < reads; ++i) {
    co_await rt::sleep(pause);
    auto frame = co_await rx->recv();
    if (!frame) break;
  }
}

// Waits for room while a reader takes one frame every `pause`, `reads` times.
asio::awaitable<Room> wait_while_reading(OutgoingSender tx, OutgoingReceiver rx, std::size_t below,
                                         std::chrono::milliseconds patience, std::chrono::milliseconds pause,
                                         std::size_t reads) {
  auto executor = co_await asio::this_coro::executor;
  // The receiver stays open until the wait ends: a reader that has stopped
  // reading has not closed its stream.
  auto receiver = std::make_shared<OutgoingReceiver>(std::move(rx));
  rt::spawn(executor, read_slowly(receiver, pause, reads), "test reader");
  auto room = co_await wait_for_room(std::move(tx), below, patience);
  co_return room;
}

constexpr std::size_t kWeight = 1000 + 64;  // a frame of 1000 B in the queue

void fill(const OutgoingSender& tx) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.try_send(Bytes(1000, 7)), rt::TrySend::sent);
}

// A producer waits while the Client reads, however slowly; one that reads
// nothing for the patience is reported, and a closed queue ends the wait.
TEST(Room, WaitsWhileTheClientReadsAndGivesUpWhenItStops) {
  rt::Runtime rt(2);
  {
    // Each read comes after a pause, seven of them in all: more time than
    // the patience would allow without progress, well within it with.
    auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Conversation, [] {}, 1 << 20);
    fill(tx);
    auto room = rt.block_on(wait_while_reading(tx, std::move(rx), 3 * kWeight, std::chrono::milliseconds(5000),
                                               std::chrono::milliseconds(50), 7));
    EXPECT_EQ(room, Room::ready);
    EXPECT_LE(tx.queued_weight(), 3 * kWeight);
  }
  {
    // Two frames read, then nothing.
    auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Conversation, [] {}, 1 << 20);
    fill(tx);
    auto room = rt.block_on(wait_while_reading(tx, std::move(rx), kWeight, std::chrono::milliseconds(200),
                                               std::chrono::milliseconds(1), 2));
    EXPECT_EQ(room, Room::stalled);
  }
  {
    auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Conversation, [] {}, 1 << 20);
    fill(tx);
    rx.close();
    EXPECT_EQ(rt.block_on(wait_for_room(tx, 0, std::chrono::milliseconds(60'000))), Room::closed);
    auto [empty, empty_rx] = make_outgoing("ab", stream::StreamKind::Conversation, [] {}, 1 << 20);
    EXPECT_EQ(rt.block_on(wait_for_room(empty, 0, std::chrono::milliseconds(0))), Room::ready);
  }
}

// No frame over the Client's body limit is queued; the queue goes on.
TEST(Room, AFrameOverTheClientsLimitIsNotQueued) {
  rt::Runtime rt(2);
  std::atomic<int> overflows{0};
  auto [tx, rx] = make_outgoing("ab", stream::StreamKind::Control, [&] { ++overflows; }, 8 << 20);
  queue_frame(tx, frame::encode(6, Bytes(frame::kMaxBody + 1, 0)).value());
  queue_frame(tx, Bytes{});
  auto largest = frame::encode(6, Bytes(frame::kMaxBody, 0)).value();
  queue_frame(tx, largest);
  EXPECT_EQ(overflows.load(), 0);
  EXPECT_FALSE(tx.is_closed());
  tx = OutgoingSender();
  auto frame = rt.block_on(rx.recv());
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, largest);
  EXPECT_FALSE(rt.block_on(rx.recv()));
}

}  // namespace
}  // namespace vemor::session
