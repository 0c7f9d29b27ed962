#include "server/src/schedules/store.h"

#include <cstdio>

#include <algorithm>

#include "kernel/src/topic.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vemor::schedules {

namespace {

log::Logger& logger() {
  static auto& l = log::get("server::schedules");
  return l;
}

constexpr std::string_view kSaveContext = "zápis plánů";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// 0 = Monday; day 0 (1970-01-01) was a Thursday.
std::int64_t weekday(std::int64_t day) { return ((day + 3) % 7 + 7) % 7; }

// The furthest after `now` that next_schedule_run can put the schedule: its
// interval, or for a daily timing the listed minute up to seven days after
// today. A daily time within reach stays even after the clock went back, so
// that a day the clock goes through twice does not run twice.
std::uint64_t longest_wait(const When& when) {
  if (const auto* interval = std::get_if<IntervalWhen>(&when)) {
    return std::uint64_t{std::max(interval->minutes, kMinimumIntervalMinutes)} * 60;
  }
  return 8 * 86400;
}

std::string new_id() { return text::hex(crypto::random_bytes(8)); }

void save_or_warn(ScheduleStore& store) {
  if (auto saved = save_schedules(store); !saved) logger().warn("plány: {}", saved.error().joined());
}

}  // namespace

ScheduleStore schedules_path(const std::filesystem::path& state_dir) {
  ScheduleStore store;
  store.path = state_dir / "schedules.json";
  auto content = fs::read_file(store.path);
  if (!content) {
    if (content.error().kind() != ErrorKind::not_found) store.load_error = content.error().joined();
    return store;
  }
  if (!text::is_utf8(*content)) {
    store.load_error = "the file is not UTF-8";
    return store;
  }
  auto schedules = read_schedules(*content);
  if (!schedules) {
    store.load_error = schedules.error().joined();
    return store;
  }
  store.schedules = std::move(*schedules);
  return store;
}

Result<void> save_schedules(ScheduleStore& store) {
  auto text = TRY(write_schedules(store.schedules).context(std::string(kSaveContext)));
  if (store.load_error) {
    // The file that did not load is kept beside, not written over.
    auto bad = store.path;
    bad += ".bad";
    if (std::rename(store.path.c_str(), bad.c_str()) != 0 && errno != ENOENT) {
      Error error = Error::from_errno();
      error.context(fmt::format("{} nejde odložit do {}", store.path.string(), bad.string()));
      error.context(std::string(kSaveContext));
      return fail(std::move(error));
    }
    logger().warn("plány: {} nešel načíst ({}), odložen jako {}", store.path.string(), *store.load_error,
                  bad.string());
    store.load_error.reset();
  }
  auto temp = store.path;
  temp.replace_extension("tmp");
  TRY(fs::write_file_atomic(store.path, text, {.temp_name = temp.filename().string()})
          .context(std::string(kSaveContext)));
  return {};
}

Schedule* find_schedule(ScheduleStore& store, std::string_view id) {
  auto at = std::find_if(store.schedules.begin(), store.schedules.end(),
                         [&](const Schedule& s) { return s.id == id; });
  return at == store.schedules.end() ? nullptr : &*at;
}

Result<std::string> upsert_schedule(ScheduleStore& store, Schedule schedule, std::uint64_t now) {
  schedule.name = conversation::cut_chars(text::trim(schedule.name), kNameLength);
  schedule.text = std::string(text::trim(schedule.text));
  if (schedule.name.empty()) return fail("plán nemá jméno");
  if (schedule.text.empty()) return fail("plán nemá co spustit");
  if (auto* interval = std::get_if<IntervalWhen>(&schedule.when);
      interval && interval->minutes < kMinimumIntervalMinutes) {
    return failf("nejkratší interval je {} minut", kMinimumIntervalMinutes);
  }
  schedule.next_run_unix = next_schedule_run(schedule.when, schedule.utc_offset_min, now);

  std::string id;
  if (Schedule* old = schedule.id.empty() ? nullptr : find_schedule(store, schedule.id)) {
    schedule.last_run_unix = old->last_run_unix;
    schedule.last_result = std::move(old->last_result);
    schedule.last_ok = old->last_ok;
    schedule.conversation = std::move(old->conversation);
    schedule.history = std::move(old->history);
    id = schedule.id;
    *old = std::move(schedule);
  } else {
    schedule.id = new_id();
    schedule.last_run_unix = 0;
    schedule.last_result.clear();
    schedule.last_ok.reset();
    schedule.conversation.clear();
    schedule.history.clear();
    id = schedule.id;
    store.schedules.push_back(std::move(schedule));
  }
  TRY(save_schedules(store));
  return id;
}

Result<bool> delete_schedule(ScheduleStore& store, std::string_view id) {
  auto removed = std::erase_if(store.schedules, [&](const Schedule& s) { return s.id == id; });
  if (removed == 0) return false;
  TRY(save_schedules(store));
  return true;
}

std::vector<Schedule> take_due_schedules(ScheduleStore& store, std::uint64_t now) {
  std::vector<Schedule> due;
  bool recounted = false;
  for (auto& schedule : store.schedules) {
    if (!schedule.enabled) continue;
    if (schedule.next_run_unix > now) {
      // Further ahead than the timing reaches from now: the clock has gone
      // back since this time was counted (or it ran ahead and was put
      // right). Left as it is, the schedule would keep silent for as long
      // as the clock went back, years for a clock reset to the past.
      if (schedule.next_run_unix - now > longest_wait(schedule.when)) {
        schedule.next_run_unix = next_schedule_run(schedule.when, schedule.utc_offset_min, now);
        recounted = true;
      }
      continue;
    }
    schedule.last_run_unix = now;
    schedule.next_run_unix = next_schedule_run(schedule.when, schedule.utc_offset_min, now);
    due.push_back(schedule);
  }
  if (!due.empty() || recounted) save_or_warn(store);
  return due;
}

void record_run(ScheduleStore& store, std::string_view id, Run run, std::string conversation) {
  Schedule* schedule = find_schedule(store, id);
  if (!schedule) return;
  schedule->last_result = run.result;
  schedule->last_ok = run.ok;
  schedule->conversation = std::move(conversation);
  schedule->history.insert(schedule->history.begin(), std::move(run));
  if (schedule->history.size() > kHistoryLength) schedule->history.resize(kHistoryLength);
  save_or_warn(store);
}

std::uint64_t next_schedule_run(const When& when, std::int32_t utc_offset_min, std::uint64_t now) {
  if (const auto* interval = std::get_if<IntervalWhen>(&when)) {
    std::uint64_t minutes = std::max(interval->minutes, kMinimumIntervalMinutes);
    return now + minutes * 60;
  }
  const auto& daily = std::get<DailyWhen>(when);
  const std::int64_t offset = std::int64_t{utc_offset_min} * 60;
  const std::int64_t local = static_cast<std::int64_t>(now) + offset;
  const std::int64_t day = floor_div(local, 86400);
  const std::int64_t minute = std::min<std::int64_t>(daily.minute_of_day, 1439);
  for (std::int64_t k = 0; k <= 7; ++k) {
    std::int64_t candidate = (day + k) * 86400 + minute * 60;
    if (candidate <= local) continue;
    if (!daily.days.empty() &&
        std::find(daily.days.begin(), daily.days.end(), weekday(day + k)) == daily.days.end()) {
      continue;
    }
    std::int64_t at = candidate - offset;
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  return now + 86400;
}

}  // namespace vemor::schedules
