#include "server/src/session/summaries.h"

#include <algorithm>
#include <numeric>

#include "kernel/src/messages/fit.h"
#include "server/src/session/shared.h"

namespace vemor::session {

std::vector<messages::ConversationSummary> conversation_summaries(const store::Store& store) {
  std::vector<messages::ConversationSummary> out;
  out.reserve(store.conversations().size());
  for (const auto& [id, conversation] : store.conversations()) out.push_back(conversation.summary());
  return out;
}

Bytes fit_summaries(std::vector<messages::ConversationSummary> summaries,
                    const std::function<Bytes(std::vector<messages::ConversationSummary>)>& encode) {
  // Positions, most relevant first: a running turn, then the latest activity.
  std::vector<std::size_t> order(summaries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = summaries[a];
    const auto& y = summaries[b];
    bool x_running = x.running_since_unix != 0, y_running = y.running_since_unix != 0;
    if (x_running != y_running) return x_running;
    return x.updated_unix > y.updated_unix;
  });
  auto first = [&](std::size_t n) {
    std::vector<std::size_t> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(kept.begin(), kept.end());
    std::vector<messages::ConversationSummary> list;
    list.reserve(n);
    for (auto i : kept) list.push_back(summaries[i]);
    return encode(std::move(list));
  };
  auto fitted = messages::fit_frame(summaries.size(), first);
  if (fitted.kept == summaries.size()) return std::move(fitted.frame);
  logger().warn("session: {} of {} Conversations fit the list, the least recent are left out", fitted.kept,
                summaries.size());
  return std::move(fitted.frame);
}

}  // namespace vemor::session
