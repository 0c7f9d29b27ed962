#include "server/src/session/agent_login_vendors.h"

#include <asio/this_coro.hpp>

#include "platform/rt/task.h"
#include "server/src/login/agent_choice.h"
#include "server/src/login/antigravity.h"
#include "server/src/login/codex.h"
#include "server/src/login/credentials.h"
#include "server/src/login/gemini_settings.h"
#include "server/src/session/agent_handler.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {

asio::awaitable<std::vector<std::string>> vendor_host_command(std::shared_ptr<SessionShared> shared) {
  auto host = co_await shared->agent_host.lock();
  co_return host->spec().command;
}

asio::awaitable<void> empty_dialog_slot(std::shared_ptr<SessionShared> shared) {
  auto slot = co_await sign_in_state(shared).login_dialog.lock();
  slot->reset();
}

}  // namespace

asio::awaitable<void> codex_login_from_app(std::shared_ptr<SessionShared> shared, std::optional<std::string> api_key,
                                           bool after_install) {
  auto executor = co_await asio::this_coro::executor;
  auto command = co_await vendor_host_command(shared);
  auto job = next_login_job(shared);
  co_await empty_dialog_slot(shared);
  {
    std::lock_guard lock(sign_in_state(shared).codex_login_stop_lock);
    sign_in_state(shared).codex_login_stop.reset();
  }
  const auto& node_dir = shared->settings->node;
  bool available = co_await login::codex_cli_available(command, node_dir);
  // Another phone started a sign-in while the CLI was probed: this start is
  // over, whatever its probe found, and starts nothing (no install either).
  if (!is_current_job(shared, job)) co_return;
  // So it is when a phone chose another Agent meanwhile: the switch found
  // nothing of this start's to end, and a sign-in started now would sign in
  // the Agent it left and, once done, start the new one's host again.
  bool codex = co_await agent_is_codex(shared);
  if (!codex) co_return;
  if (available) {
    auto [stop, stop_receiver] = rt::Queue<bool>::unbounded();
    {
      std::lock_guard lock(sign_in_state(shared).codex_login_stop_lock);
      // Another phone started a sign-in while the CLI was probed: this one
      // is over, and its handle must not end the newer one's.
      if (!is_current_job(shared, job)) co_return;
      sign_in_state(shared).codex_login_stop = std::move(stop);
      sign_in_state(shared).codex_login_job = job;
    }
    auto [kinds, kinds_receiver] = rt::Queue<login::LoginKind>::unbounded();
    rt::spawn(executor, job_progress_task(std::move(kinds_receiver), sign_in_state(shared).notices, job), "sign-in progress");
    logger().info("agent: přihlášení Codexu z aplikace začalo");
    auto cli = login::locate_codex_cli(command);
    rt::spawn(executor,
              login::codex_login_with_timeout(std::move(cli), shared->settings->working_dir, node_dir,
                                              std::move(api_key), std::move(kinds), std::move(stop_receiver)),
              "Codex sign-in task");
    co_return;
  }
  if (after_install) {
    set_agent_login_state(*shared, 4, "", "Codex se nainstaloval, ale Server ho nenašel.");
    co_return;
  }
  logger().info("agent: Codex CLI chybí, instaluji ho");
  set_agent_login_state(*shared, 5, "", "");
  auto install = login::install_codex_cli(node_dir);
  rt::spawn(executor, job_end_task(sign_in_state(shared).notices, job, "codex", std::move(install)), "Codex CLI install");
}

asio::awaitable<void> gemini_login_from_app(std::shared_ptr<SessionShared> shared, bool after_install) {
  auto executor = co_await asio::this_coro::executor;
  // The number before the key is forgotten: a key sent from another phone
  // while the file is written comes after this start, and this start is
  // then over. A running dialog ends with the number taken, as at every
  // start: a code typed into it meanwhile would count as this job's.
  auto job = next_login_job(shared);
  co_await empty_dialog_slot(shared);
  // Forgotten (the file flushed) on the blocking pool: a busy disk can take
  // seconds over a flush.
  auto forget = [state_dir = shared->settings->state_dir] {
    auto forget_key = [](login::Choice& choice) {
      if (!choice.gemini_api_key) return false;
      choice.gemini_api_key.reset();
      return true;
    };
    return login::change_choice(state_dir, forget_key);
  };
  auto forgotten = co_await rt::blocking(std::move(forget));
  if (!forgotten) logger().warn("agent: klíč k Gemini se nepodařilo zapomenout: {}", forgotten.error().joined());
  // The newer key is kept and in effect: it is not cleared here.
  if (!is_current_job(shared, job)) co_return;
  login::set_gemini_key(std::nullopt);
  auto command = co_await vendor_host_command(shared);
  const auto& node_dir = shared->settings->node;
  bool available = co_await login::antigravity_cli_available(command, node_dir);
  // Another phone started a sign-in while the CLI was probed: the newer one
  // is what the phones show, and this start starts nothing, not even an
  // install.
  if (!is_current_job(shared, job)) co_return;
  if (!available) {
    if (after_install) {
      set_agent_login_state(*shared, 4, "", "Antigravity CLI se nainstalovalo, ale Server ho nenašel.");
      co_return;
    }
    logger().info("agent: Antigravity CLI chybí, instaluji ho");
    set_agent_login_state(*shared, 5, "", "");
    auto install = login::install_antigravity_cli();
    rt::spawn(executor, job_end_task(sign_in_state(shared).notices, job, "gemini", std::move(install)),
              "Antigravity CLI install");
    co_return;
  }
  auto [kinds, kinds_receiver] = rt::Queue<login::LoginKind>::unbounded();
  rt::spawn(executor, job_progress_task(std::move(kinds_receiver), sign_in_state(shared).notices, job), "sign-in progress");
  auto cli = login::locate_antigravity_cli(command);
  // The CLI signs in to the account only with its settings off the key,
  // written and flushed on the blocking pool: a busy disk can take seconds
  // over a flush. The dialog starts here, its child tied to this thread.
  // Another phone's sign-in (a key) may overtake this one meanwhile: the
  // settings are then the newer one's, and this start starts nothing.
  auto still_current = [shared, job] { return is_current_job(shared, job); };
  auto account_use = [still_current] { return login::write_gemini_settings(false, still_current); };
  auto switched = co_await rt::blocking(std::move(account_use));
  if (!is_current_job(shared, job)) co_return;
  auto dialog = switched ? login::antigravity_login_pty(cli, shared->settings->working_dir, node_dir, std::move(kinds))
                         : Result<login::LoginDialog>(std::unexpected(std::move(switched.error())));
  if (!dialog) {
    auto reason = dialog.error().joined();
    logger().warn("agent: přihlášení Gemini se nespustilo: {}", reason);
    set_agent_login_state(*shared, 4, "", std::move(reason));
    co_return;
  }
  logger().info("agent: přihlášení Gemini z aplikace začalo");
  auto slot = co_await sign_in_state(shared).login_dialog.lock();
  // A start that took the number while this one waited for the slot keeps
  // the slot; this dialog ends as it is dropped. So it does when the phone
  // chose another Agent meanwhile: the switch ended what the slot held, and
  // this sign-in is of the Agent it left.
  if (!is_current_job(shared, job)) co_return;
  bool gemini = co_await agent_is_gemini(shared);
  if (!gemini) co_return;
  slot->emplace(std::move(*dialog));
}

}  // namespace vemor::session
