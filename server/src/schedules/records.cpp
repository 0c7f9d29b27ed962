#include "server/src/schedules/records.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/text.h"
#include "server/src/schedules/list_text.h"

namespace vemor::schedules {

Result<Request> read_request(std::string_view text) { return json::from_text<Request>(text); }

namespace {

// The compact JSON style of json::to_compact, written straight into a text
// or into the buffer of the frame that carries it (Buffer: std::string or
// Bytes).
template <class Buffer>
void records_put(Buffer& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
template <class Buffer>
void records_put(Buffer& out, char c) {
  out.push_back(static_cast<typename Buffer::value_type>(c));
}

// Appends the text as a JSON string, with the escapes that style uses;
// false (and nothing appended) when it is not UTF-8.
template <class Buffer>
bool records_append_string(Buffer& out, std::string_view value) {
  if (!text::is_utf8(value)) return false;
  records_put(out, '"');
  std::size_t plain = 0;  // where the bytes not yet appended begin
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    records_put(out, value.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': records_put(out, "\\\""); break;
      case '\\': records_put(out, "\\\\"); break;
      case '\b': records_put(out, "\\b"); break;
      case '\f': records_put(out, "\\f"); break;
      case '\n': records_put(out, "\\n"); break;
      case '\r': records_put(out, "\\r"); break;
      case '\t': records_put(out, "\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        records_put(out, std::string_view(escape, sizeof escape));
      }
    }
  }
  records_put(out, value.substr(plain));
  records_put(out, '"');
  return true;
}

template <class Buffer>
class ListWriter {
 public:
  explicit ListWriter(Buffer& out) : out_(out) {}
  bool ok() const { return ok_; }

  // A key of the records here: plain ASCII, written as it is.
  void key(std::string_view name, bool first = false) {
    if (!first) records_put(out_, ',');
    records_put(out_, '"');
    records_put(out_, name);
    records_put(out_, "\":");
  }
  void text(std::string_view value) {
    if (!records_append_string(out_, value)) ok_ = false;
  }
  void number(std::uint64_t value) { integer(value); }
  void signed_number(std::int64_t value) { integer(value); }
  void flag(bool value) { records_put(out_, value ? "true" : "false"); }

  void when(const When& when) {
    records_put(out_, '{');
    if (const auto* interval = std::get_if<IntervalWhen>(&when)) {
      key("type", true);
      records_put(out_, "\"interval\"");
      key("minutes");
      number(interval->minutes);
    } else {
      const auto& daily = std::get<DailyWhen>(when);
      key("type", true);
      records_put(out_, "\"daily\"");
      key("minuteOfDay");
      number(daily.minute_of_day);
      key("days");
      records_put(out_, '[');
      for (std::size_t i = 0; i < daily.days.size(); ++i) {
        if (i) records_put(out_, ',');
        number(daily.days[i]);
      }
      records_put(out_, ']');
    }
    records_put(out_, '}');
  }

  void run(const Run& run, bool with_output) {
    records_put(out_, '{');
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
    records_put(out_, '}');
  }

  void schedule(const Schedule& item, std::size_t runs, std::size_t outputs) {
    records_put(out_, '{');
    key("id", true);
    text(item.id);
    key("name");
    text(item.name);
    key("kind");
    records_put(out_, item.kind == ScheduleKind::command ? "\"command\"" : "\"agent\"");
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
      records_put(out_, "null");
    }
    key("conversation");
    text(item.conversation);
    key("history");
    records_put(out_, '[');
    std::size_t kept = std::min(runs, item.history.size());
    for (std::size_t i = 0; i < kept; ++i) {
      if (i) records_put(out_, ',');
      run(item.history[i], i < outputs);
    }
    records_put(out_, "]}");
  }

 private:
  template <class Integer>
  void integer(Integer value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    records_put(out_, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  Buffer& out_;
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

template <class Buffer>
bool records_write_list(Buffer& out, std::span<const Schedule> items, std::uint64_t now_unix,
                        const std::optional<std::string>& error, std::size_t runs, std::size_t outputs) {
  out.reserve(out.size() + records_list_size(items, runs, outputs) + (error ? error->size() + 16 : 0));
  ListWriter<Buffer> writer(out);
  records_put(out, "{\"items\":[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) records_put(out, ',');
    writer.schedule(items[i], runs, outputs);
  }
  records_put(out, ']');
  writer.key("nowUnix");
  writer.number(now_unix);
  if (error) {
    writer.key("error");
    writer.text(*error);
  }
  records_put(out, '}');
  return writer.ok();
}

constexpr std::string_view kRecordsNotUtf8 = "the list of schedules holds a text that is not UTF-8";

}  // namespace

Result<std::string> write_list_text(std::span<const Schedule> items, std::uint64_t now_unix,
                                    const std::optional<std::string>& error, std::size_t runs, std::size_t outputs) {
  std::string out;
  if (!records_write_list(out, items, now_unix, error, runs, outputs)) return fail(std::string(kRecordsNotUtf8));
  return out;
}

Result<void> append_list_text(Bytes& out, std::span<const Schedule> items, std::uint64_t now_unix,
                              const std::optional<std::string>& error, std::size_t runs, std::size_t outputs) {
  auto start = out.size();
  if (!records_write_list(out, items, now_unix, error, runs, outputs)) {
    out.resize(start);
    return fail(std::string(kRecordsNotUtf8));
  }
  return {};
}

Result<std::string> write_list_reply(const ScheduleListReply& reply) {
  return write_list_text(reply.items, reply.now_unix, reply.error, SIZE_MAX, SIZE_MAX);
}

Result<std::vector<Schedule>> read_schedules(std::string_view text) {
  return json::from_text<std::vector<Schedule>>(text);
}

Result<std::string> write_schedules(const std::vector<Schedule>& schedules) { return json::to_pretty(schedules); }

}  // namespace vemor::schedules
