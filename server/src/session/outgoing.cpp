#include "server/src/session/outgoing.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "kernel/src/messages/control.h"
#include "platform/rt/watch.h"
#include "platform/log.h"
#include "server/src/session/room.h"
#include "server/src/session/shared.h"

namespace vemor::session {

namespace {

// What a queued frame costs beyond its bytes (its buffer and place in the
// queue), so that a flood of tiny frames meets the bound as well.
constexpr std::size_t kFrameOverhead = 64;
// Bytes a writer gathers from its queue for one write.
constexpr std::size_t kWriteBatch = 64 * 1024;

const Bytes& pong_frame() {
  static const Bytes frame = messages::encode_control(messages::ControlMessage(messages::Pong{}));
  return frame;
}

// An owed Pong weighs what a queued one would: the peer has that much to read.
std::size_t pong_weight() { return pong_frame().size() + kFrameOverhead; }

std::atomic<std::uint64_t> next_queue_id{1};

}  // namespace

namespace detail {

struct OutgoingShared {
  std::uint64_t id = 0;
  std::string fingerprint;
  stream::StreamKind kind = stream::StreamKind::Control;
  std::size_t limit = kOutgoingLimit;
  std::function<void()> overflow;

  // Taken for every send, with the queue's own lock inside it.
  std::mutex mu;
  std::uint64_t pongs = 0;   // Pongs owed
  bool pong_marked = false;  // a mark for them is in the queue
  bool overflowed = false;

  // Producers waiting for room follow what the writer takes; it tells them
  // only while one waits. Closed with the queue.
  rt::Watch<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> takes{0};
  std::atomic<int> room_waiters{0};

  void took() {
    if (room_waiters.load() > 0) taken.send(takes.fetch_add(1) + 1);
  }
};

RoomCloser& RoomCloser::operator=(RoomCloser&& other) noexcept {
  if (this != &other) {
    if (shared) shared->taken.close();
    shared = std::move(other.shared);
  }
  return *this;
}

RoomCloser::~RoomCloser() {
  if (shared) shared->taken.close();
}

std::size_t weight(const OutgoingItem& item) {
  if (item.pong) return 0;
  return (item.shared ? item.shared->size() : item.frame.size()) + kFrameOverhead;
}

// The item's frame, moved out or copied from the one shared.
Bytes take_frame(OutgoingItem& item) { return item.shared ? Bytes(*item.shared) : std::move(item.frame); }

}  // namespace detail

namespace {

void overflowed(detail::OutgoingShared& shared) {
  logger().warn("session: the device {} does not read its {} stream: more than {} B wait for it, {}",
                short_fingerprint(shared.fingerprint), stream::to_string(shared.kind), shared.limit,
                shared.kind == stream::StreamKind::Control ? "closing the connection" : "resetting the stream");
  if (shared.overflow) shared.overflow();
}

}  // namespace

rt::TrySend OutgoingSender::try_send(Bytes frame) const {
  detail::OutgoingItem item{std::move(frame), nullptr, false};
  return send_below(item, std::numeric_limits<std::size_t>::max());
}

rt::TrySend OutgoingSender::try_send(std::shared_ptr<const Bytes> frame) const {
  detail::OutgoingItem item{Bytes(), std::move(frame), false};
  return send_below(item, std::numeric_limits<std::size_t>::max());
}

rt::TrySend OutgoingSender::send_below(detail::OutgoingItem& item, std::size_t below) const {
  if (!queue_) return rt::TrySend::closed;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->overflowed) return rt::TrySend::closed;
    auto waiting = queue_.queued_weight() + shared_->pongs * pong_weight();
    auto with = waiting + detail::weight(item);
    if (waiting > 0 && with > below) return rt::TrySend::full;
    if (with <= shared_->limit) {
      return queue_.try_send(std::move(item)) == rt::TrySend::sent ? rt::TrySend::sent : rt::TrySend::closed;
    }
    shared_->overflowed = true;
  }
  queue_.close();
  shared_->taken.close();
  overflowed(*shared_);
  return rt::TrySend::closed;
}

void OutgoingSender::pong() const {
  if (!queue_) return;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->overflowed) return;
    if (queue_.queued_weight() + (shared_->pongs + 1) * pong_weight() <= shared_->limit) {
      ++shared_->pongs;
      if (!std::exchange(shared_->pong_marked, true)) {
        (void)queue_.try_send(detail::OutgoingItem{Bytes(), nullptr, true});
      }
      return;
    }
    shared_->overflowed = true;
  }
  queue_.close();
  shared_->taken.close();
  overflowed(*shared_);
}

bool OutgoingSender::is_closed() const { return !queue_ || queue_.is_closed(); }

std::size_t OutgoingSender::queued_weight() const {
  if (!queue_) return 0;
  std::lock_guard lock(shared_->mu);
  return queue_.queued_weight() + shared_->pongs * pong_weight();
}

asio::awaitable<bool> OutgoingSender::wait_room(std::size_t below) const {
  if (!queue_) co_return false;
  auto shared = shared_;
  auto news = shared->taken.subscribe();
  // Counted before the first look: a take after it is told.
  shared->room_waiters.fetch_add(1);
  bool room = false;
  while (true) {
    // Weight first, then the close: a receiver going away drops what was
    // queued, and a weight of 0 read after that is no room.
    if (queued_weight() <= below) {
      room = !is_closed();
      break;
    }
    if (is_closed()) break;
    bool changed = co_await news.changed();
    if (!changed) break;
  }
  shared->room_waiters.fetch_sub(1);
  co_return room;
}

asio::awaitable<bool> OutgoingSender::send_within(Bytes frame, std::size_t below) const {
  detail::OutgoingItem item{std::move(frame), nullptr, false};
  auto weight = detail::weight(item);
  while (true) {
    auto sent = send_below(item, below);
    if (sent != rt::TrySend::full) co_return sent == rt::TrySend::sent;
    // Room for this frame, or an empty queue for one larger than `below`.
    bool room = co_await wait_room(weight < below ? below - weight : 0);
    if (!room) co_return false;
  }
}

std::uint64_t OutgoingSender::id() const { return shared_ ? shared_->id : 0; }

// Takes what waits without waiting, up to `room` bytes (at least one frame
// when `room` is 0): owed Pongs first, then queued frames. False once the
// queue has overflowed.
bool OutgoingReceiver::take_ready(Bytes& out, std::size_t room) {
  std::unique_lock lock(shared_->mu);
  while (true) {
    if (shared_->overflowed) return false;
    if (!out.empty() && (room == 0 || out.size() >= room)) return true;
    if (shared_->pongs > 0 && !shared_->pong_marked) {
      const auto& pong = pong_frame();
      std::uint64_t fit = room == 0 ? 1 : (room > out.size() ? (room - out.size()) / pong.size() : 0);
      std::uint64_t n = std::min(shared_->pongs, std::max<std::uint64_t>(fit, out.empty() ? 1 : 0));
      if (n == 0) return true;
      shared_->pongs -= n;
      for (std::uint64_t i = 0; i < n; ++i) out.insert(out.end(), pong.begin(), pong.end());
      continue;
    }
    lock.unlock();
    auto item = queue_.try_recv();
    lock.lock();
    if (!item) return true;
    if (item->pong) {
      shared_->pong_marked = false;
      continue;
    }
    if (out.empty()) {
      out = detail::take_frame(*item);
    } else {
      const Bytes& frame = item->shared ? *item->shared : item->frame;
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
}

asio::awaitable<std::optional<Bytes>> OutgoingReceiver::recv_batch(std::size_t room) {
  Bytes out;
  while (true) {
    if (!take_ready(out, room)) co_return std::nullopt;
    if (!out.empty()) {
      shared_->took();
      co_return out;
    }
    auto item = co_await queue_.recv();
    if (!item) co_return std::nullopt;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->overflowed) co_return std::nullopt;
      if (item->pong) {
        shared_->pong_marked = false;
        continue;
      }
    }
    out = detail::take_frame(*item);
  }
}

asio::awaitable<std::optional<Bytes>> OutgoingReceiver::recv() { return recv_batch(0); }

void OutgoingReceiver::close() {
  queue_.close();
  if (shared_) shared_->taken.close();
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                          std::function<void()> overflow, std::size_t limit) {
  auto shared = std::make_shared<detail::OutgoingShared>();
  shared->id = next_queue_id.fetch_add(1);
  shared->fingerprint = std::move(fingerprint);
  shared->kind = kind;
  shared->limit = limit;
  shared->overflow = std::move(overflow);
  auto [tx, rx] = rt::Queue<detail::OutgoingItem>::unbounded(detail::weight);
  OutgoingSender sender;
  sender.queue_ = std::move(tx);
  sender.shared_ = shared;
  OutgoingReceiver receiver;
  receiver.closer_ = detail::RoomCloser(shared);
  receiver.queue_ = std::move(rx);
  receiver.shared_ = std::move(shared);
  return {std::move(sender), std::move(receiver)};
}

std::pair<OutgoingSender, OutgoingReceiver> make_stream_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                                 const stream::PacedSend& send, std::size_t limit) {
  auto reset = send.sink->resetter();
  return make_outgoing(std::move(fingerprint), kind, [reset] { reset(kNotReadCode); }, limit);
}

std::pair<OutgoingSender, OutgoingReceiver> make_control_outgoing(std::string fingerprint,
                                                                  quic::Connection connection) {
  return make_outgoing(std::move(fingerprint), stream::StreamKind::Control,
                       [connection] { connection.close(kNotReadCode, "the Control stream is not read"); });
}

asio::awaitable<void> writer_task(stream::PacedSend send, OutgoingReceiver queue) {
  // What waits goes out in one write: many small frames (Pongs owed, a
  // burst of events) cost one hop to the connection, not one each.
  while (auto frames = co_await queue.recv_batch(kWriteBatch)) {
    auto written = co_await stream::write_frame(send, *frames);
    if (!written) break;
  }
  (void)co_await stream::finish(send);
  queue.close();
}

}  // namespace vemor::session
