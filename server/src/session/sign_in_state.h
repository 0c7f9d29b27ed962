// What the sign-ins from the Client share for the life of a session: the
// channel their jobs report on, the job number, the one dialog slot, the
// sign-in in effect and the stop handle of a running Codex sign-in. (The
// phases every Client sees live in SessionShared's login_state.)
//
// The record belongs to one SessionShared and is found through it; it is
// made when the session starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/rt/lock.h"
#include "platform/rt/queue.h"
#include "server/src/login/dialog.h"

namespace vemor::session {

struct SessionShared;

// What reaches the sign-in loop: a flow's report, or the end of a job's
// waiting for a code (TimedOut) or of its install (Ended, with the text for
// the user when it failed), with the number of the job it belongs to.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct Ended {
  std::optional<std::string> error;
  // The Agent whose CLI the job installed: "claude", "codex" or "gemini".
  std::string agent;
  bool operator==(const Ended&) const = default;
};
using NoticeKind = std::variant<login::Link, login::TokenFound, login::SignInComplete, login::LinkAndCode,
                                login::Failed, TimedOut, Ended>;
struct InternalNotice {
  std::uint64_t job = 0;
  NoticeKind kind;
};
using NoticeSender = rt::Queue<InternalNotice>::Sender;

// The sign-in in effect, as the takeover watch compares it: its kind
// ("subscription", "api-key", "oauth-token") and the SHA-256 of its key or
// token (empty for the subscription). The secret itself is not kept here.
struct LoginRecord {
  std::string kind;
  std::string digest;
  bool operator==(const LoginRecord&) const = default;
};

struct SignInShared {
  SignInShared();

  // Sign-in jobs report here; the sign-in loop takes the receiver.
  NoticeSender notices;
  std::optional<rt::Queue<InternalNotice>::Receiver> notices_receiver;
  // The number of the current sign-in job; a report of any other is stale.
  std::atomic<std::uint64_t> login_counter{0};
  // The job that the Claude Code install under way reports its end for; 0
  // while none runs.
  std::atomic<std::uint64_t> claude_install_job{0};
  // The one vendor dialog running; replacing or emptying it ends it.
  rt::Mutex<std::optional<login::LoginDialog>> login_dialog;
  std::mutex agent_setup_lock;
  std::optional<LoginRecord> agent_setup;
  // The number of the newest save of a sign-in (under agent_setup_lock when
  // taken): an older one still on its way lands nothing over it.
  std::atomic<std::uint64_t> newest_save{0};
  // Saves whose files are still being written (taken under
  // agent_setup_lock): the device's file may still hold an older sign-in.
  std::atomic<std::uint64_t> saves_running{0};
  // Held while a Codex sign-in runs; dropping it ends that sign-in. The
  // job is the sign-in's: a handle left by a job that is over stops nothing.
  std::mutex codex_login_stop_lock;
  std::optional<rt::Queue<bool>::Sender> codex_login_stop;
  std::uint64_t codex_login_job = 0;
  // Held while the host is replaced under running turns (an Agent switch, a
  // restart for a new sign-in): two at once both took the same turns as
  // theirs and ended each of them twice.
  rt::Mutex<bool> host_replacing{false};
};

// The session's record, made on first use.
SignInShared& sign_in_state(const std::shared_ptr<SessionShared>& shared);

}  // namespace vemor::session
