#include "server/src/session/prompt.h"

#include <gtest/gtest.h>

#include "kernel/src/guide/guide.h"
#include "kernel/src/messages/control.h"
#include "platform/rt/time.h"
#include "server/src/session/control_conversations.h"
#include "tests/support/children.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
using Kind = SubmitOutcome::Kind;

TEST(Prompt, SplitParagraphs) {
  struct Case {
    std::string_view text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {""}},
      {"one line  \n", {"one line"}},
      {"first\n\nsecond", {"first\n\n", "second"}},
      {"a\n\n\n\nb\n\n", {"a\n\n", "\n\n", "b\n\n", ""}},
      {"\n\nx", {"\n\n", "x"}},
      {"tail\u00a0\u3000", {"tail"}},
      {"line\nstill the same\n\nnext\t\n", {"line\nstill the same\n\n", "next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_paragraphs(c.text), c.pieces) << c.text;
}

TEST(Prompt, TooLittleDiskSpaceIsRefusedBelow256MiB) {
  EXPECT_EQ(disk_refusal(std::uint64_t{255} << 20), "na disku zbývá 255 MB");
  EXPECT_EQ(disk_refusal((std::uint64_t{256} << 20) - 1), "na disku zbývá 255 MB");
  EXPECT_EQ(disk_refusal(std::uint64_t{256} << 20), std::nullopt);
  EXPECT_EQ(disk_refusal(0), "na disku zbývá 0 MB");
  EXPECT_EQ(disk_refusal(std::nullopt), std::nullopt);
}

std::vector<messages::AgentEvent> kinds(testing::SessionFixture& state, const ConversationId& id) {
  auto store = state.shared->store.try_lock();
  std::vector<messages::AgentEvent> out;
  for (const auto& e : (*store)->conversation(id)->events) out.push_back(e.kind);
  return out;
}

// The Control messages queued for a live session so far.
std::vector<messages::ControlMessage> drain(testing::SessionFixture& state, OutgoingReceiver& queue) {
  std::vector<messages::ControlMessage> out;
  while (true) {
    auto frame = state.run(rt::timeout(100ms, queue.recv()));
    if (!frame || !*frame) break;
    auto parsed = frame::parse(**frame).value().value();
    out.push_back(messages::decode_control(parsed.frame.type, parsed.frame.body).value());
  }
  return out;
}

TEST(Prompt, AnUnavailableAgentRefusesThePromptAndTellsEveryPhone) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  auto first = state.add_live_session(std::string(64, 'a'));
  auto second = state.add_live_session(std::string(64, 'b'));
  {
    auto host = state.shared->agent_host.try_lock();
    (*host)->status = "Claude Code chybí";
  }
  {
    auto runs = state.shared->watchdog_runs.try_lock();
    (**runs)[id] = 3;
  }
  auto outcome = state.run(submit_prompt(state.shared, id, "hi", {}, 0, false));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->kind, Kind::refused);
  EXPECT_EQ(outcome->refusal_text, "Claude Code chybí");
  std::vector<messages::ControlMessage> told{messages::Error{10, "Claude Code chybí"}};
  EXPECT_EQ(drain(state, first), told);
  EXPECT_EQ(drain(state, second), told);
  EXPECT_TRUE(kinds(state, id).empty());
  // A Prompt of the automatic runs leaves their count; a person's clears it.
  EXPECT_EQ((**state.shared->watchdog_runs.try_lock())[id], 3u);
  outcome = state.run(submit_prompt(state.shared, id, "hi", {}, 5, false));
  EXPECT_FALSE((*state.shared->watchdog_runs.try_lock())->contains(id));

  // Not running and no reason: the general text.
  {
    auto host = state.shared->agent_host.try_lock();
    (*host)->status.reset();
  }
  outcome = state.run(submit_prompt(state.shared, id, "hi", {}, 5, false));
  EXPECT_EQ(outcome->refusal_text, "Agent není k dispozici");
}

asio::awaitable<void> no_wait() { co_return; }

TEST(Prompt, TheGuideAnswersParagraphByParagraph) {
  testing::SessionFixture state({});
  auto id = state.create_conversation();
  std::vector<std::chrono::milliseconds> pauses;
  Pause note = [&pauses](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return no_wait();
  };
  auto answered =
      state.run(guide_answer(state.shared, id, "Co umíš?", 4, "Umím tři věci.\n\nTohle.\n\nA tohle.\n", note));
  ASSERT_TRUE(answered) << answered.error().joined();
  using namespace messages;
  EXPECT_EQ(kinds(state, id), (std::vector<AgentEvent>{
                                  PromptAccepted{"Co umíš?", 4, 0},
                                  TextDelta{"Umím tři věci.\n\n"},
                                  TextDelta{"Tohle.\n\n"},
                                  TextDelta{"A tohle."},
                                  TurnFinished{"Ukázkový režim", std::nullopt, std::nullopt},
                              }));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2500ms, 220ms, 220ms, 220ms}));
  // The guide touches no queue and no turn.
  auto store = state.shared->store.try_lock();
  EXPECT_FALSE((*store)->conversation(id)->running);
}

// Demo mode answers in the language the environment names when the Prompt
// comes, whatever language the Server started with.
TEST(Prompt, TheGuideAnswersInTheLanguageOfTheEnvironment) {
  testing::ScopedEnv env;
  env.set("LC_ALL", "de_DE.UTF-8").set("LANG", "fr_FR.UTF-8");
  testing::SessionFixture state({}, [](main::Settings& settings) {
    settings.demo = true;
    settings.guide_language = "cs";
  });
  auto id = state.create_conversation();
  const std::string prompt = "What data costs?";
  auto outcome = state.run(submit_prompt(state.shared, id, prompt, {}, 3, false));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->kind, Kind::guide_answered);
  std::string answered;
  for (const auto& event : kinds(state, id)) {
    if (auto* delta = std::get_if<messages::TextDelta>(&event)) answered += delta->text;
  }
  auto in = [&](std::string_view language) {
    std::string whole;
    for (const auto& piece : split_paragraphs(guide::answer(prompt, false, language))) whole += piece;
    return whole;
  };
  ASSERT_NE(in("de"), in("cs"));
  EXPECT_EQ(answered, in("de"));
}

TEST(Prompt, APromptForAGoneConversationFailsAfterItsAttachmentsWereNoted) {
  testing::SessionFixture state(testing::stand_in_command());
  ConversationId gone{9};
  auto outcome = state.run(submit_prompt(state.shared, gone, "hi", {"/tmp/a.png"}, 1, false));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().joined(), "Konverzace zmizela");
  EXPECT_EQ((*state.shared->prompt_attachments.try_lock())->at(gone), std::vector<std::string>{"/tmp/a.png"});
}

// A phone that makes Conversations and deletes them again, prompting in
// each before its deletion and after it: the attachments noted for the
// Prompts are kept for the Conversations there are, not for every one there
// ever was.
TEST(Prompt, AttachmentsOfDeletedConversationsDoNotPileUp) {
  testing::SessionFixture state(testing::stand_in_command());
  auto [outgoing, answers] = make_outgoing(std::string(64, 'a'), stream::StreamKind::Control, [] {});
  std::vector<std::string> pictures(50, "/tmp/a.png");
  for (std::uint32_t i = 1; i <= 20; ++i) {
    auto id = state.create_conversation();
    auto first = state.run(submit_prompt(state.shared, id, "text:hi", pictures, 2 * i, false));
    ASSERT_TRUE(first && first->kind != Kind::refused);
    // A Conversation is deleted once its turn is over.
    ASSERT_TRUE(testing::eventually([&] { return !state.turn_running(id); }));
    auto deleted = state.run(handle_conversation_request(state.shared, std::string(64, 'a'), outgoing,
                                                         messages::ConversationDelete{id}));
    ASSERT_TRUE(deleted) << deleted.error().joined();
    ASSERT_EQ((*state.shared->store.try_lock())->conversation(id), nullptr);
    (void)state.run(submit_prompt(state.shared, id, "again", pictures, 2 * i + 1, false));
  }
  EXPECT_LE((*state.shared->prompt_attachments.try_lock())->size(), 1u);
}

// A Prompt as long as a frame can carry makes a PromptAccepted event longer
// than the log takes. It goes out shortened, and the Prompts behind it in the
// queue still start.
TEST(Prompt, APromptTooLongForTheLogStartsShortenedAndTheQueueGoesOn) {
  testing::SessionFixture state(testing::stand_in_command({"silent"}));
  auto id = state.create_conversation();
  auto outcome = state.run(submit_prompt(state.shared, id, std::string(frame::kMaxBody, 'x'), {}, 1, false));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  outcome = state.run(submit_prompt(state.shared, id, "a další", {}, 2, false));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->kind, Kind::queued);

  std::vector<messages::PromptAccepted> accepted;
  for (const auto& kind : kinds(state, id)) {
    if (const auto* a = std::get_if<messages::PromptAccepted>(&kind)) accepted.push_back(*a);
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].request_id, 1u);
  EXPECT_TRUE(accepted[0].text.ends_with("x…"));
  EXPECT_LT(accepted[0].text.size(), frame::kMaxBody);
  auto store = state.shared->store.try_lock();
  const auto& queue = (*store)->conversation(id)->queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.front().text, "a další");
}

}  // namespace
}  // namespace vemor::session
