// Figures of the store: how long a state directory with many Conversations
// takes to load at start, and how many small events per second it records
// when each is flushed to disk before it is returned.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "server/src/state/store.h"
#include "tests/support/process.h"

namespace {

using namespace vemor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A typical turn: the Prompt, text deltas of a few hundred bytes, tools.
messages::AgentEvent event_at(std::size_t i) {
  switch (i % 10) {
    case 0: return messages::PromptAccepted{"Oprav prosím chybu v přihlášení a přidej test", 1, 0};
    case 3: return messages::ToolStarted{"Bash", "npm test -- --watch=false"};
    case 4: return messages::ToolFinished{0, "ok"};
    case 9: return messages::TurnFinished{"Hotovo.", std::nullopt, std::nullopt};
    default: return messages::TextDelta{std::string(240, 'a')};
  }
}

}  // namespace

int main() {
  constexpr int kConversations = 100;
  constexpr int kEvents = 1000;
  testing::TempDir dir;
  std::size_t bytes = 0;
  for (int c = 0; c < kConversations; ++c) {
    store::ConversationId id{};
    id[0] = static_cast<std::uint8_t>(c);
    id[15] = 1;
    Bytes log;
    for (int i = 0; i < kEvents; ++i) {
      auto frame = messages::encode_event_frame({static_cast<std::uint64_t>(i + 1), event_at(static_cast<std::size_t>(i))});
      log.insert(log.end(), frame.begin(), frame.end());
    }
    auto dir_path = store::conversation_dir(dir.path(), id);
    std::filesystem::create_directories(dir_path);
    (void)fs::write_file(dir_path / "events.frames", as_chars(log));
    bytes += log.size();
  }

  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    auto loaded = store::load_server_state(dir.path());
    double took = seconds_since(start);
    if (!loaded || loaded->conversations().size() != kConversations) {
      std::fprintf(stderr, "load failed\n");
      return 1;
    }
    best = std::min(best, took);
  }
  std::printf("load: %d Conversations x %d events (%.1f MB): %.1f ms (best of 5)\n", kConversations, kEvents,
              static_cast<double>(bytes) / 1e6, best * 1e3);

  testing::TempDir append_dir;
  auto store = store::load_server_state(append_dir.path()).value();
  auto id = store.create_conversation(1).value();
  constexpr int kAppends = 1000;
  auto start = Clock::now();
  for (int i = 0; i < kAppends; ++i) {
    if (!store.record_event(id, messages::TextDelta{"a short delta of text"}, 2)) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  double took = seconds_since(start);
  std::printf("append: %d small events, each flushed to disk: %.0f events/s (%.2f ms each)\n", kAppends,
              kAppends / took, took * 1e3 / kAppends);
  return 0;
}
