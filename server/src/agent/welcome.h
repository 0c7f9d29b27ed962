// The welcome Conversation of a Server in demo mode: the guide's question,
// its answer and a title, so that the phone has something to show before
// the Agent can work.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "server/src/state/store.h"

namespace vemor::main {

// Into an empty store only: a new Conversation with the guide's prompt,
// reply and summary in `language`, each recorded as its own event. The first
// failure is returned.
Result<void> seed_welcome_conversation(store::Store& store, std::string_view language, std::uint64_t now);

}  // namespace vemor::main
