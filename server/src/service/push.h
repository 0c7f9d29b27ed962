// Push notifications and live-activity updates for the phones, handed to the
// rendezvous Service over its connection. The connection puts its outgoing
// queue into a process-wide slot once the Service has accepted its sign-in;
// until then the slot is empty, notifications are dropped with a WARN and
// activity updates silently. Nothing here waits or reports a failure back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/rt/queue.h"

namespace vemor::service {

enum class Platform { Ios, Android };
// 2 is Android; every other number is iOS.
Platform platform_of(std::uint32_t number);

enum class NotifyKind { Completed, Approval };
std::string_view kind_name(NotifyKind kind);

struct ApprovalNote {
  std::string conversation;  // 32 lowercase hex digits
  std::uint32_t approval_id = 0;
  std::string text;
  bool operator==(const ApprovalNote&) const = default;
};

enum class ActivityPhase { Working, Approval, Done, Failed };

// What a phone's live activity shows for one Conversation.
struct ActivityState {
  std::string conversation;  // 32 lowercase hex digits
  std::string title;
  ActivityPhase phase = ActivityPhase::Working;
  std::string action;
  std::uint32_t approval_id = 0;
  std::uint64_t started_unix = 0;
  std::uint32_t files = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool operator==(const ActivityState&) const = default;
};

struct Notify {
  std::string token;
  Platform platform = Platform::Ios;
  NotifyKind kind = NotifyKind::Completed;
  std::optional<ApprovalNote> approval;
  bool operator==(const Notify&) const = default;
};
struct Activity {
  std::string token;
  Platform platform = Platform::Ios;
  ActivityState state;
  bool end = false;
  bool operator==(const Activity&) const = default;
};
// What the session asks the Service connection to send.
using PushRequest = std::variant<Notify, Activity>;

// Called by the Service connection once its sign-in is accepted; replaces
// the sending end held before. Nothing empties the slot.
void set_signalling(rt::Queue<PushRequest>::Sender sender);

// Whether a Service connection ever signed in (its queue may be closed now).
bool is_configured();
void notify(std::string_view token, std::uint32_t platform, NotifyKind kind, std::optional<ApprovalNote> note);
void update_activity(std::string_view token, std::uint32_t platform, const ActivityState& state, bool end);

// The first three words joined by blanks, "…" when there were more.
std::string first_words(std::string_view text);
// "Tool: rest" keeps the tool (a prefix without white space) and shortens
// the rest as first_words does.
std::string short_action(std::string_view text);

}  // namespace vemor::service
