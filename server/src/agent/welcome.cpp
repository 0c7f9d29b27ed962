#include "server/src/agent/welcome.h"

#include "kernel/src/guide/guide.h"
#include "platform/log.h"

namespace vemor::main {

Result<void> seed_welcome_conversation(store::Store& store, std::string_view language, std::uint64_t now) {
  if (!store.conversations().empty()) return {};
  auto id = TRY(store.create_conversation(now));
  TRY(store.record_event(id, messages::PromptAccepted{guide::welcome_prompt(language), 0, 0}, now));
  TRY(store.record_event(id, messages::TextDelta{guide::welcome_reply(language)}, now));
  TRY(store.record_event(id, messages::TurnFinished{guide::welcome_summary(language), std::nullopt, std::nullopt},
                         now));
  log::get("vemor_server").info("server: seeded the guide's welcome Conversation in {}", language);
  return {};
}

}  // namespace vemor::main
