// The Conversations as the Client's lists show them (Welcome and
// ConversationList): every Conversation, ascending by id, as long as the
// list fits one frame; beyond that the most relevant ones that fit: those
// the Agent works on, then the most recently active.
#pragma once

#include <functional>
#include <vector>

#include "kernel/src/messages/conversation.h"
#include "platform/bytes.h"
#include "server/src/state/store.h"

namespace vemor::session {

// The summaries of every stored Conversation, ascending by id.
std::vector<messages::ConversationSummary> conversation_summaries(const store::Store& store);

// The frame `encode` makes of the summaries; when it would pass the Client's
// body limit, the frame of the most relevant summaries that fit, still
// ascending by id (a WARN counts the ones left out).
Bytes fit_summaries(std::vector<messages::ConversationSummary> summaries,
                    const std::function<Bytes(std::vector<messages::ConversationSummary>)>& encode);

}  // namespace vemor::session
