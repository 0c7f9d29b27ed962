// The Conversation stream: a paired Client attaches it to one Conversation,
// receives the stored events it lacks and from then on every new event of
// that Conversation, whoever recorded it, and sends Prompts (with their
// pictures), approval decisions, interrupts and context resets for it.
//
// Every recorded event reaches every stream through one Server-wide
// broadcast; a stream forwards those of its Conversation above its cursor,
// the highest sequence number it has sent. A stream that falls behind the
// broadcast catches up from the events in memory, so it never skips or
// repeats one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kernel/src/conversation.h"
#include "kernel/src/stream.h"
#include "server/src/session/shared.h"

namespace vemor::session {

asio::awaitable<Result<void>> handle_conversation_stream(std::shared_ptr<SessionShared> shared,
                                                         std::string fingerprint, stream::PacedSend send,
                                                         stream::FrameReader reader);

// Attached, and where the stored events that follow it lie: after `after`,
// up to the last event stored when the attach began (later ones come
// through the broadcast). The events themselves are copied as the stream
// sends them, a piece at a time (attached_piece): however many streams
// attach to a long history, each holds no more of it than one piece.
struct AttachedEvents {
  Bytes attached;
  ConversationId conversation{};
  std::uint64_t after = 0;
  std::uint64_t last_seq = 0;
};
// The Conversation named (when it exists), else the current one (made when
// there is none). With after_seq 0 and a tail, the events start at the
// beginning of the turn that holds the first of the last `tail`.
asio::awaitable<Result<AttachedEvents>> attach_events(std::shared_ptr<SessionShared> shared,
                                                      std::optional<ConversationId> conversation,
                                                      std::uint64_t after_seq, std::uint32_t tail);
// The Event frames of the next stored events after `after`, up to
// `last_seq`: a piece of them, none once `after` reaches `last_seq`.
// Nothing when the Conversation is gone.
asio::awaitable<std::optional<std::vector<Bytes>>> attached_piece(std::shared_ptr<SessionShared> shared,
                                                                  ConversationId conversation, std::uint64_t after,
                                                                  std::uint64_t last_seq);

// The sequence number after which an Attach sends events.
std::uint64_t attach_after(const conversation::Conversation& conversation, std::uint64_t after_seq,
                           std::uint32_t tail);
// The events before `before_seq`, about `limit` of them (1 for 0, at most
// 2000), widened back to the start of a turn.
std::span<const messages::Event> older_page(const conversation::Conversation& conversation,
                                            std::uint64_t before_seq, std::uint32_t limit);

// The OlderPage frame that answers `older` in the Conversation: the newest
// events of its page that fit one frame. Nothing when it is gone.
asio::awaitable<std::optional<Bytes>> older_page_frame(std::shared_ptr<SessionShared> shared,
                                                      ConversationId conversation, messages::Older older);

// The requested model or effort when it is offered; else none, with a WARN
// naming `what`.
std::string check_choice(std::string_view requested, const std::vector<std::string>& offered, std::string_view what);

}  // namespace vemor::session
