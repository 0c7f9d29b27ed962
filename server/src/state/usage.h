// What the Agent cost and consumed, summed on request from the usage that
// every finished turn stored in its Conversation's log: per local day over
// the last thirty days, per hour over the last twenty-four, per
// Conversation, per model and in total, in the phone's time zone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kernel/src/conversation.h"
#include "kernel/src/messages/control.h"

namespace vemor::store {

// The start of the local day (hour) that holds t, for a zone `offset_min`
// minutes east of UTC, as seconds since 1970; 0 when that is before 1970.
std::uint64_t local_day_start(std::uint64_t t, std::int32_t offset_min);
std::uint64_t local_hour_start(std::uint64_t t, std::int32_t offset_min);

// Model texts come from the agent host as it likes them; longer ones are
// cut to this many characters and end in "…", when a turn is recorded and
// when an older log brings a longer one.
inline constexpr std::size_t kModelLength = 200;

// Reads only: the caller holds the store's lock while it runs.
messages::UsageSummary build_usage_summary(
    const std::map<conversation::ConversationId, conversation::Conversation>& conversations,
    std::optional<messages::LimitWindow> five_hour, std::optional<messages::LimitWindow> seven_day,
    std::uint64_t now, std::int32_t offset_min);

}  // namespace vemor::store
