#include "server/src/state/usage.h"

#include <algorithm>

#include "kernel/src/topic.h"

namespace vemor::store {

namespace {

std::uint64_t period_start(std::uint64_t t, std::int32_t offset_min, std::int64_t period) {
  std::int64_t shift = std::int64_t{60} * offset_min;
  // Times come from the agent host: keep the arithmetic in range whatever it says.
  constexpr std::uint64_t kLatest = std::uint64_t{1} << 62;
  std::int64_t local = static_cast<std::int64_t>(std::min(t, kLatest)) + shift;
  std::int64_t floored = local / period * period;
  if (floored > local) floored -= period;  // round down for negative values too
  std::int64_t start = floored - shift;
  return start > 0 ? static_cast<std::uint64_t>(start) : 0;
}

void add(messages::UsageSum& sum, std::uint64_t cost, std::uint64_t tokens) {
  sum.cost_micro_usd += cost;
  sum.tokens += tokens;
  sum.turns += 1;
}

std::vector<messages::UsageDay> rows_of(const std::map<std::uint64_t, messages::UsageSum>& periods) {
  std::vector<messages::UsageDay> out;
  for (const auto& [start, sum] : periods) out.push_back({start, sum});
  return out;
}

}  // namespace

std::uint64_t local_day_start(std::uint64_t t, std::int32_t offset_min) { return period_start(t, offset_min, 86'400); }
std::uint64_t local_hour_start(std::uint64_t t, std::int32_t offset_min) { return period_start(t, offset_min, 3'600); }

messages::UsageSummary build_usage_summary(
    const std::map<conversation::ConversationId, conversation::Conversation>& conversations,
    std::optional<messages::LimitWindow> five_hour, std::optional<messages::LimitWindow> seven_day,
    std::uint64_t now, std::int32_t offset_min) {
  constexpr std::uint64_t k29Days = 2'505'600, k23Hours = 82'800;
  auto today = local_day_start(now, offset_min);
  auto this_hour = local_hour_start(now, offset_min);
  std::uint64_t day_from = today >= k29Days ? today - k29Days : 0;
  std::uint64_t hour_from = this_hour >= k23Hours ? this_hour - k23Hours : 0;

  messages::UsageSummary summary;
  std::map<std::uint64_t, messages::UsageSum> days, hours;
  std::map<std::string, messages::UsageSum> models;
  std::uint64_t latest = 0;
  for (const auto& [id, c] : conversations) {
    messages::UsageSum sum;
    for (const auto& event : c.events) {
      const auto* finished = std::get_if<messages::TurnFinished>(&event.kind);
      if (!finished || !finished->usage) continue;
      const auto& u = *finished->usage;
      std::uint64_t tokens = u.input_tokens + u.output_tokens + u.cache_read_tokens + u.cache_write_tokens;
      std::uint64_t t = u.finished_unix;
      if (t >= latest) {
        latest = t;
        summary.subscription = u.subscription;
      }
      add(summary.total, u.cost_micro_usd, tokens);
      if (t < day_from) continue;
      if (t >= hour_from) add(hours[local_hour_start(t, offset_min)], u.cost_micro_usd, tokens);
      add(days[local_day_start(t, offset_min)], u.cost_micro_usd, tokens);
      add(models[conversation::cut_chars(u.model, kModelLength)], u.cost_micro_usd, tokens);
      add(sum, u.cost_micro_usd, tokens);
    }
    if (sum.turns > 0) summary.conversations.push_back({id, c.topic.empty() ? c.name : c.topic, sum});
  }
  auto by_cost = [](const auto& a, const auto& b) { return a.sum.cost_micro_usd > b.sum.cost_micro_usd; };
  std::stable_sort(summary.conversations.begin(), summary.conversations.end(), by_cost);
  if (summary.conversations.size() > 20) summary.conversations.resize(20);
  for (const auto& [model, sum] : models) summary.models.push_back({model, sum});
  std::stable_sort(summary.models.begin(), summary.models.end(), by_cost);
  summary.days = rows_of(days);
  summary.hours = rows_of(hours);
  summary.five_hour = five_hour;
  summary.seven_day = seven_day;
  return summary;
}

}  // namespace vemor::store
