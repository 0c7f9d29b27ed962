#include "server/src/terminal/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <asio/steady_timer.hpp>

#include "platform/rt/runtime.h"
#include "server/src/session/outgoing.h"

namespace vemor::terminal {
namespace {

using namespace std::chrono_literals;

// Stands for the connection behind a Control stream's queue: it owns a timer
// of the runtime and lets go of it slowly, as a connection's end takes a
// moment. Let go after the runtime's services went, the timer reaches into a
// freed service (ASan).
struct SlowToEnd {
  std::shared_ptr<asio::steady_timer> timer;
  std::promise<void> gone;
  ~SlowToEnd() {
    std::this_thread::sleep_for(500ms);
    timer.reset();
    gone.set_value();
  }
};

// The reader of a closed terminal lets go of the queue, and with it the
// connection, before the runtime's end stops waiting for it: the runtime
// waits until the reader's last object is gone, whatever order the thread's
// arguments go in.
TEST(Terminal, TheRuntimesEndWaitsUntilAReaderHasLetGoOfItsQueue) {
  auto runtime = std::make_unique<rt::Runtime>(2);
  std::unique_ptr<Terminal> terminal;
  std::future<void> gone;
  {
    auto ends = std::make_shared<SlowToEnd>();
    ends->timer = std::make_shared<asio::steady_timer>(runtime->executor());
    gone = ends->gone.get_future();
    // The reader keeps the only sender; the receiver goes at once, so
    // nothing but the reader holds the queue's shared state.
    auto [sender, receiver] = session::make_outgoing("fp", stream::StreamKind::Control, [ends] {});
    ends.reset();
    auto opened = Terminal::open(runtime->executor(), 1, std::filesystem::temp_directory_path(), std::move(sender),
                                 80, 24);
    ASSERT_TRUE(opened) << opened.error().joined();
    terminal = std::move(*opened);
  }
  // The shell is killed; the reader sends its exit into the closed queue and ends.
  terminal.reset();
  runtime.reset();
  EXPECT_EQ(gone.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace vemor::terminal
