#include "server/src/documents/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "tests/support/process.h"

namespace vemor::documents {
namespace {

using namespace std::chrono_literals;
using namespace messages;

// What the test sees of the stream, also once the Server has let it go.
struct Seen {
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};  // this side has closed the connection
};

// Hands out one prepared frame per read, then the end.
class FramesSource final : public stream::Source {
 public:
  FramesSource(std::vector<Bytes> frames, std::shared_ptr<Seen> seen)
      : frames_(frames.begin(), frames.end()), seen_(std::move(seen)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    ++seen_->reads;
    if (frames_.empty()) co_return std::size_t{0};
    Bytes& next = frames_.front();
    std::size_t n = std::min(next.size(), into.size());
    std::copy_n(next.begin(), n, into.begin());
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) frames_.pop_front();
    co_return n;
  }
  bool closed_here() const override { return seen_->closed.load(); }

 private:
  std::deque<Bytes> frames_;
  std::shared_ptr<Seen> seen_;
};

class NullSink final : public stream::Sink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
  void set_priority(int) override {}
};

// Keeps every thread of the blocking pool busy until opened, so that work
// sent there waits. The jobs share the gate's state: they may still be
// waking when the gate is gone.
class PoolGate {
 public:
  explicit PoolGate(asio::io_context& context) {
    // More jobs than the pool has threads (one per processor, at least four).
    for (unsigned i = 0; i < 2 * std::max(4u, std::thread::hardware_concurrency()); ++i) {
      rt::post_blocking(context, [state = state_] {
        std::unique_lock lock(state->mu);
        state->changed.wait(lock, [&] { return state->open; });
      });
    }
  }
  ~PoolGate() {
    {
      std::lock_guard lock(state_->mu);
      state_->open = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A revoked phone's requests are not carried out, however they were queued:
// a request read while a piece of a write was being stored, the connection
// closed by this side before the store ended, is dropped with the rest.
TEST(DocumentsStream, ARequestReadDuringAStoreIsDroppedOnceThisSideClosedTheConnection) {
  testing::TempDir dir;
  auto project = dir / "project";
  ASSERT_TRUE(fs::create_dir_all(project, 0700));
  ASSERT_TRUE(fs::write_file(project / "keep.md", "mine"));
  auto handle = start_mirror(mirror::MirrorSettings::with_defaults(project));
  ASSERT_TRUE(handle) << handle.error().joined();
  rt::Runtime runtime;
  auto hash_of = [](MirrorHandle h) -> asio::awaitable<Hash> {
    auto mirror = co_await h.mirror->read();
    co_return mirror->node("keep.md").value_or(Hash{});
  };
  Hash keep = runtime.block_on(hash_of(*handle));
  ASSERT_FALSE(mirror::is_zero(keep));

  auto seen = std::make_shared<Seen>();
  std::vector<Bytes> frames = {encode_documents(DocWrite{"new.md", {}, 2}),
                               encode_documents(DocWriteChunk{Bytes{'h', 'i'}, false}),
                               encode_documents(DocDelete{"keep.md", keep})};
  stream::FrameReader reader(std::make_unique<FramesSource>(frames, seen));
  stream::PacedSend send(std::make_unique<NullSink>());
  std::future<Result<void>> served;
  {
    PoolGate gate(runtime.context());
    served = asio::co_spawn(runtime.context(), serve_documents_stream(std::move(send), std::move(reader), *handle),
                            asio::use_future);
    // The piece waits for the pool; what follows it on the stream may be read meanwhile.
    // Read before the close, or the frame reader alone would drop it.
    EXPECT_TRUE(eventually([&] { return seen->reads.load() >= 3; })) << "the delete was not read during the store";
    seen->closed = true;  // the phone is revoked
  }
  ASSERT_EQ(served.wait_for(120s), std::future_status::ready);
  auto end = served.get();
  EXPECT_TRUE(fs::exists(project / "keep.md")) << "the revoked phone's delete was carried out";
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().chain().back(), stream::kClosedHere);
  runtime.shutdown();
}

}  // namespace
}  // namespace vemor::documents
