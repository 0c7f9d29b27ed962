// A Server killed at any moment while it records events must come back with
// every event it acknowledged, in order and without gaps, and go on
// recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "kernel/src/frame.h"
#include "platform/fs.h"
#include "server/src/state/store.h"
#include "tests/support/process.h"

namespace vemor::store::store_crash_test {
namespace {

constexpr int kConversations = 4;
constexpr int kRounds = 60;

std::string text_of(int conversation, std::uint64_t seq) { return fmt::format("c{}-e{}", conversation, seq); }

// The child: loads the state and records events round-robin until it is
// killed, writing "conversation seq" to `ack` after each event is stored.
[[noreturn]] void append_until_killed(const std::filesystem::path& state_dir, const std::vector<ConversationId>& ids,
                                      int ack) {
  auto store = load_server_state(state_dir);
  if (!store) _exit(3);
  for (std::uint64_t round = 0;; ++round) {
    for (int i = 0; i < kConversations; ++i) {
      auto* c = store->conversation(ids[i]);
      if (!c) _exit(4);
      auto seq = c->events.size() + 1;
      // Some events of many pages, so that a kill can tear a frame.
      std::string text = text_of(i, seq);
      if (seq % 5 == 0) text += std::string(128 * 1024, 'x');
      auto recorded = store->record_event(ids[i], messages::TextDelta{text}, 1000 + round);
      if (!recorded || recorded->seq != seq) _exit(5);
      auto line = fmt::format("{} {}\n", i, seq);
      if (::write(ack, line.data(), line.size()) < 0) _exit(6);
    }
  }
}

TEST(StoreCrash, KilledAppendsLeaveGapFreeLogs) {
  testing::TempDir dir;
  std::vector<ConversationId> ids;
  {
    auto store = load_server_state(dir.path()).value();
    for (int i = 0; i < kConversations; ++i) ids.push_back(store.create_conversation(1).value());
  }
  std::mt19937 random(12345);
  std::map<int, std::uint64_t> acknowledged;
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      append_until_killed(dir.path(), ids, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Once the child is appending, kill it at a random moment.
    std::string acks;
    char buf[4096];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) acks.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << WEXITSTATUS(status);
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) acks.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    std::istringstream lines(acks);
    int conversation;
    std::uint64_t seq;
    while (lines >> conversation >> seq) acknowledged[conversation] = std::max(acknowledged[conversation], seq);

    for (const auto& id : ids) {
      auto bytes = fs::read_file(conversation_dir(dir.path(), id) / "events.frames").value_or("");
      ByteView view = as_bytes(bytes);
      while (!view.empty()) {
        auto parsed = frame::parse(view).value();
        if (!parsed) {
          ++torn;
          break;
        }
        view = view.subspan(parsed->size);
      }
    }
    // Every reload succeeds; each log holds at least what was acknowledged,
    // numbered from 1 without a gap, each event the one recorded.
    auto store = load_server_state(dir.path());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().joined();
    for (int i = 0; i < kConversations; ++i) {
      const auto& events = store->conversation(ids[i])->events;
      ASSERT_GE(events.size(), acknowledged[i]) << "round " << round << ", conversation " << i;
      for (size_t k = 0; k < events.size(); ++k) {
        ASSERT_EQ(events[k].seq, k + 1);
        const auto& text = std::get<messages::TextDelta>(events[k].kind).text;
        ASSERT_TRUE(text.starts_with(text_of(i, k + 1))) << text.substr(0, 40);
      }
    }
  }
  std::uint64_t total = 0;
  for (auto& [_, seq] : acknowledged) total += seq;
  EXPECT_GE(total, static_cast<std::uint64_t>(kRounds));
  std::printf("%d torn logs in %d rounds, %llu events acknowledged\n", torn, kRounds, static_cast<unsigned long long>(total));

  // Appending goes on after the last kill.
  auto store = load_server_state(dir.path()).value();
  auto next = store.conversation(ids[0])->events.size() + 1;
  EXPECT_EQ(store.record_event(ids[0], messages::TextDelta{text_of(0, next)}, 5000).value().seq, next);
  EXPECT_EQ(load_server_state(dir.path()).value().conversation(ids[0])->events.size(), next);
}

}  // namespace
}  // namespace vemor::store::store_crash_test
