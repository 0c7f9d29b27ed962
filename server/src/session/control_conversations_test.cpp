#include "server/src/session/control_conversations.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/fit.h"

namespace vemor::session {
namespace {

messages::UsageSummary summary_of(std::size_t models) {
  messages::UsageSummary summary;
  summary.total = {1000, 10, 3};
  summary.days = {{86'400, {5, 6, 1}}};
  // Costliest first, as the summary orders them; names at their bound.
  for (std::size_t i = 0; i < models; ++i) {
    summary.models.push_back({fmt::format("{:0>200}", i), {models - i, 1, 1}});
  }
  return summary;
}

messages::UsageState state_in(const Bytes& frame) {
  auto parsed = frame::parse_with_limit(frame, 64 * frame::kMaxBody).value().value();
  auto message = messages::decode_control(parsed.frame.type, parsed.frame.body).value();
  return std::get<messages::UsageState>(message);
}

// However many models the agent host named, the summary is one frame a
// Client reads: the costliest models stay, everything else is whole.
TEST(UsageStateFrame, KeepsTheCostliestModelsThatFit) {
  auto small = summary_of(3);
  EXPECT_EQ(state_in(usage_state_frame(small)).summary, small);

  auto large = summary_of(10'000);
  auto frame = usage_state_frame(large);
  EXPECT_TRUE(messages::frame_fits(frame));
  auto state = state_in(frame);
  ASSERT_GT(state.summary.models.size(), 1000u);
  ASSERT_LT(state.summary.models.size(), large.models.size());
  EXPECT_TRUE(std::equal(state.summary.models.begin(), state.summary.models.end(), large.models.begin()));
  EXPECT_EQ(state.summary.total, large.total);
  EXPECT_EQ(state.summary.days, large.days);
}

}  // namespace
}  // namespace vemor::session
