#include "server/src/schedules/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <sstream>
#include <tuple>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::schedules {
namespace {

using testing::TempDir;

// Tuesday 2024-01-02 22:13:20 UTC.
constexpr std::uint64_t kTuesday = 1704233600;

Schedule make(std::string name, When when, std::string text = "echo hi") {
  Schedule s;
  s.name = std::move(name);
  s.kind = ScheduleKind::command;
  s.text = std::move(text);
  s.enabled = true;
  s.when = std::move(when);
  return s;
}

// The expected times were worked out with python3's datetime, not with the
// code under test.
TEST(ScheduleTiming, NextRunTable) {
  struct Case {
    When when;
    std::int32_t offset;
    std::uint64_t now;
    std::uint64_t next;
  } cases[] = {
      {IntervalWhen{90}, 120, kTuesday, 1704239000},
      {IntervalWhen{3}, 0, kTuesday, 1704233900},
      {IntervalWhen{0}, 0, kTuesday, 1704233900},
      {DailyWhen{480, {}}, 60, kTuesday, 1704265200},       // Wednesday 08:00 local
      {DailyWhen{480, {0}}, 60, kTuesday, 1704697200},      // the next Monday
      {DailyWhen{1380, {}}, 60, kTuesday, 1704319200},      // 23:00 local has passed: Wednesday
      {DailyWhen{480, {1}}, 0, kTuesday, 1704787200},       // Tuesday a week later
      {DailyWhen{5000, {}}, 0, kTuesday, 1704239940},       // clamped to 23:59
      {DailyWhen{0, {7}}, 0, kTuesday, kTuesday + 86400},   // no valid weekday
      {DailyWhen{0, {9, 200}}, 0, kTuesday, kTuesday + 86400},
      {DailyWhen{480, {}}, 0, 1704182400, 1704268800},      // exactly 08:00 now: tomorrow
      {DailyWhen{1439, {2}}, -60, 1800, 3540},              // local day -1, a Wednesday
      {DailyWhen{1439, {}}, -840, kTuesday, 1704290340},    // 23:59 at UTC-14, still Tuesday there
      {DailyWhen{0, {}}, 840, kTuesday, 1704276000},        // UTC+14: already Wednesday, so Thursday 00:00
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_schedule_run(c.when, c.offset, c.now), c.next)
        << json::to_compact(c.when).value() << " offset " << c.offset << " now " << c.now;
  }
}

// Thousands of timings against python3's calendar: the local day, its
// weekday and the listed minute are found with datetime, not with day
// arithmetic. The offsets are those phones send on either side of a
// daylight-saving change (Prague, New York, Lord Howe's half hour, Apia
// before and after it skipped a day, Kathmandu, St. John's) and extremes;
// the times lie in the hours around such changes, at month ends and on 29
// February, and anywhere from 1970 to 2100.
TEST(ScheduleTiming, NextRunsMatchPythonsCalendar) {
  constexpr std::int32_t kOffsets[] = {0,   60,  120,  -300, -240, 630, 660,   -660,        -600,
                                       780, 840, -840, 345,  -210, -150, 1440, -100000, 2147483647,
                                       -2147483647 - 1};
  // 2024-03-31 01:00 UTC (Prague springs forward), 2024-10-27 01:00 UTC (it
  // falls back), 2024-04-07 and 2024-10-06 (Lord Howe), 2011-12-30 (Apia),
  // 2024-02-29, 2024-04-30, 2024-12-31.
  constexpr std::uint64_t kMoments[] = {1711846800, 1729990800, 1712415600, 1728144000,
                                        1325160000, 1709164800, 1714435200, 1735603200};
  std::mt19937_64 generator(20261217);
  auto below = [&](std::uint64_t n) { return generator() % n; };
  std::string input;
  std::vector<std::tuple<When, std::int32_t, std::uint64_t>> cases;
  for (int i = 0; i < 4000; ++i) {
    std::uint64_t now = kMoments[below(std::size(kMoments))] + below(6 * 86400) - 3 * 86400;
    if (below(3) == 0) now = below(4102444800);
    if (below(50) == 0) now = below(2 * 86400);
    std::int32_t offset = kOffsets[below(std::size(kOffsets))];
    When when;
    std::string days_text;
    if (below(5) == 0) {
      when = IntervalWhen{static_cast<std::uint32_t>(below(3) == 0 ? below(10) : below(200000))};
    } else {
      constexpr std::uint16_t kMinutes[] = {0, 59, 60, 90, 120, 150, 179, 180, 1380, 1439, 1440, 65535};
      DailyWhen daily{static_cast<std::uint16_t>(below(1440)), {}};
      if (below(2) == 0) daily.minute_of_day = kMinutes[below(std::size(kMinutes))];
      for (auto n = below(4); n > 0; --n) {
        daily.days.push_back(static_cast<std::uint8_t>(below(9) == 0 ? below(256) : below(7)));
      }
      for (auto d : daily.days) days_text += fmt::format("{},", d);
      when = daily;
    }
    if (const auto* interval = std::get_if<IntervalWhen>(&when)) {
      input += fmt::format("i {} - {} {}\n", interval->minutes, offset, now);
    } else {
      input += fmt::format("d {} {} {} {}\n", std::get<DailyWhen>(when).minute_of_day,
                           days_text.empty() ? "-" : days_text, offset, now);
    }
    cases.emplace_back(std::move(when), offset, now);
  }
  const char* script = R"(
import sys
from datetime import datetime, timedelta
epoch = datetime(1970, 1, 1)
cycle = 146097 * 86400  # 400 years, a whole number of weeks
for line in sys.stdin:
    kind, value, days, offset, now = line.split()
    value, offset, now = int(value), int(offset) * 60, int(now)
    if kind == 'i':
        print(now + max(value, 5) * 60)
        continue
    days = {int(d) for d in days.split(',') if d and d != '-'}
    local = now + offset
    shift = 0
    while local + shift < -cycle: shift += cycle
    while local + shift > 5 * cycle: shift -= cycle
    today = epoch + timedelta(seconds=local + shift)
    midnight = datetime(today.year, today.month, today.day)
    result = now + 86400
    for k in range(8):
        day = midnight + timedelta(days=k)
        at = int((day - epoch).total_seconds()) - shift + min(value, 1439) * 60
        if at > local and (not days or day.weekday() in days):
            result = max(at - offset, 0)
            break
    print(result)
)";
  testing::RunOptions options;
  options.stdin_text = input;
  auto python = testing::run_program({"/usr/bin/python3", "-c", script}, options);
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream expected(python.out);
  std::size_t differ = 0;
  for (const auto& [when, offset, now] : cases) {
    std::uint64_t want = 0;
    ASSERT_TRUE(expected >> want);
    auto got = next_schedule_run(when, offset, now);
    if (got != want && ++differ <= 10) {
      ADD_FAILURE() << json::to_compact(when).value() << " offset " << offset << " now " << now << ": " << got
                    << ", python " << want;
    }
  }
  EXPECT_EQ(differ, 0u);
}

TEST(ScheduleStore, UpsertValidatesKeepsOrderAndRunState) {
  TempDir dir;
  auto store = schedules_path(dir.path());
  EXPECT_TRUE(store.schedules.empty());
  EXPECT_FALSE(store.load_error);
  EXPECT_EQ(store.path, dir / "schedules.json");

  struct Refusal {
    Schedule schedule;
    std::string error;
  } refusals[] = {
      {make(" \t\u00a0\n", IntervalWhen{5}), "plán nemá jméno"},
      {make("", IntervalWhen{5}), "plán nemá jméno"},
      {make("n", IntervalWhen{5}, "  \n"), "plán nemá co spustit"},
      {make("n", IntervalWhen{4}), "nejkratší interval je 5 minut"},
  };
  for (auto& r : refusals) {
    auto got = upsert_schedule(store, r.schedule, kTuesday);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), r.error);
  }
  EXPECT_TRUE(store.schedules.empty());
  EXPECT_FALSE(fs::exists(store.path));

  // New schedules get fresh ids at the end; the Client's run state is ignored.
  auto first = make("  první  ", IntervalWhen{5}, " echo 1 ");
  first.id = "not-in-the-list";
  first.history = {schedules::Run{1, 2, true, "x", false, ""}};
  first.last_ok = true;
  first.next_run_unix = 7;
  auto first_id = upsert_schedule(store, first, kTuesday).value();
  EXPECT_EQ(first_id.size(), 16u);
  EXPECT_EQ(first_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second_id = upsert_schedule(store, make("druhý", DailyWhen{2000, {9}}), kTuesday).value();
  EXPECT_NE(first_id, second_id);
  ASSERT_EQ(store.schedules.size(), 2u);
  EXPECT_EQ(store.schedules[0].name, "první");
  EXPECT_EQ(store.schedules[0].text, "echo 1");
  EXPECT_EQ(store.schedules[0].next_run_unix, kTuesday + 300);
  EXPECT_TRUE(store.schedules[0].history.empty());
  EXPECT_FALSE(store.schedules[0].last_ok);
  EXPECT_EQ(std::get<DailyWhen>(store.schedules[1].when), (DailyWhen{2000, {9}}));

  // A known id is replaced in place and keeps its run state.
  record_run(store, first_id, schedules::Run{10, 11, false, "exit code 3", false, "hi\n"}, std::string(32, 'a'));
  auto changed = make("přejmenovaný", IntervalWhen{90});
  changed.id = first_id;
  changed.enabled = false;
  ASSERT_EQ(upsert_schedule(store, changed, kTuesday + 1).value(), first_id);
  ASSERT_EQ(store.schedules.size(), 2u);
  const auto& kept = store.schedules[0];
  EXPECT_EQ(kept.name, "přejmenovaný");
  // A name is cut to its bound, in characters: 150 + 50 of 150 + 100.
  std::string z50, z100;
  for (int i = 0; i < 50; ++i) z50 += "ž";
  z100 = z50 + z50;
  changed.name = " " + std::string(150, 'a') + z100;
  ASSERT_TRUE(upsert_schedule(store, changed, kTuesday + 1));
  EXPECT_EQ(store.schedules[0].name, std::string(150, 'a') + z50 + "…");
  changed.name = "přejmenovaný";
  ASSERT_TRUE(upsert_schedule(store, changed, kTuesday + 1));
  EXPECT_FALSE(kept.enabled);
  EXPECT_EQ(kept.next_run_unix, kTuesday + 1 + 5400);
  EXPECT_EQ(kept.last_result, "exit code 3");
  EXPECT_EQ(kept.last_ok, false);
  EXPECT_EQ(kept.conversation, std::string(32, 'a'));
  ASSERT_EQ(kept.history.size(), 1u);

  // The file holds what memory holds, and loads back the same.
  auto loaded = schedules_path(dir.path());
  EXPECT_EQ(loaded.schedules, store.schedules);

  // Deleting: an unknown id writes nothing; twins of a hand-edited file both go.
  std::filesystem::remove(store.path);
  EXPECT_FALSE(delete_schedule(store, "unknown").value());
  EXPECT_FALSE(fs::exists(store.path));
  store.schedules.push_back(store.schedules[1]);
  EXPECT_TRUE(delete_schedule(store, second_id).value());
  ASSERT_EQ(store.schedules.size(), 1u);
  EXPECT_EQ(schedules_path(dir.path()).schedules, store.schedules);
}

TEST(ScheduleStore, DueRunsAndHistory) {
  TempDir dir;
  auto store = schedules_path(dir.path());
  auto a = make("a", IntervalWhen{5});
  auto b = make("b", DailyWhen{480, {}});
  auto off = make("off", IntervalWhen{5});
  off.enabled = false;
  auto a_id = upsert_schedule(store, a, 100).value();
  upsert_schedule(store, b, 100).value();
  upsert_schedule(store, off, 100).value();
  store.schedules[2].next_run_unix = 0;  // long overdue, but disabled

  EXPECT_TRUE(take_due_schedules(store, 399).empty());
  // Missed many times over: due once, the next time counted from now.
  auto due = take_due_schedules(store, 1'000'000);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].name, "a");
  EXPECT_EQ(due[0].last_run_unix, 1'000'000u);
  EXPECT_EQ(due[0].next_run_unix, 1'000'300u);
  EXPECT_EQ(due[1].name, "b");
  EXPECT_EQ(store.schedules[0].next_run_unix, 1'000'300u);
  EXPECT_EQ(schedules_path(dir.path()).schedules[0].last_run_unix, 1'000'000u);
  EXPECT_TRUE(take_due_schedules(store, 1'000'000).empty());

  // Newest first, twenty kept; a deleted schedule takes nothing.
  for (std::uint64_t i = 1; i <= 21; ++i) {
    record_run(store, a_id, schedules::Run{i, i + 1, i % 2 == 0, fmt::format("r{}", i), true, ""}, "c");
  }
  const auto& history = store.schedules[0].history;
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().result, "r21");
  EXPECT_EQ(history.back().result, "r2");
  EXPECT_EQ(store.schedules[0].last_result, "r21");
  EXPECT_EQ(store.schedules[0].last_ok, false);
  auto before = store.schedules;
  record_run(store, "gone", schedules::Run{}, "x");
  EXPECT_EQ(store.schedules, before);
}

// A next time further ahead than the timing can put it from now was computed
// by a clock that has since gone back (or had run ahead and was corrected).
// It is counted again from now, so the schedule is not silent for as long as
// the clock went back; a next time its timing can reach stays, so a daily run
// is not repeated when the clock goes back by less than its period.
TEST(ScheduleStore, ClockSetBackDoesNotSilenceSchedules) {
  struct Case {
    const char* what;
    When when;
    std::int32_t offset;
    bool enabled;
    std::uint64_t stored;
    std::uint64_t next;
  } cases[] = {
      {"every 5 minutes, clock back a day", IntervalWhen{5}, 0, true, kTuesday + 86400, kTuesday + 300},
      {"every 60 minutes, one second too far", IntervalWhen{60}, 0, true, kTuesday + 3601, kTuesday + 3600},
      {"every 60 minutes, in reach", IntervalWhen{60}, 0, true, kTuesday + 3600, kTuesday + 3600},
      {"under the minimum in the file", IntervalWhen{1}, 0, true, kTuesday + 3600, kTuesday + 300},
      {"daily 08:00, clock back a month", DailyWhen{480, {}}, 0, true, kTuesday + 30 * 86400, 1704268800},
      {"Mondays 08:00 at UTC+1, a week too far", DailyWhen{480, {0}}, 60, true, 1704697200 + 7 * 86400,
       1704697200},
      {"daily 08:00, clock back an hour after Wednesday's run", DailyWhen{480, {}}, 0, true, 1704355200,
       1704355200},
      {"disabled", IntervalWhen{5}, 0, false, kTuesday + 86400, kTuesday + 86400},
  };
  TempDir dir;
  auto store = schedules_path(dir.path());
  for (const auto& c : cases) {
    auto s = make(c.what, c.when);
    s.id = fmt::format("{:016x}", store.schedules.size());
    s.utc_offset_min = c.offset;
    s.enabled = c.enabled;
    s.next_run_unix = c.stored;
    store.schedules.push_back(std::move(s));
  }
  EXPECT_TRUE(take_due_schedules(store, kTuesday).empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(store.schedules[i].next_run_unix, cases[i].next) << cases[i].what;
    EXPECT_EQ(store.schedules[i].last_run_unix, 0u) << cases[i].what;
  }
  auto next_times = [](const std::vector<Schedule>& list) {
    std::vector<std::uint64_t> times;
    for (const auto& s : list) times.push_back(s.next_run_unix);
    return times;
  };
  EXPECT_EQ(next_times(schedules_path(dir.path()).schedules), next_times(store.schedules))
      << "the corrected times were not written";
  // The first one now runs five minutes on, not a day later.
  auto due = take_due_schedules(store, kTuesday + 300);
  ASSERT_FALSE(due.empty());
  EXPECT_EQ(due[0].name, "every 5 minutes, clock back a day");
}

TEST(ScheduleStore, FilesThatDoNotLoad) {
  struct Case {
    std::string content;
    std::string error_start;
  } cases[] = {
      {"[", "EOF while parsing a list"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[]x", "trailing characters"},
      {"[\"\xff\"]", "the file is not UTF-8"},
      {R"([{"name":"a","kind":"agent","text":"t","enabled":true}])", "missing field `when`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(fs::write_file(dir / "schedules.json", c.content));
    auto store = schedules_path(dir.path());
    EXPECT_TRUE(store.schedules.empty());
    ASSERT_TRUE(store.load_error) << c.content;
    EXPECT_TRUE(store.load_error->starts_with(c.error_start)) << *store.load_error;
    // Loading alone writes nothing; the first save sets the file aside.
    EXPECT_EQ(fs::read_file(dir / "schedules.json").value(), c.content);
    ASSERT_TRUE(upsert_schedule(store, make("n", IntervalWhen{5}), 1));
    EXPECT_EQ(fs::read_file(dir / "schedules.json.bad").value(), c.content);
    EXPECT_EQ(schedules_path(dir.path()).schedules.size(), 1u);
    EXPECT_FALSE(store.load_error);
  }

  // A missing file is no failure and nothing is set aside.
  TempDir dir;
  auto store = schedules_path(dir.path());
  EXPECT_FALSE(store.load_error);
  ASSERT_TRUE(save_schedules(store));
  EXPECT_EQ(fs::read_file(dir / "schedules.json").value(), "[]");
  EXPECT_FALSE(fs::exists(dir / "schedules.json.bad"));
  EXPECT_FALSE(fs::exists(dir / "schedules.tmp"));

  // A save that cannot write says so under its context; memory keeps the change.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    auto got = upsert_schedule(store, make("n", IntervalWhen{5}), 1);
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().joined().starts_with("zápis plánů: ")) << got.error().joined();
    EXPECT_EQ(store.schedules.size(), 1u);
  }
}

// The file is exactly what python3's json module writes for the same values,
// and the reply exactly its compact form.
TEST(ScheduleRecords, FormsMatchPython) {
  TempDir dir;
  auto store = schedules_path(dir.path());
  auto agent = make("Ranní \"přehled\"\t\u0001\u007f 😀", DailyWhen{480, {0, 4}}, "Shrň\nvčerejšek\\");
  agent.kind = ScheduleKind::agent;
  agent.utc_offset_min = -90;
  auto id = upsert_schedule(store, agent, kTuesday).value();
  upsert_schedule(store, make("never", IntervalWhen{5}), kTuesday).value();
  record_run(store, id, schedules::Run{1, 2, true, "handed to the Agent", false, ""}, std::string(32, 'f'));
  record_run(store, id, schedules::Run{3, 4, false, "exit code 1", true, "…\nout\r\n"}, std::string(32, 'f'));
  auto file = fs::read_file(store.path).value();

  auto python = [&](std::string script) {
    return testing::run_program({"/usr/bin/python3", "-c", script, store.path.string()});
  };
  auto pretty = python(
      "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), indent=2, "
      "ensure_ascii=False))");
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_EQ(file, pretty.out);

  ScheduleListReply reply{store.schedules, kTuesday, std::nullopt};
  auto compact = python(
      "import json,sys; sys.stdout.write(json.dumps({'items': json.load(open(sys.argv[1], encoding='utf-8')), "
      "'nowUnix': 1704233600}, separators=(',', ':'), ensure_ascii=False))");
  ASSERT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(write_list_reply(reply).value(), compact.out);

  // The never-run schedule, key by key; the reply's error comes last.
  EXPECT_NE(file.find("\"lastOk\": null,\n    \"conversation\": \"\",\n    \"history\": []\n  }\n]"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("\"output\": \"\""), std::string::npos);
  reply.items.clear();
  reply.error = "plán neexistuje";
  EXPECT_EQ(write_list_reply(reply).value(), R"({"items":[],"nowUnix":1704233600,"error":"plán neexistuje"})");
}

// The list cut to fit a frame, written straight from the schedules, is the
// cut copy written through the tree.
TEST(ScheduleRecords, CutListsMatchTheCutCopies) {
  std::vector<Schedule> items;
  for (int i = 0; i < 3; ++i) {
    auto item = make(fmt::format("plán {}", i), i % 2 ? When{IntervalWhen{10}} : When{DailyWhen{60, {1, 6}}}, "t\x01");
    item.last_ok = i == 1 ? std::optional<bool>(false) : std::nullopt;
    for (int r = 0; r < i + 2; ++r) {
      item.history.push_back(schedules::Run{std::uint64_t(r), 9, r % 2 == 0, "výsledek", r == 1,
                                            r == 2 ? "" : fmt::format("výstup \"{}\"\n", r)});
    }
    items.push_back(std::move(item));
  }
  for (std::size_t count : {0, 2, 3}) {
    for (std::size_t runs : {0, 1, 3, 9}) {
      for (std::size_t outputs : {0, 1, 2, 9}) {
        ScheduleListReply copy{{items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count)}, 7, "chyba"};
        for (auto& item : copy.items) {
          if (item.history.size() > runs) item.history.resize(runs);
          for (std::size_t k = outputs; k < item.history.size(); ++k) item.history[k].output.clear();
        }
        auto direct = write_list_text(std::span<const Schedule>(items.data(), count), 7, copy.error, runs, outputs);
        EXPECT_EQ(direct.value(), json::to_compact(copy).value()) << count << " " << runs << " " << outputs;
      }
    }
  }
  items[0].name = "\xff";
  EXPECT_FALSE(write_list_text(items, 7, std::nullopt, 9, 9));
}

TEST(ScheduleRecords, ReadsRequestsByTheRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"op":"list"})", ""},
      {R"({"id":"a","op":"run","extra":[{}]})", ""},
      {R"({"item":{"name":"n","kind":"command","text":"t","enabled":true,"when":{"minutes":5,"type":"interval"}},"op":"save"})", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"op":"stop"})", "unknown variant `stop`, expected one of `list`, `save`, `delete`, `run` at line 1 column 12"},
      {R"({"op":"run"})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `op` at line 1 column 2"},
      {R"({"op":"save","item":{"kind":"agent","text":"t","enabled":true,"when":{"type":"interval","minutes":5}}})",
       "missing field `name` at line 1 column 102"},
      {R"({"op":"save","item":{"kind":"agent","text":"t","enabled":true}})", "missing field `name` at line 1 column 63"},
      {R"({"op":"save","item":{"name":"n","kind":"shell","text":"t","enabled":true,"when":{"type":"interval","minutes":5}}})",
       "unknown variant `shell`, expected `agent` or `command` at line 1 column 113"},
      {R"({"op":"save","item":{"name":"n","kind":"agent","text":"t","enabled":true,"when":{"type":"weekly"}}})",
       "unknown variant `weekly`, expected `interval` or `daily` at line 1 column 99"},
      {R"({"op":"save","item":{"name":"n","kind":"agent","text":"t","enabled":true,"when":{"type":"daily","minuteOfDay":70000,"days":[]}}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 128"},
      {R"({"op":"save","item":{"name":"n","kind":"agent","text":"t","enabled":true,"when":{"type":"daily","minuteOfDay":1500,"days":[6]},"utcOffsetMin":-90,"lastOk":null}})", ""},
      {R"({"op":"save","item":{"name":"n","kind":"agent","text":"t","enabled":true,"when":{"type":"interval","minutes":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 114"},
      {R"({"op":"save","item":{"name":"n","name":"m"}})", "duplicate field `name` at line 1 column 44"},
  };
  for (const auto& c : cases) {
    auto got = read_request(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().joined();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().joined(), c.error) << c.text;
    }
  }
  auto run = read_request(R"({"id":"a","op":"run"})").value();
  EXPECT_EQ(std::get<request::Run>(run).id, "a");

  // A schedule read without its optional keys takes their defaults, and a
  // daily timing is written type first whatever order it came in.
  auto save = read_request(cases[13].text).value();
  const auto& item = std::get<request::Save>(save).item;
  EXPECT_EQ(item.id, "");
  EXPECT_EQ(item.utc_offset_min, -90);
  EXPECT_EQ(item.last_ok, std::nullopt);
  EXPECT_EQ(json::to_compact(item.when).value(), R"({"type":"daily","minuteOfDay":1500,"days":[6]})");
  auto with_ok = read_schedules(R"([{"name":"n","kind":"agent","text":"t","enabled":false,"when":{"days":[],"type":"daily","minuteOfDay":0},"lastOk":false,"history":[{"startedUnix":1,"finishedUnix":2,"ok":true,"result":"r"}]}])").value();
  EXPECT_EQ(with_ok[0].last_ok, false);
  EXPECT_EQ(with_ok[0].history[0], (schedules::Run{1, 2, true, "r", false, ""}));
}

}  // namespace
}  // namespace vemor::schedules
