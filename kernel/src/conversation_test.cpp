#include "kernel/src/conversation.h"
#include "kernel/src/topic.h"

#include <gtest/gtest.h>

namespace vemor::conversation {
namespace {

using namespace messages;

Conversation fresh() { return Conversation(ConversationId{1}, 100); }

QueuedPrompt prompt(std::string text, std::uint32_t request_id = 1, std::size_t attachments = 0) {
  return QueuedPrompt{std::move(text), std::vector<std::string>(attachments, "a.png"), request_id, false};
}

TEST(Conversation, NumbersEventsFromOne) {
  auto c = fresh();
  EXPECT_EQ(c.push_event(TextDelta{"a"}, 101).seq, 1u);
  for (int i = 0; i < 4; ++i) c.push_event(TextDelta{"b"}, 102);
  auto e = c.push_event(SystemNote{"n"}, 103);
  EXPECT_EQ(e.seq, 6u);
  EXPECT_EQ(c.events.back(), e);
  EXPECT_EQ(c.updated, 103u);
}

TEST(Conversation, NameFromTheFirstPromptOrTopic) {
  struct Case {
    std::string text;
    std::string name;
  };
  const std::string seventy(70, 'x');
  const std::string sixty(60, 'y');
  const Case cases[] = {
      {"   Oprav chybu\r\ndruhý řádek", "Oprav chybu"},
      {seventy, std::string(60, 'x') + "\u2026"},
      {sixty, sixty},
      {std::string(59, 'z') + "\u017e\u017e", std::string(59, 'z') + "\u017e\u2026"},
      {"jen \r uvnitř", "jen \r uvnitř"},
      {"\n\nlater", ""},
  };
  for (const auto& cs : cases) {
    auto c = fresh();
    c.push_event(PromptAccepted{cs.text, 1, 0}, 1);
    EXPECT_EQ(c.name, cs.name) << cs.text;
  }
  // A later Prompt never renames; an empty first line leaves room for one.
  auto c = fresh();
  c.push_event(PromptAccepted{"\nx", 1, 0}, 1);
  c.push_event(PromptAccepted{"Druhý", 2, 0}, 1);
  c.push_event(PromptAccepted{"Třetí", 3, 0}, 1);
  EXPECT_EQ(c.name, "Druhý");

  auto t = fresh();
  t.push_event(ConversationTopic{"  Téma  "}, 1);
  EXPECT_EQ(t.name, "  Téma  ");
  EXPECT_EQ(t.topic, "  Téma  ");
  t.push_event(ConversationTopic{"Jiné"}, 1);
  EXPECT_EQ(t.name, "  Téma  ");
  EXPECT_EQ(t.topic, "Jiné");

  // A topic past its stated length (from an older log, say) is kept cut,
  // and so is the name it gives.
  auto long_topic = fresh();
  std::string czech;
  for (std::size_t i = 0; i < kTopicLength + 1; ++i) czech += "\u017e";
  long_topic.push_event(ConversationTopic{czech}, 1);
  EXPECT_EQ(long_topic.topic, czech.substr(0, 2 * kTopicLength) + "\u2026");
  EXPECT_EQ(long_topic.name, long_topic.topic);
  EXPECT_EQ(cut_topic(czech.substr(0, 2 * kTopicLength)), czech.substr(0, 2 * kTopicLength));
}

TEST(Conversation, ApprovalsContextAndCurrentTool) {
  auto c = fresh();
  c.push_event(ApprovalRequest{3, "a", 0}, 1);
  c.push_event(ApprovalRequest{1, "b", 0}, 1);
  c.push_event(ApprovalResolved{3, true}, 1);
  c.push_event(ApprovalResolved{9, true}, 1);
  EXPECT_EQ(c.pending_approvals(), std::vector<std::uint32_t>{1});

  c.push_event(ContextReset{}, 1);
  c.push_event(ContextReset{}, 1);
  EXPECT_EQ(c.context, 2u);

  EXPECT_EQ(c.current_tool(), std::nullopt);
  c.push_event(ToolStarted{"Bash", "ls"}, 1);
  c.push_event(TextDelta{"x"}, 1);
  c.push_event(ApprovalRequest{4, "d", 0}, 1);
  EXPECT_EQ(c.current_tool(), "Bash");
  c.push_event(ToolFinished{0, ""}, 1);
  EXPECT_EQ(c.current_tool(), std::nullopt);
  c.push_event(ToolStarted{"Edit", ""}, 1);
  c.push_event(AgentError{1, "x"}, 1);
  EXPECT_EQ(c.current_tool(), std::nullopt);
  // A loaded log and an undone event give the same tool as the events did.
  c.push_event(ToolStarted{"Grep", ""}, 1);
  EXPECT_EQ(Conversation::from_events(c.id, c.events, 1)->current_tool(), "Grep");
  auto before = c.checkpoint();
  c.push_event(TurnFinished{}, 1);
  c.roll_back(std::move(before));
  EXPECT_EQ(c.current_tool(), "Grep");
}

TEST(Conversation, QueueAndTurns) {
  auto c = fresh();
  for (std::uint32_t i = 1; i <= 6; ++i) EXPECT_TRUE(c.queue_prompt(prompt("p" + std::to_string(i), i), 1).empty());
  EXPECT_TRUE(c.queue_prompt(prompt("p7", 7), 1).empty());
  EXPECT_EQ(c.queue.size(), 7u);
  auto dropped = c.queue_prompt(prompt("p8", 8), 2);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].kind, AgentEvent(PromptDropped{"p1"}));
  EXPECT_EQ(c.queue.size(), 7u);
  EXPECT_EQ(c.queue.front().text, "p2");

  auto started = c.start_next_prompt(5);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first.kind, AgentEvent(PromptAccepted{"p2", 2, 0}));
  EXPECT_EQ(started->second.text, "p2");
  EXPECT_EQ(c.running_since, 5u);
  EXPECT_EQ(c.summary().running_since_unix, 5u);
  // Nothing starts while a turn runs.
  EXPECT_FALSE(c.start_next_prompt(6));
  c.finish_turn();
  EXPECT_FALSE(c.running);
  EXPECT_EQ(c.summary().running_since_unix, 0u);

  c.queue_prompt(prompt("dup", 42, 2), 7);
  c.queue_prompt(prompt("dup2", 42), 7);
  EXPECT_FALSE(c.cancel_queued(999));
  EXPECT_TRUE(c.cancel_queued(42));
  EXPECT_EQ(c.queue.size(), 5u);

  Conversation empty = fresh();
  EXPECT_FALSE(empty.start_next_prompt(1));
  empty.queue_prompt(prompt("s", 1, 3), 1);
  EXPECT_EQ(std::get<PromptAccepted>(empty.start_next_prompt(1)->first.kind).attachment_count, 3u);
}

TEST(Conversation, FromEvents) {
  auto make = [](std::initializer_list<std::uint64_t> seqs) {
    std::vector<Event> events;
    for (auto s : seqs) events.push_back(Event{s, TextDelta{"x"}});
    return Conversation::from_events(ConversationId{2}, std::move(events), 77);
  };
  EXPECT_EQ(make({1, 2, 4}).error(), 3u);
  EXPECT_EQ(make({2}).error(), 1u);
  auto empty = make({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->updated, 77u);

  std::vector<Event> events{{1, PromptAccepted{"Ahoj", 1, 0}}, {2, ApprovalRequest{5, "", 0}},
                            {3, ContextReset{}}, {4, ConversationTopic{"T"}}};
  auto c = Conversation::from_events(ConversationId{3}, events, 9).value();
  EXPECT_EQ(c.name, "Ahoj");
  EXPECT_EQ(c.topic, "T");
  EXPECT_EQ(c.context, 1u);
  EXPECT_EQ(c.pending_approvals(), std::vector<std::uint32_t>{5});
  EXPECT_FALSE(c.running);
  EXPECT_EQ(c.summary().last_seq, 4u);
}

TEST(Conversation, PagingViews) {
  auto c = fresh();
  // Events 1..10; PromptAccepted at positions 0, 4 and 7.
  for (int i = 0; i < 10; ++i) {
    if (i == 0 || i == 4 || i == 7) {
      c.push_event(PromptAccepted{"p", 1, 0}, 1);
    } else {
      c.push_event(TextDelta{"t"}, 1);
    }
  }
  EXPECT_EQ(c.turn_start_before(0), 0u);
  EXPECT_EQ(c.turn_start_before(4), 0u);
  EXPECT_EQ(c.turn_start_before(5), 4u);
  EXPECT_EQ(c.turn_start_before(100), 7u);
  EXPECT_EQ(c.events_from(8).size(), 2u);
  EXPECT_TRUE(c.events_from(10).empty());
  EXPECT_TRUE(c.events_from(50).empty());
  EXPECT_EQ(c.events_before(0, 15).size(), 10u);
  EXPECT_TRUE(c.events_before(0, 0).empty());
  EXPECT_TRUE(c.events_before(0, 1).empty());
  auto page = c.events_before(4, 8);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page.front().seq, 5u);
  EXPECT_EQ(page.back().seq, 7u);
  EXPECT_TRUE(c.events_before(9, 5).empty());
}

TEST(Conversation, RollBackUndoesEverything) {
  auto c = fresh();
  c.push_event(PromptAccepted{"", 1, 0}, 1);
  c.queue_prompt(prompt("a"), 1);
  auto cp = c.checkpoint();
  auto before = c.summary();
  c.push_event(ConversationTopic{"T"}, 50);
  c.push_event(ApprovalRequest{2, "", 0}, 50);
  c.push_event(ContextReset{}, 50);
  c.start_next_prompt(50);
  c.roll_back(cp);
  EXPECT_EQ(c.summary(), before);
  EXPECT_EQ(c.events.size(), 1u);
  EXPECT_TRUE(c.approvals.empty());
  EXPECT_EQ(c.context, 0u);
  EXPECT_EQ(c.queue.size(), 1u);
  EXPECT_FALSE(c.running);
}

}  // namespace
}  // namespace vemor::conversation
