#include "server/src/session/outgoing.h"

#include <atomic>
#include <mutex>

#include "kernel/src/messages/control.h"
#include "platform/log.h"
#include "server/src/session/shared.h"

namespace vemor::session {

namespace {

// What a queued frame costs beyond its bytes (its buffer and place in the
// queue), so that a flood of tiny frames meets the bound as well.
constexpr std::size_t kFrameOverhead = 64;
// Application error code of a stream reset, or a connection closed, because
// the peer does not read.
constexpr std::uint64_t kNotReadCode = 2;

const Bytes& pong_frame() {
  static const Bytes frame = messages::encode_control(messages::ControlMessage(messages::Pong{}));
  return frame;
}

std::atomic<std::uint64_t> next_queue_id{1};

}  // namespace

namespace detail {

struct OutgoingShared {
  std::uint64_t id = 0;
  std::string fingerprint;
  stream::StreamKind kind = stream::StreamKind::Control;
  std::size_t limit = kOutgoingLimit;
  std::function<void()> overflow;

  std::mutex mu;
  std::size_t charged = 0;   // bytes waiting, with the overhead of each frame
  std::uint64_t pongs = 0;   // Pongs owed
  bool pong_marked = false;  // a mark for them is in the queue
  bool overflowed = false;

  // Under the lock: takes `charge` bytes more, or notes the overflow (true).
  bool charge_or_overflow(std::size_t charge) {
    if (charged + charge <= limit) {
      charged += charge;
      return false;
    }
    overflowed = true;
    return true;
  }
};

}  // namespace detail

namespace {

void overflowed(detail::OutgoingShared& shared) {
  logger().warn("session: the device {} does not read its {} stream: more than {} B wait for it, {}",
                short_fingerprint(shared.fingerprint), stream::to_string(shared.kind), shared.limit,
                shared.kind == stream::StreamKind::Control ? "closing the connection" : "resetting the stream");
  if (shared.overflow) shared.overflow();
}

}  // namespace

bool OutgoingSender::send(Bytes frame) const {
  if (!queue_) return false;
  bool over;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->overflowed) return false;
    over = shared_->charge_or_overflow(frame.size() + kFrameOverhead);
  }
  if (over) {
    queue_.close();
    overflowed(*shared_);
    return false;
  }
  if (queue_.try_send(detail::OutgoingItem{std::move(frame), false}) == rt::TrySend::sent) return true;
  std::lock_guard lock(shared_->mu);
  shared_->charged -= std::min(shared_->charged, frame.size() + kFrameOverhead);
  return false;
}

bool OutgoingSender::pong() const {
  if (!queue_) return false;
  bool over, mark = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->overflowed) return false;
    over = shared_->charge_or_overflow(pong_frame().size());
    if (!over) {
      ++shared_->pongs;
      mark = !std::exchange(shared_->pong_marked, true);
    }
  }
  if (over) {
    queue_.close();
    overflowed(*shared_);
    return false;
  }
  if (mark) (void)queue_.try_send(detail::OutgoingItem{Bytes(), true});
  return !queue_.is_closed();
}

bool OutgoingSender::is_closed() const { return !queue_ || queue_.is_closed(); }

std::uint64_t OutgoingSender::id() const { return shared_ ? shared_->id : 0; }

asio::awaitable<std::optional<Bytes>> OutgoingReceiver::recv() {
  while (true) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->overflowed) co_return std::nullopt;
      // Owed Pongs with no mark queued go out now, one per call.
      if (shared_->pongs > 0 && !shared_->pong_marked) {
        --shared_->pongs;
        shared_->charged -= std::min(shared_->charged, pong_frame().size());
        co_return pong_frame();
      }
    }
    auto item = co_await queue_.recv();
    if (!item) co_return std::nullopt;
    std::lock_guard lock(shared_->mu);
    if (shared_->overflowed) co_return std::nullopt;
    if (item->pong) {
      shared_->pong_marked = false;
      continue;
    }
    shared_->charged -= std::min(shared_->charged, item->frame.size() + kFrameOverhead);
    co_return std::move(item->frame);
  }
}

void OutgoingReceiver::close() { queue_.close(); }

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                          std::function<void()> overflow, std::size_t limit) {
  auto shared = std::make_shared<detail::OutgoingShared>();
  shared->id = next_queue_id.fetch_add(1);
  shared->fingerprint = std::move(fingerprint);
  shared->kind = kind;
  shared->limit = limit;
  shared->overflow = std::move(overflow);
  auto [tx, rx] = rt::Queue<detail::OutgoingItem>::unbounded();
  OutgoingSender sender;
  sender.queue_ = std::move(tx);
  sender.shared_ = shared;
  OutgoingReceiver receiver;
  receiver.queue_ = std::move(rx);
  receiver.shared_ = std::move(shared);
  return {std::move(sender), std::move(receiver)};
}

std::pair<OutgoingSender, OutgoingReceiver> make_stream_outgoing(std::string fingerprint, stream::StreamKind kind,
                                                                 const stream::PacedSend& send) {
  auto reset = send.sink->resetter();
  return make_outgoing(std::move(fingerprint), kind, [reset] { reset(kNotReadCode); });
}

std::pair<OutgoingSender, OutgoingReceiver> make_control_outgoing(std::string fingerprint,
                                                                  quic::Connection connection) {
  return make_outgoing(std::move(fingerprint), stream::StreamKind::Control,
                       [connection] { connection.close(kNotReadCode, "the Control stream is not read"); });
}

asio::awaitable<void> writer_task(stream::PacedSend send, OutgoingReceiver queue) {
  while (auto frame = co_await queue.recv()) {
    auto written = co_await stream::write_frame(send, *frame);
    if (!written) break;
  }
  (void)co_await stream::finish(send);
  queue.close();
}

}  // namespace vemor::session
