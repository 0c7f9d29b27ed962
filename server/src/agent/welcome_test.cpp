#include "server/src/agent/welcome.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kernel/src/guide/guide.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace vemor::main {
namespace {

using messages::AgentEvent;

std::vector<AgentEvent> events_of(const store::Store& store) {
  std::vector<AgentEvent> out;
  for (const auto& [id, c] : store.conversations()) {
    for (const auto& e : c.events) out.push_back(e.kind);
  }
  return out;
}

TEST(WelcomeConversation, TheGuidesQuestionAnswerAndTitleIntoAnEmptyStoreOnly) {
  testing::TempDir dir;
  testing::LogCapture log({"vemor_server"});
  {
    auto store = store::load_server_state(dir.path()).value();
    ASSERT_TRUE(seed_welcome_conversation(store, "sk", 1700000000).has_value());
    // The store holds a Conversation now: a second seeding adds nothing.
    ASSERT_TRUE(seed_welcome_conversation(store, "cs", 1700000001).has_value());
  }
  EXPECT_EQ(log.count("server: seeded the guide's welcome Conversation in sk"), 1u);
  EXPECT_EQ(log.count("welcome Conversation"), 1u);

  // As stored, read back at the next start.
  auto store = store::load_server_state(dir.path()).value();
  ASSERT_EQ(store.conversations().size(), 1u);
  const auto& [id, conversation] = *store.conversations().begin();
  const std::vector<AgentEvent> expected = {
      messages::PromptAccepted{"Ako ťa sprevádzkujem?", 0, 0},
      messages::TextDelta{guide::welcome_reply("sk")},
      messages::TurnFinished{"Vitaj v vemor", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(events_of(store), expected);
  EXPECT_FALSE(conversation.running);
}

TEST(WelcomeConversation, AFailedRecordIsReported) {
  testing::TempDir dir;
  auto store = store::load_server_state(dir.path()).value();
  // The Conversations cannot be written: a file stands where their folder goes.
  std::filesystem::remove_all(dir / "conversations");
  { std::ofstream(dir / "conversations") << "x"; }
  auto seeded = seed_welcome_conversation(store, "en", 1700000000);
  ASSERT_FALSE(seeded.has_value());
}

}  // namespace
}  // namespace vemor::main
