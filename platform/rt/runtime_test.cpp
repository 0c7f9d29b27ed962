#include "platform/rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/steady_timer.hpp>

#include "platform/rt/time.h"

namespace vemor::rt {
namespace {

using namespace std::chrono_literals;

// Stands for a terminal: its end (when the task that owns it is dropped)
// tells the thread to finish.
struct Owner {
  std::shared_ptr<std::atomic<bool>> ended;
  ~Owner() { ended->store(true); }
};

asio::awaitable<void> own_until_dropped(Owner) { co_await sleep(std::chrono::hours(1)); }

// A thread that holds a timer of the runtime and lets go of it only once the
// runtime's end has dropped the task that owns its work, and then slowly:
// the runtime's end waits for it, so the timer goes while its service is
// still there (else ASan sees the service used after it was freed).
TEST(ThreadHold, TheRuntimesEndWaitsForAThreadThatHoldsItsObjects) {
  auto runtime = std::make_unique<Runtime>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(runtime->executor());
  timer->expires_after(1h);
  asio::co_spawn(runtime->executor(), own_until_dropped(Owner{ended}), asio::detached);
  std::atomic<bool> let_go{false};
  std::thread holder([timer = std::move(timer), hold = ThreadHold(runtime->executor()), ended, &let_go]() mutable {
    while (!ended->load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    timer.reset();
    let_go.store(true);
    hold.release();
  });
  runtime->shutdown();
  EXPECT_TRUE(let_go.load());
  runtime.reset();
  holder.join();
}

}  // namespace
}  // namespace vemor::rt
