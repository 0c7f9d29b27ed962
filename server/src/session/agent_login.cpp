#include "server/src/session/agent_login.h"

#include <exception>
#include <utility>

#include "platform/crypto.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/agent/io.h"
#include "server/src/login/agent_choice.h"
#include "server/src/login/antigravity.h"
#include "server/src/login/client_install.h"
#include "server/src/login/credentials.h"
#include "server/src/login/gemini_settings.h"
#include "server/src/login/key_check.h"
#include "server/src/login/locate.h"
#include "server/src/session/agent_handler.h"
#include "server/src/session/agent_login_vendors.h"
#include "server/src/session/agent_pump.h"
#include "server/src/session/recording.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {

constexpr auto kCodeWait = std::chrono::seconds(90);
constexpr auto kTakeoverInterval = std::chrono::seconds(2);
constexpr auto kCodeReturnPause = std::chrono::milliseconds(300);
constexpr std::string_view kNotRunning = "Přihlášení neběží — začni znovu.";

std::string digest_of(std::string_view secret) {
  auto digest = crypto::sha256(as_bytes(secret));
  return text::hex(digest);
}

// The running Codex sign-in's handle, taken out when `ends(its job)` holds;
// dropping it ends that sign-in.
template <typename Ends>
std::optional<rt::Queue<bool>::Sender> take_codex_stop(SignInShared& state, Ends ends) {
  std::optional<rt::Queue<bool>::Sender> stop;
  std::lock_guard lock(state.codex_login_stop_lock);
  if (state.codex_login_stop && ends(state.codex_login_job)) std::swap(stop, state.codex_login_stop);
  return stop;
}

// Ends what `job` retires: the dialog in the slot (its processes are
// killed) and a Codex sign-in of an older job, whose app server would
// otherwise run on to its time limit, holding a device code the user may
// still confirm. A Codex sign-in started after `job` is newer and stays.
asio::awaitable<void> end_dialog(std::shared_ptr<SessionShared> shared, std::uint64_t job) {
  auto& state = sign_in_state(shared);
  take_codex_stop(state, [job](std::uint64_t its) { return its < job; });
  auto slot = co_await state.login_dialog.lock();
  slot->reset();
}

// Ends the vendor dialog or the Codex sign-in that waits for the user, with
// their job: whatever they report while they end is stale. True when one
// ran.
asio::awaitable<bool> end_waiting_sign_in(std::shared_ptr<SessionShared> shared) {
  auto& state = sign_in_state(shared);
  auto slot = co_await state.login_dialog.lock();
  auto codex = take_codex_stop(state, [&](std::uint64_t its) { return is_current_job(shared, its); });
  if (!*slot && !codex) co_return false;
  next_login_job(shared);
  slot->reset();
  codex.reset();
  co_return true;
}

asio::awaitable<std::vector<std::string>> login_host_command(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return host->spec().command;
}

// Ends the turns of the replaced host's starts with the Agent's error; the
// first failure ends the rest. What those starts had queued is not recorded
// any more, and what of theirs was recorded before they were replaced, or
// the pump still merges, was written before: it goes first, or a phone
// would show it after the turn's error (or in the next turn).
asio::awaitable<void> end_turns(std::shared_ptr<SessionShared> shared, std::vector<messages::ConversationId> running,
                                std::string description) {
  co_await flush_merged_text(shared);
  for (const auto& id : running) {
    messages::AgentEvent error = messages::AgentError{kAgentFailed, description};
    auto recorded = co_await record_event(shared, id, std::move(error));
    if (!recorded) {
      logger().warn("agent: rozdělané tahy se nepodařilo ukončit: {}", recorded.error().joined());
      break;
    }
    auto ended = co_await end_cut_short_turn(shared, id, recorded->seq);
    if (!ended) {
      logger().warn("agent: rozdělané tahy se nepodařilo ukončit: {}", ended.error().joined());
      break;
    }
  }
}

// The turns end under the host that replaces the running one, and writing
// their error can take a while: a Prompt of theirs still on its way must not
// reach the new host meanwhile, for a turn that is over.
void withdraw_hand_overs(SessionShared& shared, const std::vector<messages::ConversationId>& running) {
  for (const auto& id : running) shared.hand_overs.withdraw(id);
}

// The host started again with what the sign-in left; the phones see phase
// 2 until it reports ready. Nothing the old host says is read any more, its
// end included, which would otherwise end the turns it worked on: they end
// here, once the new host is there for the Prompts waiting behind them.
asio::awaitable<void> restart_signed_in(std::shared_ptr<SessionShared> shared, std::uint64_t job) {
  auto replacing = co_await sign_in_state(shared).host_replacing.lock();
  // A host that died just now may be ending its turns: they end with its
  // error, before they are read here, or with the restart, not with both.
  auto messages_held = co_await hold_host_messages(shared);
  auto running = co_await conversation_ids(shared, true);
  withdraw_hand_overs(*shared, running);
  {
    auto host = co_await shared->agent_host.lock();
    auto command = host->spec().command;
    // Waited for, and shown, before the new host can answer: ending the
    // turns (a busy disk) may take longer than its start, and its "ready"
    // must end the sign-in rather than come before anyone waits for it.
    shared->login_awaits_ready_job.store(job);
    shared->login_awaits_ready.store(true);
    set_agent_login_state(*shared, 2, "", "");
    bool started = host->restart_with(std::move(command));
    retire_host_starts(messages_held, host->generation());
    // No host started, so none will report ready or unavailable: the
    // sign-in ends here, with the reason the start failed.
    if (!started && !host->stopped() && shared->login_awaits_ready.exchange(false)) {
      set_agent_login_state(*shared, 4, "", host->status.value_or(""));
    }
  }
  messages_held.unlock();
  co_await end_turns(shared, std::move(running), std::string(agent::kHostEnded));
  shared->agent_set_up.store(true);
  logger().info("agent: Agent přihlášený z aplikace, čekám, až naběhne");
  co_await send_agent_info(shared);
  co_await publish_server_state(shared);
}

asio::awaitable<void> on_sign_in_complete(std::shared_ptr<SessionShared> shared) {
  auto job = next_login_job(shared);
  co_await end_dialog(shared, job);
  co_await restart_signed_in(shared, job);
}

asio::awaitable<void> on_timed_out(std::shared_ptr<SessionShared> shared) {
  next_login_job(shared);
  std::string excerpt;
  {
    auto slot = co_await sign_in_state(shared).login_dialog.lock();
    if (*slot) excerpt = (*slot)->output_excerpt();
    slot->reset();
  }
  logger().warn("agent: přihlášení z aplikace selhalo: na kód nic nepřišlo; dialog: {}", excerpt);
  set_agent_login_state(*shared, 4, "", "Claude Code na kód neodpověděl. Naposledy napsal: " + excerpt);
}

// Gemini and Codex have sign-ins of their own: true when one of them is
// chosen and its sign-in was started. `installed`: the Agent whose CLI an
// install just put in place (empty for a start from the phone); a CLI
// still missing then is a failure rather than another install, but only
// for that Agent: the phone may have chosen another one meanwhile.
asio::awaitable<bool> start_other_agents_login(std::shared_ptr<SessionShared> shared, std::string installed) {
  bool gemini = co_await agent_is_gemini(shared);
  if (gemini) {
    co_await gemini_login_from_app(shared, installed == "gemini");
    co_return true;
  }
  bool codex = co_await agent_is_codex(shared);
  if (codex) {
    co_await codex_login_from_app(shared, std::nullopt, installed == "codex");
    co_return true;
  }
  co_return false;
}

// An install ended well: the chosen Agent's sign-in goes on.
asio::awaitable<void> after_install(std::shared_ptr<SessionShared> shared, std::string installed) {
  bool other = co_await start_other_agents_login(shared, installed);
  if (other) co_return;
  auto command = co_await login_host_command(shared);
  // Another Agent's CLI was installed: Claude Code, chosen since, is
  // installed in turn by the sign-in's start.
  if (installed == "claude" && !login::claude_cli_installed(command, shared->settings->node)) {
    set_agent_login_state(*shared, 4, "", "Claude Code se nainstaloval, ale Server ho nenašel.");
    co_return;
  }
  co_await start_agent_login(shared);
}

asio::awaitable<void> handle_notice(std::shared_ptr<SessionShared> shared, InternalNotice notice) {
  if (!is_current_job(shared, notice.job)) co_return;
  auto& kind = notice.kind;
  if (auto* link = std::get_if<login::Link>(&kind)) {
    set_agent_login_state(*shared, 1, std::move(link->url), "");
  } else if (auto* pair = std::get_if<login::LinkAndCode>(&kind)) {
    set_agent_login_state(*shared, 1, std::move(pair->url), std::move(pair->code));
  } else if (auto* found = std::get_if<login::TokenFound>(&kind)) {
    auto job = next_login_job(shared);
    co_await end_dialog(shared, job);
    login::Prihlaseni token = login::Token{std::move(found->token)};
    co_await save_login_from_app(shared, std::move(token), job);
  } else if (std::holds_alternative<login::SignInComplete>(kind)) {
    co_await on_sign_in_complete(shared);
  } else if (auto* failed = std::get_if<login::Failed>(&kind)) {
    auto job = next_login_job(shared);
    co_await end_dialog(shared, job);
    logger().warn("agent: přihlášení z aplikace selhalo: {}", failed->message);
    set_agent_login_state(*shared, 4, "", std::move(failed->message));
  } else if (std::holds_alternative<TimedOut>(kind)) {
    co_await on_timed_out(shared);
  } else if (auto* ended = std::get_if<Ended>(&kind)) {
    if (ended->error) {
      set_agent_login_state(*shared, 4, "", std::move(*ended->error));
    } else {
      co_await after_install(shared, std::move(ended->agent));
    }
  }
}

asio::awaitable<void> sign_in_loop(std::shared_ptr<SessionShared> shared, rt::Queue<InternalNotice>::Receiver notices) {
  while (auto notice = co_await notices.recv()) {
    co_await handle_notice(shared, std::move(*notice));
  }
}

// The code typed into the running dialog, and Enter after a pause. The
// writes block while the dialog does not read; they run off the runtime's
// threads, ending the dialog ends them, and a dialog that stops reading
// fails them in time, so the slot is not held for ever.
asio::awaitable<void> send_code_to_dialog(std::shared_ptr<SessionShared> shared, std::string code) {
  auto slot = co_await sign_in_state(shared).login_dialog.lock();
  if (!*slot) {
    set_agent_login_state(*shared, 4, "", std::string(kNotRunning));
    co_return;
  }
  // A vendor's code is printable text. A control character would reach the
  // terminal as a key (Ctrl-Z or Ctrl-C throw away what came before it, a
  // carriage return ends the line, an escape moves the cursor), and the
  // dialog would read and show a piece of the code that no masking of the
  // whole code finds in its output. The dialog waits on for the code.
  if (text::printable(code) != code) {
    logger().warn("agent: přihlášení: kód s řídicími znaky neodeslán ({} znaků)", text::char_count(code));
    set_agent_login_state(*shared, 4, "", "Kód obsahuje řídicí znaky — zkopíruj ho a vlož znovu.");
    co_return;
  }
  logger().info("agent: přihlášení: kód odeslán ({} znaků, s „#“: {})", text::char_count(code),
                code.find('#') != std::string::npos);
  const login::LoginDialog* dialog = &**slot;
  // The time allowed for the code belongs to this dialog's job, read before
  // the code goes in: a dialog done with it before the Enter has already
  // moved the number on, and its time-out must find itself stale.
  auto& state = sign_in_state(shared);
  auto job = state.login_counter.load();
  dialog->remember_code(code);
  auto write_code = [dialog, code] { return dialog->write(code); };
  auto written = co_await rt::blocking(std::move(write_code));
  if (written) {
    co_await rt::sleep(kCodeReturnPause);
    auto write_return = [dialog] { return dialog->write("\r"); };
    auto returned = co_await rt::blocking(std::move(write_return));
    written = std::move(returned);
  }
  if (!written) {
    set_agent_login_state(*shared, 4, "", written.error().joined());
    co_return;
  }
  set_agent_login_state(*shared, 2, "", "");
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, login_timeout_task(state.notices, job), "sign-in code time-out");
}

// The vendor may take seconds over a key (the Antigravity CLI's install
// minutes over a Google one), and a sign-in started meanwhile (a newer key,
// a start, another Server's sign-in taken over) is the one the phones
// follow: the key's outcome, good or bad, is then as stale as a late report
// of an older job, and the key is neither kept nor shown.
bool key_overtaken(const std::shared_ptr<SessionShared>& shared, std::uint64_t job) {
  return !is_current_job(shared, job);
}

void key_failed(SessionShared& shared, std::string_view log_prefix, std::string message) {
  logger().warn("{}{}", log_prefix, message);
  set_agent_login_state(shared, 4, "", std::move(message));
}

asio::awaitable<void> anthropic_key(std::shared_ptr<SessionShared> shared, std::string key) {
  auto job = next_login_job(shared);
  co_await end_dialog(shared, job);
  set_agent_login_state(*shared, 2, "", "");
  auto checked = co_await login::check_key(login::KeyVendor::anthropic, shared->settings->node, key);
  if (key_overtaken(shared, job)) co_return;
  if (checked) {
    key_failed(*shared, "agent: API klíč z aplikace neprošel: ", std::move(*checked));
    co_return;
  }
  login::Prihlaseni sign_in = login::Klic{std::move(key)};
  co_await save_login_from_app(shared, std::move(sign_in), job);
}

asio::awaitable<void> google_key(std::shared_ptr<SessionShared> shared, std::string key) {
  auto job = next_login_job(shared);
  co_await end_dialog(shared, job);
  set_agent_login_state(*shared, 2, "", "");
  auto checked = co_await login::check_key(login::KeyVendor::google, shared->settings->node, key);
  if (key_overtaken(shared, job)) co_return;
  if (checked) {
    key_failed(*shared, "agent: klíč k Gemini z aplikace neprošel: ", std::move(*checked));
    co_return;
  }
  // Kept and the CLI switched to it, each file flushed, on the blocking pool:
  // a busy disk can take seconds over a flush.
  auto save = [state_dir = shared->settings->state_dir, key] {
    auto set_key = [&key](login::Choice& choice) {
      choice.gemini_api_key = key;
      return true;
    };
    if (auto saved = login::change_choice(state_dir, set_key); !saved) {
      logger().warn("agent: klíč k Gemini se nepodařilo uložit: {}", saved.error().joined());
    }
    login::set_gemini_key(key);
    if (auto switched = login::write_gemini_settings(true); !switched) {
      logger().warn("agent: Antigravity CLI se nepodařilo přepnout na klíč: {}", switched.error().joined());
    }
  };
  co_await rt::blocking(std::move(save));
  auto command = co_await login_host_command(shared);
  bool available = co_await login::antigravity_cli_available(command, shared->settings->node);
  if (!available) {
    set_agent_login_state(*shared, 5, "", "");
    auto installed = co_await login::install_antigravity_cli();
    // The install may take minutes, a newer sign-in meanwhile is what the
    // phones follow (as after the check).
    if (key_overtaken(shared, job)) co_return;
    if (installed) {
      set_agent_login_state(*shared, 4, "", std::move(*installed));
      co_return;
    }
  }
  // Kept while the disk took its time: a newer sign-in meanwhile is what the
  // phones follow, and this one neither starts the Agent again nor waits
  // for it.
  if (key_overtaken(shared, job)) co_return;
  co_await restart_signed_in(shared, job);
}

asio::awaitable<void> openai_key(std::shared_ptr<SessionShared> shared, std::string key) {
  set_agent_login_state(*shared, 2, "", "");
  auto checked = co_await login::check_key(login::KeyVendor::openai, shared->settings->node, key);
  if (checked) {
    key_failed(*shared, "agent: klíč k OpenAI z aplikace neprošel: ", std::move(*checked));
    co_return;
  }
  co_await codex_login_from_app(shared, std::move(key), false);
}

}  // namespace

std::uint64_t next_login_job(const std::shared_ptr<SessionShared>& shared) {
  return sign_in_state(shared).login_counter.fetch_add(1) + 1;
}

bool is_current_job(const std::shared_ptr<SessionShared>& shared, std::uint64_t job) {
  return sign_in_state(shared).login_counter.load() == job;
}

asio::awaitable<void> job_progress_task(rt::Queue<login::LoginKind>::Receiver kinds, NoticeSender notices,
                                        std::uint64_t job) {
  while (auto kind = co_await kinds.recv()) {
    NoticeKind forwarded = std::visit([](auto&& value) -> NoticeKind { return std::move(value); }, std::move(*kind));
    if (notices.try_send(InternalNotice{job, std::move(forwarded)}) == rt::TrySend::closed) break;
  }
}

namespace {

// What an install ended with: its own error text, or the exception's.
asio::awaitable<std::optional<std::string>> install_error(asio::awaitable<std::optional<std::string>> work) {
  std::optional<std::string> error;
  try {
    auto result = co_await std::move(work);
    error = std::move(result);
  } catch (const std::exception& e) {
    error = std::string(e.what());
  }
  co_return error;
}

}  // namespace

asio::awaitable<void> job_end_task(NoticeSender notices, std::uint64_t job, std::string agent,
                                   asio::awaitable<std::optional<std::string>> work) {
  auto error = co_await install_error(std::move(work));
  (void)notices.try_send(InternalNotice{job, Ended{std::move(error), std::move(agent)}});
}

namespace {

// Installs Claude Code and reports the end for the job that is the
// install's when it ends: a start made meanwhile took the install over.
asio::awaitable<void> claude_install_task(std::shared_ptr<SessionShared> shared,
                                          std::optional<std::filesystem::path> node_dir) {
  auto error = co_await install_error(login::install_claude_code_for_client(node_dir));
  auto& state = sign_in_state(shared);
  auto job = state.claude_install_job.exchange(0);
  (void)state.notices.try_send(InternalNotice{job, Ended{std::move(error), "claude"}});
}

}  // namespace

asio::awaitable<void> login_timeout_task(NoticeSender notices, std::uint64_t job) {
  co_await rt::sleep(login::test_limit("VEMOR_TEST_LOGIN_CODE_MS", kCodeWait));
  (void)notices.try_send(InternalNotice{job, TimedOut{}});
}

void start_sign_in(const asio::any_io_executor& executor, const std::shared_ptr<SessionShared>& shared) {
  auto& state = sign_in_state(shared);
  if (auto setup = login::load_agent_setup(shared->settings->state_dir)) {
    std::lock_guard lock(state.agent_setup_lock);
    state.agent_setup = login_record(setup->auth);
  }
  if (state.notices_receiver) {
    auto receiver = std::move(*state.notices_receiver);
    state.notices_receiver.reset();
    rt::spawn(executor, sign_in_loop(shared, std::move(receiver)), "sign-in loop");
  }
  rt::spawn(executor, take_over_device_login(shared), "sign-in takeover watch");
}

asio::awaitable<void> start_agent_login(std::shared_ptr<SessionShared> shared) {
  bool other = co_await start_other_agents_login(shared, "");
  if (other) co_return;
  auto command = co_await login_host_command(shared);
  const auto& node_dir = shared->settings->node;
  auto executor = co_await asio::this_coro::executor;
  if (login::claude_cli_installed(command, node_dir)) {
    auto cli = login::locate_claude_cli(command, node_dir);
    auto slot = co_await sign_in_state(shared).login_dialog.lock();
    // The number first: whatever the old dialog reports while it dies is stale.
    auto job = next_login_job(shared);
    slot->reset();
    auto [kinds, kinds_receiver] = rt::Queue<login::LoginKind>::unbounded();
    rt::spawn(executor, job_progress_task(std::move(kinds_receiver), sign_in_state(shared).notices, job), "sign-in progress");
    auto dialog = login::claude_setup_token_pty(cli.program, cli.args, shared->settings->working_dir, node_dir,
                                                std::move(kinds));
    if (dialog) {
      logger().info("agent: přihlášení z aplikace začalo");
      slot->emplace(std::move(*dialog));
    } else {
      auto reason = dialog.error().joined();
      logger().warn("agent: přihlášení se nespustilo: {}", reason);
      set_agent_login_state(*shared, 4, "", std::move(reason));
    }
    co_return;
  }
  auto job = next_login_job(shared);
  co_await end_dialog(shared, job);
  set_agent_login_state(*shared, 5, "", "");
  // One installer at a time: a start while one runs takes its end over
  // instead of running npm once more (for up to ten minutes each).
  if (sign_in_state(shared).claude_install_job.exchange(job) != 0) co_return;
  logger().info("agent: Claude Code chybí, instaluji ho");
  rt::spawn(executor, claude_install_task(shared, node_dir), "Claude Code install");
}

asio::awaitable<void> handle_agent_login_code(std::shared_ptr<SessionShared> shared, std::string code) {
  std::string text(text::trim(code));
  auto vendor = login::key_vendor(text, false);
  if (!vendor && text.size() >= 3 && text.starts_with("sk-")) {
    bool codex = co_await agent_is_codex(shared);
    vendor = login::key_vendor(text, codex);
  }
  if (!vendor) {
    co_await send_code_to_dialog(shared, std::move(text));
  } else if (*vendor == login::KeyVendor::anthropic) {
    co_await anthropic_key(shared, std::move(text));
  } else if (*vendor == login::KeyVendor::google) {
    co_await google_key(shared, std::move(text));
  } else {
    co_await openai_key(shared, std::move(text));
  }
}

asio::awaitable<void> save_login_from_app(std::shared_ptr<SessionShared> shared, login::Prihlaseni sign_in,
                                          std::uint64_t job) {
  // The record before the file: the takeover watch must not take this
  // Server's own save for another's.
  auto& state = sign_in_state(shared);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state.agent_setup_lock);
    number = state.newest_save.fetch_add(1) + 1;
    state.agent_setup = login_record(sign_in);
    state.saves_running.fetch_add(1);
  }
  // Until the files are written the device's file still holds the sign-in
  // before this one, which the takeover watch must not take for another's.
  struct Running {
    std::atomic<std::uint64_t>& saves;
    ~Running() { saves.fetch_sub(1); }
  };
  std::optional<Running> running(std::in_place, state.saves_running);
  // Read and written (each file flushed) on the blocking pool: a busy disk
  // can take seconds over a flush, and a newer save (a key from another
  // phone) may be made meanwhile. That one is the sign-in in effect: this
  // one's files do not land over it, and it applies nothing once written.
  auto newest = [shared, number] { return sign_in_state(shared).newest_save.load() == number; };
  auto save = [state_dir = shared->settings->state_dir, sign_in, newest] {
    auto stored = login::load_agent_setup(state_dir);
    login::AgentSetup setup{sign_in, stored ? stored->claude : std::nullopt, stored ? stored->node : std::nullopt};
    return login::save_agent_setup(state_dir, setup, newest);
  };
  auto saved = co_await rt::blocking(std::move(save));
  running.reset();
  if (!saved) logger().warn("agent: přihlášení se nepodařilo uložit: {}", saved.error().joined());
  if (!newest()) co_return;
  const auto* token = std::get_if<login::Token>(&sign_in);
  const auto* key = std::get_if<login::Klic>(&sign_in);
  login::set_oauth_token(token ? std::optional(token->token) : std::nullopt);
  {
    auto host = co_await shared->agent_host.lock();
    host->set_api_key(key ? std::optional(key->api_key) : std::nullopt);
    if (host->gone()) {
      host->restart();
    } else {
      agent::to_agent::Credentials credentials;
      credentials.oauth_token = token ? token->token : "";
      credentials.api_key = key ? key->api_key : "";
      credentials.claude = login::claude_cli_path(host->spec().command, shared->settings->node).value_or("");
      (void)host->send(std::move(credentials));
    }
  }
  shared->agent_set_up.store(true);
  logger().info("agent: přihlášení z aplikace hotové");
  co_await publish_server_state(shared);
  // A sign-in started while the files were written (its link on the phones)
  // is what the phones follow: this one still counts, but says nothing.
  if (is_current_job(shared, job)) set_agent_login_state(*shared, 3, "", "");
}

asio::awaitable<void> choose_agent(std::shared_ptr<SessionShared> shared, std::string agent) {
  if (agent != "claude" && agent != "gemini" && agent != "codex") {
    logger().warn("agent: neznámý Agent „{}“", agent);
    co_return;
  }
  // The Agent is read under the hold too: a switch that waited for another
  // compares with the Agent that one chose.
  auto replacing = co_await sign_in_state(shared).host_replacing.lock();
  std::string current;
  {
    auto info = co_await shared->agent_info.lock();
    current = info->agent;
  }
  if (current != agent) {
    // Written and flushed on the blocking pool: a busy disk can take
    // seconds over the flush.
    auto save = [state_dir = shared->settings->state_dir, agent] {
      auto set_agent = [&agent](login::Choice& choice) {
        choice.agent = agent;
        return true;
      };
      return login::change_choice(state_dir, set_agent);
    };
    auto saved = co_await rt::blocking(std::move(save));
    if (!saved) logger().warn("agent: volbu Agenta se nepodařilo uložit: {}", saved.error().joined());
    // Emptied before the new host starts: ending the turns (a busy disk)
    // may take longer than its start, and what its "ready" offers must stay.
    {
      auto info = co_await shared->agent_info.lock();
      *info = AgentInfoState{agent, "", {}, {}};
    }
    // A sign-in waiting for the user signs in the Agent being left: finished
    // after the switch, it would start the new Agent's host again for a
    // sign-in that is not that Agent's (ending its turns) and show every
    // phone that Agent as signed in. It ends with the switch, and the phones
    // showing its link learn that it does not run any more. (A start from
    // now on reads the new Agent.)
    if (co_await end_waiting_sign_in(shared)) set_agent_login_state(*shared, 4, "", std::string(kNotRunning));
    // The new host comes before the turns end: ending a turn hands the next
    // waiting Prompt over, and the host being stopped would lose it. The
    // running turns are read right before the host is replaced: a turn
    // started while the switch waited elsewhere would have its Prompt with
    // the old host and be among none that end here, running for good.
    // A host that died just now may be ending its turns: they end with its
    // error, before they are read here, or with the switch, not with both.
    auto messages_held = co_await hold_host_messages(shared);
    auto running = co_await conversation_ids(shared, true);
    withdraw_hand_overs(*shared, running);
    {
      auto host = co_await shared->agent_host.lock();
      auto command = login::agent_host_script(host->spec().command, agent);
      host->restart_with(std::move(command));
      retire_host_starts(messages_held, host->generation());
    }
    messages_held.unlock();
    co_await end_turns(shared, std::move(running), "Agent byl přepnut");
    shared->agent_set_up.store(true);
    logger().info("agent: přepnuto na {}", agent);
  }
  co_await send_agent_info(shared);
  co_await publish_server_state(shared);
}

asio::awaitable<bool> agent_is_codex(std::shared_ptr<SessionShared> shared) {
  auto info = co_await shared->agent_info.lock();
  co_return info->agent == "codex";
}

asio::awaitable<void> take_over_device_login(std::shared_ptr<SessionShared> shared) {
  while (true) {
    co_await rt::sleep(kTakeoverInterval);
    auto& state = sign_in_state(shared);
    // A save of this Server's running at any time while the file is read
    // may leave in it the sign-in before that save: this look counts for
    // nothing.
    auto saves_before = state.newest_save.load();
    if (state.saves_running.load() != 0) continue;
    auto device = login::device_agent_setup();
    if (!device) continue;
    auto record = login_record(*device);
    {
      std::lock_guard lock(state.agent_setup_lock);
      if (state.saves_running.load() != 0 || state.newest_save.load() != saves_before) continue;
      if (state.agent_setup == record) continue;
    }
    logger().info("agent: přihlášení převzato od jiného Serveru na tomhle zařízení");
    auto job = next_login_job(shared);
    co_await end_dialog(shared, job);
    co_await save_login_from_app(shared, std::move(*device), job);
  }
}

LoginRecord login_record(const login::Prihlaseni& sign_in) {
  if (const auto* key = std::get_if<login::Klic>(&sign_in)) return {"api-key", digest_of(key->api_key)};
  if (const auto* token = std::get_if<login::Token>(&sign_in)) return {"oauth-token", digest_of(token->token)};
  return {"subscription", ""};
}

bool sign_in_running(SessionShared& shared) {
  std::lock_guard lock(shared.login_state_lock);
  auto phase = shared.login_state.phase;
  return phase == 1 || phase == 2 || phase == 5;
}

}  // namespace vemor::session
