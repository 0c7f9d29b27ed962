#include "server/src/session/terminal_requests.h"

#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::session {
namespace {

// A folder of millions of names is read on the blocking pool: while every
// thread of the pool is busy, the runtime goes on and the answer waits.
TEST(StreamTools, ACompletionIsReadOnTheBlockingPool) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  rt::Runtime runtime(1);
  auto [outgoing, frames] = make_outgoing("ab", stream::StreamKind::Control, [] {}, 1 << 20);

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    StreamTools tools(executor, dir.path(), "ab", outgoing);
    // More than the pool has threads: every one of them waits.
    for (int i = 0; i < 256; ++i) {
      auto wait = [opened] { opened.wait(); };
      (void)rt::spawn(executor, rt::blocking(std::move(wait)), "held");
    }
    bool answered = false;
    auto reader = rt::spawn(
        executor,
        [](OutgoingReceiver* frames, bool* answered) -> asio::awaitable<std::optional<Bytes>> {
          auto frame = co_await frames->recv();
          *answered = true;
          co_return frame;
        }(&frames, &answered),
        "reader");
    auto completion = rt::spawn(executor, tools.complete(messages::CommandComplete{7, "", true}), "completion");
    for (int i = 0; i < 1000; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(answered) << "the completion was read on the runtime thread";

    gate.set_value();
    (void)co_await completion.join();
    auto frame = co_await reader.join();
    EXPECT_TRUE(frame && *frame);
    if (frame && *frame) {
      auto parsed = frame::parse(**frame).value().value();
      auto message = messages::decode_control(parsed.frame.type, parsed.frame.body).value();
      EXPECT_EQ(std::get<messages::CommandCompletions>(message), (messages::CommandCompletions{7, {"sub/"}}));
    }
  };
  runtime.block_on(body());
}

// Every item repeats the folder the word typed, and "~" followed by any
// number of separators names the home folder: a long word of that kind makes
// items that together pass the Client's body limit. The answer keeps the
// first of them that fit rather than not coming at all.
TEST(StreamTools, ACompletionTooLargeForOneFrameKeepsTheItemsThatFit) {
  testing::TempDir dir;
  for (auto name : {"a", "b", "c"}) std::filesystem::create_directories(dir / "home" / name);
  testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  const std::string typed = "~" + std::string(400 * 1024, '/');
  rt::Runtime runtime(1);
  auto [outgoing, frames] = make_outgoing("ab", stream::StreamKind::Control, [] {}, 8 << 20);

  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      StreamTools tools(executor, dir.path(), "ab", std::move(outgoing));
      co_await tools.complete(messages::CommandComplete{9, typed, false});
    }
    // The last sender is gone with the tools: an answer not sent ends the queue.
    auto frame = co_await frames.recv();
    EXPECT_TRUE(frame) << "no answer";
    if (!frame) co_return;
    auto parsed = frame::parse(*frame).value().value();
    auto message = messages::decode_control(parsed.frame.type, parsed.frame.body).value();
    EXPECT_EQ(std::get<messages::CommandCompletions>(message),
              (messages::CommandCompletions{9, {typed + "a/", typed + "b/"}}));
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace vemor::session
