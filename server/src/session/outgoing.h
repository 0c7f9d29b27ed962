// A stream's outgoing queue: encoded frames on their way to the stream's one
// writer task, put there by its handler and by whoever else sends to that
// stream (a device's live session, the broadcast forwarder).
//
// The queue is bounded in bytes. A peer that leaves its stream unread until
// more than the bound waits loses it: the queue closes, its overflow action
// runs (the stream is reset, or for a Control stream the connection closed)
// and a WARN names the device. So the Server's memory never follows what a
// peer sends and does not read. A Pong is not queued as a frame: at most one
// waits unsent, and the Pongs owed meanwhile are counted (against the bound)
// and sent one by one once it has gone.
//
//   auto [tx, rx] = make_stream_outgoing(fingerprint, stream::StreamKind::Conversation, send);
//   rt::spawn(executor, writer_task(std::move(send), std::move(rx)), "conversation writer");
//   tx.try_send(messages::encode_conversation(...));   // closed: the frame is dropped
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kernel/src/stream.h"
#include "platform/bytes.h"
#include "platform/quic/quic.h"
#include "platform/rt/queue.h"

namespace vemor::session {

// Bytes that may wait for one stream's peer to read them.
inline constexpr std::size_t kOutgoingLimit = 4 * 1024 * 1024;

namespace detail {
struct OutgoingItem {
  Bytes frame;
  // A frame queued for many streams at once, held once for all of them.
  std::shared_ptr<const Bytes> shared;
  bool pong = false;  // a mark that Pongs are owed (no frame)
};
struct OutgoingShared;
// Wakes the producers waiting for room when the receiving end goes.
struct RoomCloser {
  RoomCloser() = default;
  explicit RoomCloser(std::shared_ptr<OutgoingShared> shared) : shared(std::move(shared)) {}
  RoomCloser(RoomCloser&&) noexcept = default;
  RoomCloser& operator=(RoomCloser&& other) noexcept;
  ~RoomCloser();
  std::shared_ptr<OutgoingShared> shared;
};
}  // namespace detail

class OutgoingSender {
 public:
  OutgoingSender() = default;

  // Queues one encoded frame; never waits. `closed` when the queue is closed
  // (its writer has ended, or the peer left too much unread): the frame is
  // dropped. Never `full`: a producer that can wait holds back by itself
  // while queued_weight() is high (a terminal's output, say).
  rt::TrySend try_send(Bytes frame) const;
  // The same for a frame other streams queue too: it waits here as one
  // copy for all of them, and is copied only as the writer takes it.
  rt::TrySend try_send(std::shared_ptr<const Bytes> frame) const;
  // Answers a Ping.
  void pong() const;
  bool is_closed() const;
  // The bytes waiting (with a small overhead per frame), Pongs owed included.
  std::size_t queued_weight() const;
  // Waits until no more than `below` bytes wait (true) or the queue is
  // closed (false). Woken by the writer taking frames, not by a clock, so a
  // producer that holds back resumes as soon as there is room.
  asio::awaitable<bool> wait_room(std::size_t below) const;
  // Queues the frame once no more than `below` bytes wait with it (at once
  // when nothing waits): true, or false when the queue is closed. The look
  // and the send are one step, so however many producers hold back this
  // way at once, together they never leave more than `below` waiting.
  asio::awaitable<bool> send_within(Bytes frame, std::size_t below) const;
  // The same number for every sender of one queue, and for no other queue.
  std::uint64_t id() const;
  explicit operator bool() const { return static_cast<bool>(queue_); }

 private:
  friend std::pair<OutgoingSender, class OutgoingReceiver> make_outgoing(std::string, stream::StreamKind,
                                                                       std::function<void()>, std::size_t);
  // Queues the frame unless more than `below` bytes would then wait while
  // something waits already (`full`, the frame stays with the caller).
  rt::TrySend send_below(detail::OutgoingItem& item, std::size_t below) const;
  rt::Queue<detail::OutgoingItem>::Sender queue_;
  std::shared_ptr<detail::OutgoingShared> shared_;
};

class OutgoingReceiver {
 public:
  OutgoingReceiver() = default;
  // The next frame; nothing once the queue has ended (no sender left and
  // nothing queued, closed, or overflowed: then what is queued is dropped).
  asio::awaitable<std::optional<Bytes>> recv();
  // The next frame and, behind it, the frames already waiting, whole, until
  // they hold `room` bytes or more.
  asio::awaitable<std::optional<Bytes>> recv_batch(std::size_t room);
  // Every later send fails; what is queued is dropped.
  void close();

 private:
  friend std::pair<OutgoingSender, OutgoingReceiver> make_outgoing(std::string, stream::StreamKind,
                                                                   std::function<void()>, std::size_t);
  bool take_ready(Bytes& out, std::size_t room);
  // Declared first, so it goes last: the queue is closed by then.
  detail::RoomCloser closer_;
  rt::Queue<detail::OutgoingItem>::Receiver queue_;
  std::shared_ptr<detail::OutgoingShared> shared_;
};

// A queue for the stream of the device `fingerprint`; `overflow` runs once,
// when the bound is passed, after the WARN.
std::pair<OutgoingSender, OutgoingReceiver> make_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                          std::function<void()> overflow,
                                                          std::size_t limit = kOutgoingLimit);
// The queue of a stream whose overflow resets that stream.
std::pair<OutgoingSender, OutgoingReceiver> make_stream_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                                 const stream::PacedSend& send,
                                                                 std::size_t limit = kOutgoingLimit);
// The queue of a Control stream: its overflow closes the connection.
std::pair<OutgoingSender, OutgoingReceiver> make_control_outgoing(std::string fingerprint,
                                                                  quic::Connection connection);

// Writes the queued frames one by one until the queue ends or a write fails;
// then finishes the stream and closes the queue.
asio::awaitable<void> writer_task(stream::PacedSend send, OutgoingReceiver queue);

}  // namespace vemor::session
