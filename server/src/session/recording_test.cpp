#include "server/src/session/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
namespace m = messages;

asio::awaitable<Result<m::Event>> record_note(std::shared_ptr<SessionShared> shared, m::ConversationId id) {
  m::AgentEvent note = m::SystemNote{"zapsáno"};
  auto recorded = co_await record_event(shared, id, std::move(note));
  co_return recorded;
}

// Runs beside the recording: once the store is held (the group is being
// written) it tells the test thread. On a runtime whose thread were stuck in
// the write, it would never get that far.
asio::awaitable<void> notice_the_write(std::shared_ptr<SessionShared> shared, std::shared_ptr<std::promise<void>> seen) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!shared->store.try_lock()) {
      seen->set_value();
      co_return;
    }
    co_await rt::sleep(1ms);
  }
}

TEST(Recording, AGroupWaitingOnTheDiskHoldsUpNothingElse) {
  testing::SessionFixture f(testing::stand_in_command({"silent"}));
  auto id = f.create_conversation();
  // A log that is a FIFO: opening it for writing waits until a reader comes.
  auto log = f.state_dir() / "conversations" / text::hex(id) / "events.frames";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

  auto seen = std::make_shared<std::promise<void>>();
  auto noticed = seen->get_future();
  auto recording = rt::spawn(f.runtime.executor(), record_note(f.shared, id), "record");
  rt::spawn(f.runtime.executor(), notice_the_write(f.shared, seen), "notice");
  const bool went_on = noticed.wait_for(60s) == std::future_status::ready;

  // The writer is let go either way; a FIFO is no log, so the event fails.
  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto outcome = f.run(recording.join());
  ::close(reader);
  EXPECT_TRUE(went_on) << "the runtime stood still while the event was written";
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(f.events(id).empty());
}

}  // namespace
}  // namespace vemor::session
