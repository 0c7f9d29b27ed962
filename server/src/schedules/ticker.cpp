#include "server/src/schedules/ticker.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <asio/this_coro.hpp>

#include "kernel/src/topic.h"
#include "platform/rt/lock.h"
#include "platform/rt/task.h"
#include "server/src/cli/catalogue.h"
#include "server/src/schedules/command.h"
#include "server/src/schedules/store.h"
#include "server/src/session/language.h"
#include "server/src/session/prompt.h"
#include "server/src/session/recording.h"
#include "server/src/session/schedule_requests.h"
#include "server/src/cli/settings.h"
#include "server/src/state/store.h"

namespace vemor::schedules {

namespace {

using session::SessionShared;

std::chrono::steady_clock::duration shortened(const char* variable, std::chrono::steady_clock::duration standard) {
  const char* value = std::getenv(variable);
  if (!value) return standard;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || ms == 0) return standard;
  return std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(ms), standard);
}

// The commands running now, so that the Server's end can kill them. One
// Server per process.
struct RunningCommands {
  std::mutex lock;
  bool closed = false;
  std::uint64_t count = 0;
  std::map<std::uint64_t, process::Killer> killers;
};

RunningCommands& running() {
  static RunningCommands commands;
  return commands;
}

bool runs_closed() {
  std::lock_guard lock(running().lock);
  return running().closed;
}

struct Registration {
  std::uint64_t number = 0;
  ~Registration() {
    std::lock_guard lock(running().lock);
    running().killers.erase(number);
  }
};

// Records an event in the Conversation; only whether that worked matters here.
asio::awaitable<Result<void>> record(std::shared_ptr<SessionShared> shared, messages::ConversationId id,
                                     messages::AgentEvent event) {
  auto recorded = co_await session::record_event(shared, id, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return Result<void>();
}

// `conversation` is the one the run used. A run that failed has none to
// give: the schedule keeps the Conversation it names now, which another run
// of it may have made or recorded meanwhile.
asio::awaitable<void> record_result(std::shared_ptr<SessionShared> shared, std::string id, Run run,
                                    std::optional<std::string> conversation) {
  auto store = co_await shared->schedules.lock();
  // The file is flushed on the blocking pool, the lock held until it is
  // written: saves go to disk in the order of their changes.
  ScheduleStore* held = &*store;
  auto record = [held, &id, &run, &conversation] {
    if (!conversation) {
      const Schedule* now = find_schedule(*held, id);
      conversation = now ? now->conversation : std::string();
    }
    record_run(*held, id, std::move(run), std::move(*conversation));
  };
  co_await rt::blocking(std::move(record));
}

// Runs choose their Conversations one at a time. One Server per process.
rt::Mutex<bool>& choosing() {
  static rt::Mutex<bool> lock(false);
  return lock;
}

// The schedule's Conversation when it still exists, else a new one with the
// schedule's topic. Runs of one schedule may overlap (run again while a
// command still goes, two phones asking at once): the schedule as it stands
// now names its Conversation, and a new one goes into it at once, so a run
// that starts meanwhile takes it instead of making a Conversation of its own.
asio::awaitable<Result<messages::ConversationId>> choose_conversation(std::shared_ptr<SessionShared> shared,
                                                                      std::string schedule_id, std::string current,
                                                                      std::string name) {
  auto one_at_a_time = co_await choosing().lock();
  {
    auto schedules = co_await shared->schedules.lock();
    if (const Schedule* now = find_schedule(*schedules, schedule_id)) current = now->conversation;
  }
  auto known = session::optional_conversation_id(current);
  messages::ConversationId id{};
  bool created = false;
  {
    auto store = co_await shared->store.lock();
    if (known && store->conversation(*known)) {
      id = *known;
    } else {
      // Its folder is made and flushed on the blocking pool.
      store::Store* held = &*store;
      auto make = [held] { return held->create_conversation(session::unix_now()); };
      auto made = co_await rt::blocking(std::move(make));
      if (!made) co_return fail(std::move(made.error()));
      id = *made;
      created = true;
    }
  }
  if (created) {
    {
      // Saved at once, not only with the run's record: a Server that ends
      // before then (its command ended with it, or killed) would otherwise
      // start with the schedule naming none, and its next run would make a
      // second Conversation. A failed save is tried again by the record.
      auto schedules = co_await shared->schedules.lock();
      if (Schedule* now = find_schedule(*schedules, schedule_id)) {
        now->conversation = store::id_hex(id);
        ScheduleStore* held = &*schedules;
        auto save = [held] { (void)save_schedules(*held); };
        co_await rt::blocking(std::move(save));
      }
    }
    one_at_a_time.unlock();
    auto language = co_await session::first_client_language(shared);
    auto topic = catalogue::translate(catalogue::catalogue_for_language(language), "Scheduled: {0}", {name});
    messages::AgentEvent event = messages::ConversationTopic{conversation::cut_topic(topic)};
    auto recorded = co_await record(shared, id, std::move(event));
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  co_return id;
}

// The text goes to the Agent as a Prompt in the Conversation; the run ends
// once it is taken (the Agent's work shows in the Conversation). A refusal
// (the Agent cannot work, the disk is full) is recorded as a run that failed
// with its reason, keeping the Conversation for the next run.
asio::awaitable<Result<void>> run_agent(std::shared_ptr<SessionShared> shared, Schedule schedule, bool manual,
                                        messages::ConversationId id, std::string conversation,
                                        const catalogue::MessageTable* table) {
  auto now = session::unix_now();
  messages::AgentEvent event = messages::ScheduledRun{schedule.name, "", now, now, std::nullopt, false, ""};
  auto recorded = co_await record(shared, id, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  std::vector<std::string> no_attachments;
  auto submitted = co_await session::submit_prompt(shared, id, schedule.text, std::move(no_attachments), 0, false,
                                                   {}, session::PromptSource::server);
  if (!submitted) co_return fail(std::move(submitted.error()));
  Run run{schedule.last_run_unix, session::unix_now(), true, catalogue::translate_plain(table, "handed to the Agent"),
          manual, ""};
  if (submitted->kind == session::SubmitOutcome::Kind::refused) {
    run.ok = false;
    run.result = std::move(submitted->refusal_text);
  }
  co_await record_result(shared, schedule.id, std::move(run), std::move(conversation));
  co_return Result<void>();
}

asio::awaitable<Result<void>> run_command_schedule(std::shared_ptr<SessionShared> shared, Schedule schedule,
                                                   bool manual, messages::ConversationId id,
                                                   std::string conversation, const catalogue::MessageTable* table) {
  auto started = session::unix_now();
  auto registration = std::make_shared<Registration>();
  auto register_killer = [registration](process::Killer killer) {
    std::lock_guard lock(running().lock);
    if (running().closed) {
      killer.kill_group();
      return;
    }
    registration->number = ++running().count;
    running().killers.emplace(registration->number, std::move(killer));
  };
  auto outcome = co_await run_command(schedule.text, shared->settings->working_dir, timing().command_limit,
                                      register_killer);
  if (runs_closed()) co_return Result<void>();

  std::string result;
  bool ok = false;
  if (outcome.timed_out) {
    result = catalogue::translate(table, "timed out after {0} minutes", {"30"});
  } else if (!outcome.finished || !outcome.exit_code) {
    result = catalogue::translate_plain(table, "the command did not finish");
  } else {
    result = catalogue::translate(table, "exit code {0}", {std::to_string(*outcome.exit_code)});
    ok = *outcome.exit_code == 0;
  }
  messages::AgentEvent event = messages::ScheduledRun{schedule.name,     schedule.text,     started,
                                                      session::unix_now(), outcome.exit_code, outcome.timed_out,
                                                      outcome.output};
  auto recorded = co_await record(shared, id, std::move(event));
  if (!recorded) co_return fail(std::move(recorded.error()));
  Run run{schedule.last_run_unix, session::unix_now(), ok, std::move(result), manual,
          main::clip_text_tail(outcome.output, kRunOutputBytes)};
  co_await record_result(shared, schedule.id, std::move(run), std::move(conversation));
  co_return Result<void>();
}

asio::awaitable<Result<void>> carry_out(std::shared_ptr<SessionShared> shared, Schedule schedule, bool manual) {
  auto chosen = co_await choose_conversation(shared, schedule.id, schedule.conversation, schedule.name);
  if (!chosen) co_return fail(std::move(chosen.error()));
  auto conversation = store::id_hex(*chosen);
  auto language = co_await session::first_client_language(shared);
  const auto* table = catalogue::catalogue_for_language(language);
  if (schedule.kind == ScheduleKind::agent) {
    auto done = co_await run_agent(shared, std::move(schedule), manual, *chosen, std::move(conversation), table);
    co_return done;
  }
  auto done = co_await run_command_schedule(shared, std::move(schedule), manual, *chosen, std::move(conversation),
                                            table);
  co_return done;
}

}  // namespace

const Timing& timing() {
  static const Timing value = [] {
    Timing t;
    t.tick = shortened("VEMOR_TEST_SCHEDULE_TICK_MS", t.tick);
    t.command_limit = shortened("VEMOR_TEST_COMMAND_LIMIT_MS", t.command_limit);
    return t;
  }();
  return value;
}

asio::awaitable<void> run_schedule(std::shared_ptr<SessionShared> shared, Schedule schedule, bool manual) {
  session::logger().info("plány: spouštím „{}“", schedule.name);
  auto done = co_await carry_out(shared, schedule, manual);
  if (!done) {
    auto chain = done.error().joined();
    session::logger().warn("plány: „{}“ selhal — {}", schedule.name, chain);
    Run run{schedule.last_run_unix, session::unix_now(), false, chain, manual, ""};
    co_await record_result(shared, schedule.id, std::move(run), std::nullopt);
  }
  co_await session::send_schedules_list(shared);
}

asio::awaitable<void> schedule_ticker(std::shared_ptr<SessionShared> shared) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    (void)co_await shared->schedules_changed.wait_for(timing().tick);
    if (runs_closed()) co_return;

    std::vector<std::string> asked;
    {
      auto queue = co_await shared->schedule_requests.lock();
      asked.swap(*queue);
    }
    std::vector<std::pair<Schedule, bool>> items;
    {
      auto store = co_await shared->schedules.lock();
      // Flushed on the blocking pool with the lock held, as every save.
      ScheduleStore* held = &*store;
      auto take = [held, &asked, &items] {
        for (auto& due : take_due_schedules(*held, session::unix_now())) items.emplace_back(std::move(due), false);
        for (const auto& id : asked) {
          Schedule* schedule = find_schedule(*held, id);
          if (!schedule) continue;
          schedule->last_run_unix = session::unix_now();
          items.emplace_back(*schedule, true);
          (void)save_schedules(*held);
        }
      };
      co_await rt::blocking(std::move(take));
    }
    for (auto& [schedule, manual] : items) {
      rt::spawn(executor, run_schedule(shared, std::move(schedule), manual), "schedule run");
    }
  }
}

void stop_schedule_runs() {
  std::map<std::uint64_t, process::Killer> killers;
  {
    std::lock_guard lock(running().lock);
    running().closed = true;
    killers.swap(running().killers);
  }
  for (auto& [number, killer] : killers) killer.kill_group();
}

}  // namespace vemor::schedules

namespace vemor::session {

void spawn_schedule_ticker(const asio::any_io_executor& executor, std::shared_ptr<SessionShared> shared) {
  rt::spawn(executor, schedules::schedule_ticker(std::move(shared)), "schedule ticker");
}

}  // namespace vemor::session
