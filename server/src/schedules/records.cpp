#include "server/src/schedules/records.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "platform/text.h"

namespace vemor::schedules {

Result<Request> read_request(std::string_view text) { return json::from_text<Request>(text); }

namespace {

// The compact JSON style of json::to_compact, written straight into a text.
// Appends the text as a JSON string, with the escapes that style uses;
// false (and nothing appended) when it is not UTF-8.
bool records_append_string(std::string& out, std::string_view value) {
  if (!text::is_utf8(value)) return false;
  out += '"';
  std::size_t plain = 0;  // where the bytes not yet appended begin
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  out.append(value.data() + plain, value.size() - plain);
  out += '"';
  return true;
}

class ListWriter {
 public:
  explicit ListWriter(std::string& out) : out_(out) {}
  bool ok() const { return ok_; }

  // A key of the records here: plain ASCII, written as it is.
  void key(std::string_view name, bool first = false) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void text(std::string_view value) {
    if (!records_append_string(out_, value)) ok_ = false;
  }
  void number(std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
  void signed_number(std::int64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
  void flag(bool value) { out_ += value ? "true" : "false"; }

  void when(const When& when) {
    out_ += '{';
    if (const auto* interval = std::get_if<IntervalWhen>(&when)) {
      key("type", true);
      out_ += "\"interval\"";
      key("minutes");
      number(interval->minutes);
    } else {
      const auto& daily = std::get<DailyWhen>(when);
      key("type", true);
      out_ += "\"daily\"";
      key("minuteOfDay");
      number(daily.minute_of_day);
      key("days");
      out_ += '[';
      for (std::size_t i = 0; i < daily.days.size(); ++i) {
        if (i) out_ += ',';
        number(daily.days[i]);
      }
      out_ += ']';
    }
    out_ += '}';
  }

  void run(const Run& run, bool with_output) {
    out_ += '{';
    key("startedUnix", true);
    number(run.started_unix);
    key("finishedUnix");
    number(run.finished_unix);
    key("ok");
    flag(run.ok);
    key("result");
    text(run.result);
    key("manual");
    flag(run.manual);
    if (with_output && !run.output.empty()) {
      key("output");
      text(run.output);
    }
    out_ += '}';
  }

  void schedule(const Schedule& item, std::size_t runs, std::size_t outputs) {
    out_ += '{';
    key("id", true);
    text(item.id);
    key("name");
    text(item.name);
    key("kind");
    out_ += item.kind == ScheduleKind::command ? "\"command\"" : "\"agent\"";
    key("text");
    text(item.text);
    key("enabled");
    flag(item.enabled);
    key("when");
    when(item.when);
    key("utcOffsetMin");
    signed_number(item.utc_offset_min);
    key("nextRunUnix");
    number(item.next_run_unix);
    key("lastRunUnix");
    number(item.last_run_unix);
    key("lastResult");
    text(item.last_result);
    key("lastOk");
    if (item.last_ok) {
      flag(*item.last_ok);
    } else {
      out_ += "null";
    }
    key("conversation");
    text(item.conversation);
    key("history");
    out_ += '[';
    std::size_t kept = std::min(runs, item.history.size());
    for (std::size_t i = 0; i < kept; ++i) {
      if (i) out_ += ',';
      run(item.history[i], i < outputs);
    }
    out_ += "]}";
  }

 private:
  std::string& out_;
  bool ok_ = true;
};

// The size of the list's text but for escapes: the text is reserved whole
// once rather than grown by copies, page by fresh page, as it is written.
std::size_t records_list_size(std::span<const Schedule> items, std::size_t runs, std::size_t outputs) {
  // The keys, brackets and numbers of a schedule and of a run.
  constexpr std::size_t kSchedule = 320, kRun = 96;
  std::size_t size = 64;
  for (const auto& item : items) {
    size += kSchedule + item.id.size() + item.name.size() + item.text.size() + item.last_result.size() +
            item.conversation.size();
    std::size_t kept = std::min(runs, item.history.size());
    for (std::size_t i = 0; i < kept; ++i) {
      size += kRun + item.history[i].result.size() + (i < outputs ? item.history[i].output.size() : 0);
    }
  }
  return size;
}

}  // namespace

Result<std::string> write_list_text(std::span<const Schedule> items, std::uint64_t now_unix,
                                    const std::optional<std::string>& error, std::size_t runs, std::size_t outputs) {
  std::string out;
  out.reserve(records_list_size(items, runs, outputs) + (error ? error->size() + 16 : 0));
  ListWriter writer(out);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    writer.schedule(items[i], runs, outputs);
  }
  out += ']';
  writer.key("nowUnix");
  writer.number(now_unix);
  if (error) {
    writer.key("error");
    writer.text(*error);
  }
  out += '}';
  if (!writer.ok()) return fail("the list of schedules holds a text that is not UTF-8");
  return out;
}

Result<std::string> write_list_reply(const ScheduleListReply& reply) {
  return write_list_text(reply.items, reply.now_unix, reply.error, SIZE_MAX, SIZE_MAX);
}

Result<std::vector<Schedule>> read_schedules(std::string_view text) {
  return json::from_text<std::vector<Schedule>>(text);
}

Result<std::string> write_schedules(const std::vector<Schedule>& schedules) { return json::to_pretty(schedules); }

}  // namespace vemor::schedules
