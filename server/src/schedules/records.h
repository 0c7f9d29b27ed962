// The records of schedules and their two JSON forms: the pretty list of
// schedules.json, and the compact texts of the Control messages (a Request in
// Schedules from the Client, a ScheduleListReply in SchedulesState to it).
// Keys are camel case; one set of reading rules serves the file and the
// requests (platform/json.h), and the writer puts keys in the order below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace vemor::schedules {

// Every `minutes` minutes (at least 5 when the next run is computed).
struct IntervalWhen {
  std::uint32_t minutes = 0;
  bool operator==(const IntervalWhen&) const = default;
};
// At `minute_of_day` local time (above 1439 counts as 1439) on the weekdays
// in `days`, 0 = Monday to 6 = Sunday; an empty list is every day.
struct DailyWhen {
  std::uint16_t minute_of_day = 0;
  std::vector<std::uint8_t> days;
  bool operator==(const DailyWhen&) const = default;
};
using When = std::variant<IntervalWhen, DailyWhen>;

// The text is a Prompt for the Agent, or a shell command run in the project.
enum class ScheduleKind { agent, command };

// One recorded run.
struct Run {
  std::uint64_t started_unix = 0;
  std::uint64_t finished_unix = 0;
  bool ok = false;
  std::string result;
  // Asked for by a Client, not fallen due.
  bool manual = false;
  // The kept tail of a command's output; left out of the JSON when empty.
  std::string output;
  bool operator==(const Run&) const = default;
};

struct Schedule {
  // 16 lowercase hex digits, given by the Server.
  std::string id;
  std::string name;
  ScheduleKind kind = ScheduleKind::agent;
  std::string text;
  bool enabled = false;
  When when;
  // Local time = UTC + this many minutes, as the Client had it at its save.
  std::int32_t utc_offset_min = 0;
  std::uint64_t next_run_unix = 0;
  // When the ticker last took it for a run; 0 = never.
  std::uint64_t last_run_unix = 0;
  std::string last_result;
  std::optional<bool> last_ok;
  // The Conversation of its runs, 32 lowercase hex digits, or empty.
  std::string conversation;
  // Newest first, at most 20.
  std::vector<Run> history;
  bool operator==(const Schedule&) const = default;
};

namespace request {
struct List {
  bool operator==(const List&) const = default;
};
struct Save {
  Schedule item;
  bool operator==(const Save&) const = default;
};
struct Delete {
  std::string id;
  bool operator==(const Delete&) const = default;
};
struct Run {
  std::string id;
  bool operator==(const Run&) const = default;
};
}  // namespace request
using Request = std::variant<request::List, request::Save, request::Delete, request::Run>;

// The answer to every request, and the list sent to every Client after a run.
struct ScheduleListReply {
  std::vector<Schedule> items;
  std::uint64_t now_unix = 0;
  // Only when the request failed.
  std::optional<std::string> error;
};

// The text of a Schedules message; the error is the reader's text.
Result<Request> read_request(std::string_view text);
// The text of a SchedulesState message: compact, one line.
Result<std::string> write_list_reply(const ScheduleListReply& reply);
// The same text written straight from the schedules, without copying them:
// each keeps its newest `runs` runs, and the outputs of its newest
// `outputs` runs among them.
Result<std::string> write_list_text(std::span<const Schedule> items, std::uint64_t now_unix,
                                    const std::optional<std::string>& error, std::size_t runs, std::size_t outputs);
// The content of schedules.json: a JSON array of schedules.
Result<std::vector<Schedule>> read_schedules(std::string_view text);
// schedules.json as it is written: two spaces per level, no final line feed.
Result<std::string> write_schedules(const std::vector<Schedule>& schedules);

// --- JSON descriptions ---------------------------------------------------------

constexpr auto json_record(IntervalWhen*) {
  return json::record("IntervalWhen", json::required("minutes", &IntervalWhen::minutes));
}
constexpr auto json_record(DailyWhen*) {
  return json::record("DailyWhen", json::required("minuteOfDay", &DailyWhen::minute_of_day),
                      json::required("days", &DailyWhen::days));
}
constexpr auto json_union(When*) {
  return json::tagged("type", "internally tagged enum When", "interval", "daily");
}
constexpr auto json_enum(ScheduleKind*) { return json::names("agent", "command"); }
constexpr auto json_record(Run*) {
  return json::record("Run", json::required("startedUnix", &Run::started_unix),
                      json::required("finishedUnix", &Run::finished_unix), json::required("ok", &Run::ok),
                      json::required("result", &Run::result), json::defaulted("manual", &Run::manual),
                      json::defaulted("output", &Run::output).omit_when_empty());
}
constexpr auto json_record(Schedule*) {
  using S = Schedule;
  return json::record("Schedule", json::defaulted("id", &S::id), json::required("name", &S::name),
                      json::required("kind", &S::kind), json::required("text", &S::text),
                      json::required("enabled", &S::enabled), json::required("when", &S::when),
                      json::defaulted("utcOffsetMin", &S::utc_offset_min),
                      json::defaulted("nextRunUnix", &S::next_run_unix),
                      json::defaulted("lastRunUnix", &S::last_run_unix),
                      json::defaulted("lastResult", &S::last_result), json::optional("lastOk", &S::last_ok),
                      json::defaulted("conversation", &S::conversation), json::defaulted("history", &S::history));
}
namespace request {
constexpr auto json_record(Save*) { return json::record("Save", json::required("item", &Save::item)); }
constexpr auto json_record(Delete*) { return json::record("Delete", json::required("id", &Delete::id)); }
constexpr auto json_record(Run*) { return json::record("Run", json::required("id", &Run::id)); }
constexpr auto json_union(Request*) {
  return json::tagged("op", "internally tagged enum Request", "list", "save", "delete", "run");
}
}  // namespace request
constexpr auto json_record(ScheduleListReply*) {
  using R = ScheduleListReply;
  return json::record("ScheduleListReply", json::required("items", &R::items),
                      json::required("nowUnix", &R::now_unix), json::optional("error", &R::error).omit_when_absent());
}

}  // namespace vemor::schedules
