// The schedule store: the list of schedules.json, loaded once at start and
// kept in memory behind the session's schedules lock, the whole file written
// again after every change. Also the timing: when a schedule falls due next.
//
// Every operation but loading runs with the schedules lock held; `now` is the
// caller's current time in seconds since 1970.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "server/src/schedules/records.h"

namespace vemor::schedules {

inline constexpr std::uint32_t kMinimumIntervalMinutes = 5;
inline constexpr std::size_t kHistoryLength = 20;
// Names longer than this many characters are cut and end in "…" when saved,
// as a Conversation's topic is: every list of schedules then stays small.
inline constexpr std::size_t kNameLength = 200;

struct ScheduleStore {
  // <state dir>/schedules.json
  std::filesystem::path path;
  // In the file's order; new schedules are appended, replaced ones keep
  // their place.
  std::vector<Schedule> schedules;
  // Why a file that was there did not load. Until the first save sets it
  // aside as schedules.json.bad, it is the only copy of those schedules.
  std::optional<std::string> load_error;
};

// Loads <state dir>/schedules.json. A missing file is an empty list; a file
// that cannot be read, is not UTF-8 or does not parse gives an empty list
// too, remembered for the first save. Never fails, logs nothing.
ScheduleStore schedules_path(const std::filesystem::path& state_dir);

// Writes the whole list through schedules.tmp (flushed, renamed, folder
// flushed). The error has the context "zápis plánů".
Result<void> save_schedules(ScheduleStore& store);

// Adds a schedule the Client sent (an empty or unknown id: a new one with a
// fresh id, at the end) or replaces the one with its id in place, keeping
// its run state. Name and text are trimmed, the name cut to kNameLength
// characters; an empty name or text and an interval under 5 minutes are
// refused without a change. The Client's run state is ignored. Returns the
// id; a failed save returns its error, the change staying in memory.
Result<std::string> upsert_schedule(ScheduleStore& store, Schedule schedule, std::uint64_t now);

// Removes every schedule with the id; the file is written only when one was.
Result<bool> delete_schedule(ScheduleStore& store, std::string_view id);

// The enabled schedules whose time has come: each gets lastRunUnix = now and
// its next time from now (so runs missed while the Server was stopped make
// one run). Copies, in list order; the file is written once when any was due.
// A next time further ahead than its timing can reach from now (the clock
// went back) is counted again from now, and written too.
std::vector<Schedule> take_due_schedules(ScheduleStore& store, std::uint64_t now);

// Puts the Run at the front of the schedule's history (at most 20 kept) with
// its result and Conversation. A schedule deleted meanwhile takes nothing.
void record_run(ScheduleStore& store, std::string_view id, Run run, std::string conversation);

// When the schedule falls due next after `now`: an interval of at least 5
// minutes from now, or the next listed weekday's minute in the fixed local
// offset, strictly after now.
std::uint64_t next_schedule_run(const When& when, std::int32_t utc_offset_min, std::uint64_t now);

// The first schedule with exactly this id, if any.
Schedule* find_schedule(ScheduleStore& store, std::string_view id);

}  // namespace vemor::schedules
