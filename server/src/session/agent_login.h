// Signing the Agent in from the Client. Every sign-in runs as a job with a
// number (`login_counter`); its reports reach one sign-in loop, the only
// writer of the AgentLogin phases every Client sees, which drops the reports
// of any job but the current one. A vendor dialog sits in the session's one
// dialog slot, so a new sign-in ends the old dialog.
//
// Also here: the Agent switch from the Client, and the takeover watch that
// picks up a sign-in another Server of the same user saved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "server/src/login/agent_setup.h"
#include "server/src/session/shared.h"
#include "server/src/session/sign_in_state.h"

namespace vemor::session {

// Takes the next job number.
std::uint64_t next_login_job(const std::shared_ptr<SessionShared>& shared);
// No newer job has taken the number since `job` took it.
bool is_current_job(const std::shared_ptr<SessionShared>& shared, std::uint64_t job);

// Forwards a flow's reports as reports of the job, until the flow's senders
// are gone.
asio::awaitable<void> job_progress_task(rt::Queue<login::LoginKind>::Receiver kinds, NoticeSender notices,
                                        std::uint64_t job);
// Awaits the install of `agent`'s CLI and reports its end (Ended, with its
// error text).
asio::awaitable<void> job_end_task(NoticeSender notices, std::uint64_t job, std::string agent,
                                   asio::awaitable<std::optional<std::string>> work);
// After the time a code may take (90 s), reports TimedOut for the job.
asio::awaitable<void> login_timeout_task(NoticeSender notices, std::uint64_t job);

// The sign-in loop, the takeover watch: started with the session.
void start_sign_in(const asio::any_io_executor& executor, const std::shared_ptr<SessionShared>& shared);

// AgentLoginStart: the chosen Agent's sign-in starts; returns once it runs.
asio::awaitable<void> start_agent_login(std::shared_ptr<SessionShared> shared);
// AgentLoginCode: an API key is checked and kept, a code typed into the
// running dialog.
asio::awaitable<void> handle_agent_login_code(std::shared_ptr<SessionShared> shared, std::string code);
// Keeps a finished sign-in (agent.json, the process-wide token, the host's
// credentials) and ends with phase 3 while `job`, the sign-in job it ends,
// is still the current one.
asio::awaitable<void> save_login_from_app(std::shared_ptr<SessionShared> shared, login::Prihlaseni sign_in,
                                          std::uint64_t job);
// AgentChoose: switches the Agent; turns in progress end with AgentError 11.
asio::awaitable<void> choose_agent(std::shared_ptr<SessionShared> shared, std::string agent);

// Every 2 seconds: a sign-in in the per-user agent.json that differs from
// the one in effect is taken over.
asio::awaitable<void> take_over_device_login(std::shared_ptr<SessionShared> shared);

// The record the takeover compares.
LoginRecord login_record(const login::Prihlaseni& sign_in);
// True when the chosen Agent is exactly "codex".
asio::awaitable<bool> agent_is_codex(std::shared_ptr<SessionShared> shared);
// A sign-in is running: phase 1, 2 or 5.
bool sign_in_running(SessionShared& shared);

}  // namespace vemor::session
