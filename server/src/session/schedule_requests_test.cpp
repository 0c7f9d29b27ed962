#include "server/src/session/schedule_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/src/messages/fit.h"
#include "tests/support/log_capture.h"

namespace vemor::session {
namespace {

// The JSON a frame carries (frames over the limit are read all the same).
nlohmann::json reply_of(const Bytes& frame) {
  auto parsed = frame::parse_with_limit(frame, 64 * frame::kMaxBody).value().value();
  auto message = messages::decode_control(parsed.frame.type, parsed.frame.body).value();
  return nlohmann::json::parse(std::get<messages::SchedulesState>(message).json);
}

schedules::ScheduleStore store_of(int count, std::size_t runs, std::size_t output, std::size_t text = 1) {
  schedules::ScheduleStore store;
  for (int i = 0; i < count; ++i) {
    schedules::Schedule s;
    s.id = std::to_string(1000 + i);
    s.name = "s" + std::to_string(i);
    s.kind = schedules::ScheduleKind::command;
    s.text = std::string(text, 't');
    s.when = schedules::IntervalWhen{5};
    for (std::size_t r = 0; r < runs; ++r) {
      schedules::Run run;
      run.started_unix = 100 - r;  // newest first
      run.output = std::string(output, static_cast<char>('a' + r));
      s.history.push_back(run);
    }
    store.schedules.push_back(std::move(s));
  }
  return store;
}

// What gives way, in order: the outputs of the oldest runs, the oldest runs,
// the last schedules; what is kept is the newest, and the frame fits.
TEST(SchedulesState, AListTooLargeForOneFrameLosesTheOldestFirst) {
  struct Case {
    int count;
    std::size_t runs, output, text;
    std::size_t items, history, outputs;  // expected: items, runs kept, outputs kept per item
  } cases[] = {
      {3, 20, 100, 1, 3, 20, 20},           // small: whole
      {20, 20, 4096, 1, 20, 20, 12},        // 1.6 MB of output: the newest 12 each
      {20, 20, 60'000, 1, 20, 20, 0},       // one output per item is already too much
      {3, 20, 500'000, 1, 3, 20, 0},
      {5, 20, 0, 300'000, 3, 0, 0},         // the schedules' own texts: the first three
      {5, 0, 0, 300'000, 3, 0, 0},          // the same before any of them ran
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.output) + " / " + std::to_string(c.text));
    auto store = store_of(c.count, c.runs, c.output, c.text);
    auto frame = schedules_state_frame(store, 7, std::string("e"));
    EXPECT_TRUE(messages::frame_fits(frame));
    auto reply = reply_of(frame);
    EXPECT_EQ(reply["nowUnix"], 7);
    EXPECT_EQ(reply["error"], "e");
    ASSERT_EQ(reply["items"].size(), c.items);
    for (std::size_t i = 0; i < c.items; ++i) {
      const auto& history = reply["items"][i]["history"];
      EXPECT_EQ(reply["items"][i]["name"], "s" + std::to_string(i));
      ASSERT_EQ(history.size(), c.history);
      for (std::size_t r = 0; r < c.history; ++r) {
        EXPECT_EQ(history[r]["startedUnix"], 100 - r);
        EXPECT_EQ(history[r].contains("output"), r < c.outputs && c.output > 0) << r;
      }
    }
  }
}

// What a cut list says in the log is found under the schedules' own area,
// whichever of the three things gave way.
TEST(SchedulesState, ACutListIsLoggedUnderTheSchedulesArea) {
  struct Case {
    int count;
    std::size_t runs, output, text;
  } cases[] = {
      {20, 20, 4096, 1},     // outputs give way
      {3, 20, 500'000, 1},   // then runs
      {5, 0, 0, 300'000},    // then schedules
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.output) + " / " + std::to_string(c.text));
    testing::LogCapture log({"server::session"});
    auto frame = schedules_state_frame(store_of(c.count, c.runs, c.output, c.text), 7, std::nullopt);
    ASSERT_TRUE(messages::frame_fits(frame));
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("warning plány: ")) << line;
  }
}

// A request the reader refuses can have its error echo what was sent (an
// unknown op, a value of the wrong type), as long as the request itself: the
// answer is still one frame that the Client reads, with its error cut and
// the list whole when the list alone fits.
TEST(SchedulesState, AnErrorEchoingALargeRequestIsCutToFit) {
  const std::string big(frame::kMaxBody - 64, 'x');
  struct Case {
    const char* what;
    std::string request;
    int count;
    std::size_t text;  // of each schedule
    std::size_t items;
  } cases[] = {
      {"unknown op", R"({"op":")" + big + R"("})", 3, 1, 3},
      {"a string for minutes",
       R"({"op":"save","item":{"name":"n","kind":"agent","text":"t","enabled":true,"when":{"type":"interval","minutes":")" +
           big.substr(0, big.size() - 200) + R"("}}})",
       3, 1, 3},
      {"beside a list that is large itself", R"({"op":")" + big + R"("})", 5, 300'000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.request.size(), frame::kMaxBody);
    auto read = schedules::read_request(c.request);
    ASSERT_FALSE(read);
    auto store = store_of(c.count, 2, 10, c.text);
    auto frame = schedules_state_frame(store, 7, "nesrozumitelná žádost: " + read.error().joined());
    ASSERT_TRUE(messages::frame_fits(frame));
    auto reply = reply_of(frame);
    EXPECT_EQ(reply["items"].size(), c.items);
    std::string error = reply["error"];
    EXPECT_TRUE(error.starts_with("nesrozumitelná žádost: ")) << error.substr(0, 80);
    EXPECT_TRUE(error.ends_with("…")) << error.substr(error.size() - std::min<std::size_t>(error.size(), 80));
  }
}

}  // namespace
}  // namespace vemor::session
