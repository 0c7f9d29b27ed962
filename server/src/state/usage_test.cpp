#include "server/src/state/usage.h"

#include <gtest/gtest.h>

namespace vemor::store {
namespace {

using conversation::Conversation;
using conversation::ConversationId;
using namespace messages;

// 2026-03-10 00:00:00 UTC.
constexpr std::uint64_t kDay = 1'773'100'800;

ConversationId usage_id(std::uint8_t b) {
  ConversationId id{};
  id[15] = b;
  return id;
}

struct Turn {
  std::uint64_t finished_unix;
  std::uint64_t cost = 100;
  std::string model = "sonnet";
  bool subscription = false;
};

using Conversations = std::map<ConversationId, Conversation>;

void add(Conversations& all, std::uint8_t id, std::vector<Turn> turns, std::string name = "c") {
  auto [it, _] = all.try_emplace(usage_id(id), usage_id(id), 0);
  it->second.name = name;
  for (const auto& t : turns) {
    it->second.push_event(TextDelta{"x"}, 0);
    it->second.push_event(TurnFinished{"", TurnUsage{t.cost, 1, 2, 3, 4, t.model, t.subscription, t.finished_unix},
                                       std::nullopt},
                          0);
  }
  // A finished turn without usage counts for nothing.
  it->second.push_event(TurnFinished{}, 0);
}

TEST(Usage, LocalPeriods) {
  EXPECT_EQ(local_day_start(kDay + 23 * 3600 + 1800, 60), kDay + 23 * 3600);
  EXPECT_EQ(local_day_start(kDay + 3600, -120), kDay - 86400 + 7200);
  EXPECT_EQ(local_hour_start(kDay + 1799, 30), kDay - 1800);
  EXPECT_EQ(local_day_start(100, -600), 0u);
  EXPECT_EQ(local_day_start(0, 0), 0u);
  // A time from a confused agent host stays in range instead of overflowing.
  EXPECT_GT(local_day_start(UINT64_MAX, 600), 0u);
}

TEST(Usage, DaysHoursModelsAndTotals) {
  Conversations all;
  std::uint64_t now = kDay + 12 * 3600;
  // 23:30 UTC the day before, seen from UTC+1: the next local day, which
  // starts at 23:00 UTC.
  add(all, 1, {{kDay - 1800, 50}, {now - 3600, 200, "opus"}});
  add(all, 2, {{now, 300, "opus", true}, {now - 40 * 86400, 7}});
  auto s = build_usage_summary(all, LimitWindow{500, 9}, std::nullopt, now, 60);

  EXPECT_EQ(s.total.turns, 4u);
  EXPECT_EQ(s.total.cost_micro_usd, 557u);
  EXPECT_EQ(s.total.tokens, 40u);
  ASSERT_EQ(s.days.size(), 1u);
  EXPECT_EQ(s.days[0].day_unix, kDay - 3600);
  EXPECT_EQ(s.days[0].sum.turns, 3u);
  ASSERT_EQ(s.hours.size(), 3u);
  EXPECT_EQ(s.hours[0].day_unix, kDay - 3600);
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].model, "opus");
  EXPECT_EQ(s.models[0].sum.cost_micro_usd, 500u);
  EXPECT_EQ(s.models[1].model, "sonnet");
  ASSERT_EQ(s.conversations.size(), 2u);
  EXPECT_EQ(s.conversations[0].conversation, usage_id(2));
  EXPECT_EQ(s.conversations[0].sum.turns, 1u);
  EXPECT_TRUE(s.subscription);
  EXPECT_EQ(s.five_hour, (LimitWindow{500, 9}));
  EXPECT_FALSE(s.seven_day);
}

TEST(Usage, WindowEdges) {
  std::uint64_t now = kDay + 10;
  std::uint64_t day_from = kDay - 29 * 86400;
  Conversations at;
  add(at, 1, {{day_from}});
  EXPECT_EQ(build_usage_summary(at, {}, {}, now, 0).days.size(), 1u);
  Conversations before;
  add(before, 1, {{day_from - 1}});
  auto s = build_usage_summary(before, {}, {}, now, 0);
  EXPECT_TRUE(s.days.empty());
  EXPECT_TRUE(s.hours.empty());
  EXPECT_TRUE(s.conversations.empty());
  EXPECT_TRUE(s.models.empty());
  EXPECT_EQ(s.total.turns, 1u);
}

TEST(Usage, RowsOrderAndLimit) {
  Conversations all;
  std::uint64_t now = kDay;
  // Twenty-one Conversations; the two cheapest cost the same.
  for (std::uint8_t i = 1; i <= 21; ++i) add(all, i, {{now, i <= 2 ? 1u : 10u * i}}, "n" + std::to_string(i));
  auto s = build_usage_summary(all, {}, {}, now, 0);
  ASSERT_EQ(s.conversations.size(), 20u);
  EXPECT_EQ(s.conversations.back().conversation, usage_id(1));
  EXPECT_EQ(s.conversations.front().name, "n21");

  // The topic names a row when there is one; equal models keep their order.
  Conversations topics;
  add(topics, 1, {{now, 5, "b"}, {now, 5, "a"}});
  topics.at(usage_id(1)).topic = "Téma";
  auto t = build_usage_summary(topics, {}, {}, now, 0);
  EXPECT_EQ(t.conversations.at(0).name, "Téma");
  EXPECT_EQ(t.models.at(0).model, "a");
  EXPECT_EQ(t.models.at(1).model, "b");

  // Model texts of an older log beyond their bound are cut: two that differ
  // only past it make one row.
  Conversations long_models;
  std::string stem(kModelLength, 'm');
  add(long_models, 1, {{now, 5, stem + "a"}, {now, 6, stem + "b"}, {now, 7, stem}});
  auto cut = build_usage_summary(long_models, {}, {}, now, 0);
  ASSERT_EQ(cut.models.size(), 2u);
  EXPECT_EQ(cut.models.at(0).model, stem + "…");
  EXPECT_EQ(cut.models.at(0).sum.cost_micro_usd, 11u);
  EXPECT_EQ(cut.models.at(1).model, stem);
}

TEST(Usage, SubscriptionFollowsTheLatestTurnAnywhere) {
  Conversations all;
  std::uint64_t now = kDay;
  add(all, 1, {{now - 100 * 86400, 1, "m", true}});
  add(all, 2, {{now - 200 * 86400, 1, "m", false}});
  EXPECT_TRUE(build_usage_summary(all, {}, {}, now, 0).subscription);
  // A tie goes to the turn visited last.
  add(all, 3, {{now - 100 * 86400, 1, "m", false}});
  EXPECT_FALSE(build_usage_summary(all, {}, {}, now, 0).subscription);
}

}  // namespace
}  // namespace vemor::store
