#include "server/src/schedules/ticker.h"

#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/task.h"
#include "server/src/schedules/store.h"
#include "tests/support/session_fixture.h"

namespace vemor::schedules {
namespace {

// The ticker writes schedules.json on the blocking pool, holding the
// schedules lock until the file is on disk: the runtime thread never waits
// for the flush, and no older list can be written over a newer one. With
// every thread of the pool held back, the ticker waits, the file unwritten.
TEST(ScheduleTicker, WritesTheListOnTheBlockingPool) {
  testing::SessionFixture state({});
  const auto file = state.state_dir() / "schedules.json";
  {
    auto store = state.shared->schedules.try_lock();
    ASSERT_TRUE(store);
    Schedule due;
    due.id = "00112233445566ff";
    due.name = "due";
    due.kind = ScheduleKind::command;
    due.text = "true";
    due.enabled = true;
    due.when = IntervalWhen{60};
    due.next_run_unix = 1;
    (*store)->schedules.push_back(std::move(due));
  }
  ASSERT_FALSE(std::filesystem::exists(file));

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // More than the pool has threads: every one of them waits.
  constexpr int kHeld = 256;
  auto start = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kHeld; ++i) {
      auto wait = [opened] { opened.wait(); };
      (void)rt::spawn(executor, rt::blocking(std::move(wait)), "held");
    }
    session::spawn_schedule_ticker(executor, state.shared);
    state.shared->schedules_changed.notify();
  };
  state.run(start());

  // On the runtime thread the ticker holds the lock only while it waits for
  // the pool: seeing the file first means it was written here.
  auto written_here = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      if (std::filesystem::exists(file)) co_return true;
      if (!state.shared->schedules.try_lock()) co_return false;
      co_await asio::post(executor, asio::use_awaitable);
    }
  };
  EXPECT_FALSE(state.run(written_here())) << "schedules.json was flushed on the runtime thread";

  gate.set_value();
  auto written = [&]() -> asio::awaitable<bool> {
    auto store = co_await state.shared->schedules.lock();
    co_return std::filesystem::exists(file);
  };
  EXPECT_TRUE(state.run(written()));
  auto stored = schedules_path(state.state_dir());
  EXPECT_FALSE(stored.load_error);
  ASSERT_EQ(stored.schedules.size(), 1u);
  EXPECT_NE(stored.schedules[0].last_run_unix, 0u);
}

}  // namespace
}  // namespace vemor::schedules
