#include "server/src/session/task_handover.h"

#include <limits>

#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/cli/catalogue.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/language.h"
#include "server/src/session/prompt.h"
#include "server/src/session/recording.h"
#include "server/src/session/server_state.h"
#include "server/src/tasks/tasks_control.h"

namespace vemor::session {

namespace {

namespace m = messages;
using Entries = std::vector<TaskQueueEntry>;
// A Conversation's entry in a table of tasks; nothing for none.
using Entry = std::optional<Entries>;
using EntriesTable = rt::Mutex<PerConversation<Entries>>;

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

// Puts `value` as the Conversation's entry (removes it for nothing) and
// gives back what was there. An entry is put under the store's hold and only
// for a Conversation that is still there: its deletion takes its entries out
// once, and one put back after it (what a turn's end leaves of the queue, a
// refused hand-over's earlier batch) would stay for good.
asio::awaitable<Entry> put_entry(std::shared_ptr<SessionShared> shared, EntriesTable SessionShared::*table,
                                 m::ConversationId id, Entry value) {
  std::optional<decltype(shared->store)::Guard> store;
  if (value) {
    auto held = co_await shared->store.lock();
    if (!held->conversation(id)) value.reset();
    store.emplace(std::move(held));
  }
  auto entries = co_await ((*shared).*table).lock();
  Entry old;
  if (auto found = entries->find(id); found != entries->end()) {
    old = std::move(found->second);
    entries->erase(found);
  }
  if (value) entries->emplace(id, std::move(*value));
  co_return old;
}

asio::awaitable<void> tell_clients_tasks_changed(std::shared_ptr<SessionShared> shared) {
  m::ControlMessage changed = m::TasksChanged{};
  (void)co_await broadcast_to_clients(shared, std::move(changed));
}

// The batch goes with the Prompt: it waits in the Conversation's queue with
// it and goes to review at the end of the Prompt's own turn. When the Prompt
// is not queued for the Agent (refused, answered by the guide) or cannot be
// placed, the queue comes back as it was when `queue_before` holds its
// earlier entry.
asio::awaitable<Result<void>> hand_over(std::shared_ptr<SessionShared> shared, m::ConversationId id, std::string text,
                                        Entries batch, std::optional<Entry> queue_before) {
  std::vector<std::string> no_attachments;
  auto outcome = co_await submit_prompt(shared, id, std::move(text), std::move(no_attachments), 0, false,
                                        std::move(batch), PromptSource::server);
  bool queued = outcome && outcome->kind == SubmitOutcome::Kind::queued;
  if (!queued && queue_before) {
    (void)co_await put_entry(shared, &SessionShared::task_queue, id, std::move(*queue_before));
  }
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> dispatch_tasks(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                             messages::TasksDispatch request) {
  tasks::TaskSelection selection;
  if (request.task != 0) {
    auto number = tasks_control::task_number(request.task);
    if (!number) co_return Result<void>();  // no task can have it
    selection = tasks::selection::One{*number};
  } else {
    selection = tasks::selection::States{request.states};
  }
  auto language = co_await client_language(shared, fingerprint);
  auto project = shared->settings->working_dir;
  auto build = [project, selection, language] { return tasks::build_tasks_prompt(project, selection, language); };
  auto prompt = co_await rt::blocking(std::move(build));
  if (!prompt) co_return Result<void>();

  auto target = optional_conversation_id(request.conversation);
  if (!target) {
    auto store = co_await shared->store.lock();
    auto current = co_await current_conversation(&*store);
    if (!current) co_return fail(std::move(current.error()));
    target = *current;
  }

  std::optional<Entry> queue_before;
  if (request.task == 0) {
    Entry rest;
    if (!prompt->rest.empty()) rest = std::move(prompt->rest);
    queue_before = co_await put_entry(shared, &SessionShared::task_queue, *target, std::move(rest));
  }
  auto handed =
      co_await hand_over(shared, *target, std::move(prompt->text), std::move(prompt->batch), std::move(queue_before));
  co_return handed;
}

asio::awaitable<Result<void>> tasks_after_turn(std::shared_ptr<SessionShared> shared,
                                               messages::ConversationId conversation) {
  const auto& settings = *shared->settings;
  auto project = settings.working_dir;
  auto id = conversation;

  // A Conversation in a run of automatic turns makes no tasks of its plans.
  bool automatic = false;
  if (settings.watchdog) {
    auto runs = co_await shared->watchdog_runs.lock();
    automatic = runs->contains(id);
  }

  // The plan's lock is held while its tasks are written and announced.
  {
    auto plans = co_await shared->turn_plans.lock();
    auto found = plans->find(id);
    if (found != plans->end()) {
      auto record = std::move(found->second);
      plans->erase(found);
      if (!record.tasks_made && !record.items.empty() && !automatic) {
        auto now = now_seconds();
        auto make = [project, hex = text::hex(id), items = std::move(record.items), now] {
          tasks_control::tasks_from_plan(project, hex, items, now);
        };
        co_await rt::blocking(std::move(make));
        co_await tell_clients_tasks_changed(shared);
      }
    }
  }

  // The turn's tasks to review, under their lock likewise.
  {
    auto running = co_await shared->turn_tasks.lock();
    auto found = running->find(id);
    if (found != running->end()) {
      auto batch = std::move(found->second);
      running->erase(found);
      auto now = now_seconds();
      auto review = [project, batch = std::move(batch), now] {
        tasks_control::mark_tasks_for_review(project, batch, now);
      };
      co_await rt::blocking(std::move(review));
      co_await tell_clients_tasks_changed(shared);
    }
  }

  // The next batch of the queue; when one goes out, the watchdog waits.
  Entry no_entry;
  auto queued = co_await put_entry(shared, &SessionShared::task_queue, id, std::move(no_entry));
  if (queued) {
    auto language = co_await first_client_language(shared);
    auto build = [project, entries = std::move(*queued), language] {
      return tasks::build_tasks_prompt(project, tasks::selection::Queue{entries}, language);
    };
    auto prompt = co_await rt::blocking(std::move(build));
    if (prompt) {
      logger().info("fronta úkolů: posílám dalších {} (zbývá {})", prompt->batch.size(), prompt->rest.size());
      if (!prompt->rest.empty()) {
        (void)co_await put_entry(shared, &SessionShared::task_queue, id, Entry(std::move(prompt->rest)));
      }
      std::optional<Entry> queue_stays;
      auto handed =
          co_await hand_over(shared, id, std::move(prompt->text), std::move(prompt->batch), std::move(queue_stays));
      co_return handed;
    }
  }

  if (!settings.watchdog) co_return Result<void>();
  std::uint32_t run = 0;
  {
    // Counted under the store's hold, only for a Conversation that is still
    // there: one deleted since its turn ended has had its count taken out,
    // and a count made now would stay for good.
    auto store = co_await shared->store.lock();
    if (!store->conversation(id)) co_return Result<void>();
    auto runs = co_await shared->watchdog_runs.lock();
    auto& count = (*runs)[id];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    run = count;
  }
  auto language = co_await first_client_language(shared);
  if (run > settings.watchdog_max_runs) {
    logger().info("hlídač: {} běhů po sobě je strop, zastavuji se — další zadání čeká na člověka",
                  settings.watchdog_max_runs);
    auto note = catalogue::translate(catalogue::catalogue_for_language(language),
                                     "The watchdog stopped after {0} runs. The remaining tasks are waiting for you.",
                                     {std::to_string(settings.watchdog_max_runs)});
    m::AgentEvent event = m::TextDelta{std::move(note)};
    auto recorded = co_await record_event(shared, id, std::move(event));
    if (!recorded) co_return fail(std::move(recorded.error()));
    co_return Result<void>();
  }
  auto build = [project, language] { return tasks_control::next_tasks_prompt(project, language); };
  auto prompt = co_await rt::blocking(std::move(build));
  if (!prompt) {
    auto runs = co_await shared->watchdog_runs.lock();
    runs->erase(id);
    co_return Result<void>();
  }
  logger().info("hlídač: posílám {} úkolů (běh {})", prompt->batch.size(), run);
  std::optional<Entry> queue_stays;
  auto handed =
      co_await hand_over(shared, id, std::move(prompt->text), std::move(prompt->batch), std::move(queue_stays));
  co_return handed;
}

}  // namespace vemor::session
