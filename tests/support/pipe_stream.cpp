#include "tests/support/pipe_stream.h"

#include <atomic>

#include "platform/rt/time.h"

namespace vemor::testing {

namespace {

class QueueSource final : public stream::Source {
 public:
  explicit QueueSource(rt::Queue<Bytes>::Receiver queue) : queue_(std::move(queue)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (pending_.empty()) {
      auto next = co_await queue_.recv();
      if (!next) co_return std::size_t{0};
      pending_ = std::move(*next);
    }
    std::size_t n = std::min(pending_.size(), into.size());
    std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  rt::Queue<Bytes>::Receiver queue_;
  Bytes pending_;
};

class QueueSink final : public stream::Sink {
 public:
  QueueSink(rt::Queue<Bytes>::Sender queue, std::shared_ptr<std::atomic<bool>> finished)
      : queue_(std::move(queue)), finished_(std::move(finished)) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    if (queue_.try_send(Bytes(data.begin(), data.end())) != rt::TrySend::sent) co_return fail("the reader is gone");
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> finish() override {
    finished_->store(true);
    queue_.close();
    co_return Result<void>();
  }
  void set_priority(int) override {}

 private:
  rt::Queue<Bytes>::Sender queue_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace

struct PipeStream::Shared {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

PipeStream::PipeStream() : shared_(std::make_shared<Shared>()), from_handler_(std::unique_ptr<stream::Source>()) {
  auto [in_tx, in_rx] = rt::Queue<Bytes>::unbounded();
  auto [out_tx, out_rx] = rt::Queue<Bytes>::unbounded();
  to_handler_ = std::move(in_tx);
  source_ = std::make_unique<QueueSource>(std::move(in_rx));
  sink_ = std::make_unique<QueueSink>(std::move(out_tx), shared_->finished);
  from_handler_ = stream::FrameReader(std::make_unique<QueueSource>(std::move(out_rx)));
}

stream::FrameReader PipeStream::take_reader() { return stream::FrameReader(std::move(source_)); }
stream::PacedSend PipeStream::take_send() { return stream::PacedSend(std::move(sink_)); }

void PipeStream::send(std::uint64_t type, ByteView body) { send_frame(frame::encode(type, body).value()); }
void PipeStream::send_frame(Bytes frame) { (void)to_handler_.try_send(std::move(frame)); }
void PipeStream::finish() { to_handler_.close(); }
bool PipeStream::finished() const { return shared_->finished->load(); }

std::optional<frame::Frame> PipeStream::recv(rt::Runtime& rt, std::chrono::milliseconds limit) {
  auto read = rt.block_on(rt::timeout(limit, stream::read_frame(from_handler_)));
  if (!read || !*read || !**read) return std::nullopt;
  return std::move(**read);
}

}  // namespace vemor::testing
