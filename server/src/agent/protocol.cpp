#include "server/src/agent/protocol.h"

#include <array>
#include <cmath>
#include <limits>

#include "platform/json.h"
#include "platform/text.h"

namespace vemor::agent {

// --- writing -------------------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

Json to_json(const to_agent::Prompt& m) {
  Json out = {{"type", "prompt"}, {"conversation", m.conversation}, {"request_id", m.request_id},
              {"text", m.text},   {"attachments", m.attachments},   {"plan", m.plan}};
  if (!m.model.empty()) out["model"] = m.model;
  if (!m.effort.empty()) out["effort"] = m.effort;
  if (m.context != 0) out["context"] = m.context;
  return out;
}
Json to_json(const to_agent::Approval& m) {
  return {{"type", "approval"}, {"approval_id", m.approval_id}, {"allow", m.allow}, {"remember", m.remember}};
}
Json to_json(const to_agent::Interrupt& m) { return {{"type", "interrupt"}, {"conversation", m.conversation}}; }
Json to_json(const to_agent::Shutdown&) { return {{"type", "shutdown"}}; }
Json to_json(const to_agent::Credentials& m) {
  return {{"type", "credentials"}, {"oauth_token", m.oauth_token}, {"api_key", m.api_key}, {"claude", m.claude}};
}

}  // namespace

Result<void> serialize_to_agent(const ToAgent& message, std::string& out) {
  Json value = std::visit([](const auto& m) { return to_json(m); }, message);
  out += TRY(json::dump_compact(value));
  return {};
}

// --- reading -------------------------------------------------------------------
//
// The whole line is read first: its syntax, its depth and the tag. Only then
// are the fields taken, from the places the first reading noted, in the
// order the line gives them. A fault in the fields is placed where the first
// reading ended, after the value.

namespace {

using json::Failure;
using json::Reader;
using json::Step;

constexpr std::array<std::string_view, 12> kTags = {"ready",       "unavailable", "text",  "tool_start",
                                                     "tool_end",    "approval_request", "plan", "turn_end",
                                                     "limits",      "interrupted", "error", "port"};

std::string unknown_variant(std::string_view tag) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", tag);
  for (std::size_t i = 0; i < kTags.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kTags[i]);
  return out;
}

Failure invalid_length_in_sequence(std::size_t length, std::size_t fields) {
  return Failure{fmt::format("invalid length {}, expected {} element{} in sequence", length, fields,
                             fields == 1 ? "" : "s")};
}

}  // namespace
}  // namespace vemor::agent

// The descriptions of the records: field names, order and which may be left
// out. What a field accepts follows from its type.
namespace vemor::agent {
constexpr auto json_record(AgentModelInfo*) {
  return json::record("AgentModelInfo", json::defaulted("id", &AgentModelInfo::id),
                      json::defaulted("name", &AgentModelInfo::name));
}
constexpr auto json_record(AgentUsage*) {
  using U = AgentUsage;
  return json::record("AgentUsage", json::defaulted("cost_micro_usd", &U::cost_micro_usd),
                      json::defaulted("input_tokens", &U::input_tokens),
                      json::defaulted("output_tokens", &U::output_tokens),
                      json::defaulted("cache_read_tokens", &U::cache_read_tokens),
                      json::defaulted("cache_write_tokens", &U::cache_write_tokens),
                      json::defaulted("model", &U::model), json::defaulted("subscription", &U::subscription));
}
constexpr auto json_record(AgentLimit*) {
  return json::record("AgentLimit", json::defaulted("utilization", &AgentLimit::utilization),
                      json::defaulted("resets_at", &AgentLimit::resets_at));
}
namespace from_agent {
constexpr auto json_record(Ready*) {
  return json::record("variant FromAgent::Ready", json::required("version", &Ready::version),
                      json::defaulted("models", &Ready::models), json::defaulted("efforts", &Ready::efforts));
}
constexpr auto json_record(Unavailable*) {
  return json::record("variant FromAgent::Unavailable", json::required("reason", &Unavailable::reason));
}
constexpr auto json_record(Text*) {
  return json::record("variant FromAgent::Text", json::required("conversation", &Text::conversation),
                      json::required("text", &Text::text));
}
constexpr auto json_record(ToolStart*) {
  return json::record("variant FromAgent::ToolStart", json::required("conversation", &ToolStart::conversation),
                      json::required("name", &ToolStart::name), json::defaulted("detail", &ToolStart::detail));
}
constexpr auto json_record(ToolEnd*) {
  return json::record("variant FromAgent::ToolEnd", json::required("conversation", &ToolEnd::conversation),
                      json::required("exit_code", &ToolEnd::exit_code), json::defaulted("output", &ToolEnd::output));
}
constexpr auto json_record(ApprovalRequest*) {
  using A = ApprovalRequest;
  return json::record("variant FromAgent::ApprovalRequest", json::required("conversation", &A::conversation),
                      json::required("approval_id", &A::approval_id), json::required("description", &A::description),
                      json::defaulted("expires_in_s", &A::expires_in_s));
}
constexpr auto json_record(Plan*) {
  return json::record("variant FromAgent::Plan", json::required("conversation", &Plan::conversation),
                      json::required("items", &Plan::items));
}
constexpr auto json_record(TurnEnd*) {
  return json::record("variant FromAgent::TurnEnd", json::required("conversation", &TurnEnd::conversation),
                      json::defaulted("summary", &TurnEnd::summary), json::defaulted("usage", &TurnEnd::usage));
}
constexpr auto json_record(Limits*) {
  return json::record("variant FromAgent::Limits", json::defaulted("five_hour", &Limits::five_hour),
                      json::defaulted("seven_day", &Limits::seven_day));
}
constexpr auto json_record(Interrupted*) {
  return json::record("variant FromAgent::Interrupted", json::required("conversation", &Interrupted::conversation));
}
constexpr auto json_record(Error*) {
  return json::record("variant FromAgent::Error", json::defaulted("conversation", &Error::conversation),
                      json::required("code", &Error::code), json::required("description", &Error::description));
}
constexpr auto json_record(Port*) {
  return json::record("variant FromAgent::Port", json::required("conversation", &Port::conversation),
                      json::required("port", &Port::port), json::required("opened", &Port::opened));
}
}  // namespace from_agent

namespace {

// Where the first reading found a record's values: the key and the place of
// each member of an object, or the place of each element of an array.
struct Members {
  bool array = false;
  std::vector<std::pair<std::string, std::size_t>> entries;  // key (empty in an array), position
};

// One value of a field, read where it stands.
template <class M>
Step read_value(Reader& r, M& out);

Step read_i32(Reader& r, std::int32_t& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '-' && (peek < '0' || peek > '9')) return std::unexpected(r.peek_invalid_type("i32"));
  if (peek == '-') r.eat();
  auto n = JSON_TRY(r.parse_integer(peek != '-'));
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  switch (n.kind) {
    case json::Number::u64:
      if (n.u > static_cast<std::uint64_t>(kMax)) {
        return std::unexpected(json::invalid_value(json::unexpected_integer(n.u), "i32"));
      }
      out = static_cast<std::int32_t>(n.u);
      return {};
    case json::Number::i64:
      if (n.i < kMin) return std::unexpected(json::invalid_value(json::unexpected_integer(n.i), "i32"));
      out = static_cast<std::int32_t>(n.i);
      return {};
    case json::Number::f64:
      break;
  }
  return std::unexpected(json::invalid_type(json::unexpected_float(n.f), "i32"));
}

// Any JSON number; an integer is converted.
Step read_f64(Reader& r, double& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '-' && (peek < '0' || peek > '9')) return std::unexpected(r.peek_invalid_type("f64"));
  if (peek == '-') r.eat();
  auto n = JSON_TRY(r.parse_integer(peek != '-'));
  switch (n.kind) {
    case json::Number::u64: out = static_cast<double>(n.u); break;
    case json::Number::i64: out = static_cast<double>(n.i); break;
    case json::Number::f64: out = n.f; break;
  }
  return {};
}

// The array or object at the reader: where its values stand. Checks the
// syntax of the whole value on the way.
json::Got<Members> scan_members(Reader& r) {
  Members out;
  int peek = r.parse_whitespace();
  out.array = peek == '[';
  JSON_TRY(r.open());
  Step scanned = [&]() -> Step {
    bool first = true;
    while (true) {
      if (out.array) {
        if (!JSON_TRY(r.next_element(first))) break;
        out.entries.emplace_back(std::string(), r.position());
      } else {
        auto key = JSON_TRY(r.next_key(first));
        if (!key) break;
        JSON_TRY(r.parse_object_colon());
        r.parse_whitespace();
        out.entries.emplace_back(std::move(*key), r.position());
      }
      JSON_TRY(r.ignore_value());
    }
    return {};
  }();
  Step end = scanned ? (out.array ? r.end_seq() : r.end_map()) : Step();
  r.close();
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

// The fields of record T, by their number in field order.
template <class T>
struct ProtocolFields {
  static constexpr auto description = json::describe<T>();
  static constexpr std::size_t count = decltype(description)::size;

  // Reads field number `wanted` from the value at the reader.
  static Step read(Reader& r, std::size_t wanted, T& out) {
    Step status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             if (index++ != wanted) return;
             using M = std::remove_cvref_t<decltype(out.*(field.member))>;
             status = read_value<M>(r, out.*(field.member));
           }()),
           ...);
        },
        description.fields);
    return status;
  }
  static std::string_view name(std::size_t wanted) {
    std::string_view name;
    std::size_t index = 0;
    std::apply([&](const auto&... field) { ((index++ == wanted ? (void)(name = field.name) : (void)0), ...); },
               description.fields);
    return name;
  }
  static bool required(std::size_t wanted) {
    bool is = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((index++ == wanted ? (void)(is = field.presence == json::Presence::required) : (void)0), ...);
        },
        description.fields);
    return is;
  }
  // The field named `key`; `count` when none is.
  static std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (name(i) == key) return i;
    }
    return count;
  }
};

// The fields of record T from the values found. `skip` is the number of
// leading entries that are no field (the tag of a message in array form).
template <class T>
Step read_fields(Reader& r, const Members& members, std::size_t skip, std::string_view tag_key, T& out) {
  using Fields = ProtocolFields<T>;
  constexpr std::size_t kFields = Fields::count;
  std::uint64_t seen = 0;
  auto read_field = [&](std::size_t wanted, std::size_t at) -> Step {
    r.seek(at);
    return Fields::read(r, wanted, out);
  };

  if (members.array) {
    std::size_t given = members.entries.size() - skip;
    for (std::size_t i = 0; i < kFields; ++i) {
      if (i < given) {
        JSON_TRY(read_field(i, members.entries[skip + i].second));
      } else if (Fields::required(i)) {
        return std::unexpected(json::invalid_length(i, Fields::description.name, kFields));
      }
    }
    if (given > kFields) return std::unexpected(invalid_length_in_sequence(given, kFields));
    return {};
  }
  for (const auto& [key, at] : members.entries) {
    if (!tag_key.empty() && key == tag_key) continue;
    std::size_t found = Fields::find(key);
    if (found == kFields) continue;
    if (seen & (std::uint64_t{1} << found)) return std::unexpected(json::duplicate_field(key));
    seen |= std::uint64_t{1} << found;
    JSON_TRY(read_field(found, at));
  }
  for (std::size_t i = 0; i < kFields; ++i) {
    if (Fields::required(i) && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(json::missing_field(Fields::name(i)));
    }
  }
  return {};
}

// A nested record: an object or an array.
template <class T>
Step read_record(Reader& r, T& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '[' && peek != '{') {
    return std::unexpected(r.peek_invalid_type(fmt::format("struct {}", json::describe<T>().name)));
  }
  auto members = JSON_TRY(scan_members(r));
  std::size_t after = r.position();
  JSON_TRY(read_fields(r, members, 0, {}, out));
  r.seek(after);
  return {};
}

template <class M>
Step read_value(Reader& r, M& out) {
  if constexpr (std::is_same_v<M, std::int32_t>) {
    return read_i32(r, out);
  } else if constexpr (std::is_same_v<M, double>) {
    return read_f64(r, out);
  } else if constexpr (std::is_same_v<M, std::vector<AgentModelInfo>>) {
    int peek = r.parse_whitespace();
    if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (peek != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
    auto members = JSON_TRY(scan_members(r));
    std::size_t after = r.position();
    out.clear();
    for (const auto& [key, at] : members.entries) {
      r.seek(at);
      JSON_TRY(read_record(r, out.emplace_back()));
    }
    r.seek(after);
    return {};
  } else if constexpr (std::is_same_v<M, std::optional<AgentUsage>> || std::is_same_v<M, std::optional<AgentLimit>>) {
    if (r.parse_whitespace() == 'n') {
      r.eat();
      JSON_TRY(r.parse_ident("ull"));
      out.reset();
      return {};
    }
    typename M::value_type value;
    JSON_TRY(read_record(r, value));
    out = std::move(value);
    return {};
  } else {
    return json::Value<M>::read(r, out);
  }
}

template <std::size_t I = 0>
Step read_message(Reader& r, const Members& members, std::size_t tag, FromAgent& out) {
  if constexpr (I < std::variant_size_v<FromAgent>) {
    if (tag != I) return read_message<I + 1>(r, members, tag, out);
    auto& message = out.emplace<I>();
    return read_fields(r, members, members.array ? 1 : 0, "type", message);
  } else {
    return {};
  }
}

// The tag at the reader: a string naming one of the messages.
json::Got<std::size_t> read_tag(Reader& r) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
  r.eat();
  std::string tag = JSON_TRY(r.parse_str());
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::unexpected(r.error(unknown_variant(tag)));
}

// The layout every host writes, read in one pass: an object whose first key
// is "type", each further value read where it stands. False when the line is
// laid out otherwise or has a fault of any kind; the full reading below then
// gives the message or the error, placed where it places it. What this pass
// accepts, the full reading accepts and reads the same way.
template <class T>
bool read_fields_in_passing(Reader& r, T& out) {
  using Fields = ProtocolFields<T>;
  std::uint64_t seen = 0;
  bool first = false;  // the tag came first
  while (true) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    if (!r.parse_object_colon()) return false;
    r.parse_whitespace();
    if (**key == "type") return false;
    std::size_t found = Fields::find(**key);
    if (found == Fields::count) {
      if (!r.ignore_value()) return false;
      continue;
    }
    if (seen & (std::uint64_t{1} << found)) return false;
    seen |= std::uint64_t{1} << found;
    if (!Fields::read(r, found, out)) return false;
  }
  for (std::size_t i = 0; i < Fields::count; ++i) {
    if (Fields::required(i) && !(seen & (std::uint64_t{1} << i))) return false;
  }
  return true;
}

template <std::size_t I = 0>
bool read_message_in_passing(Reader& r, std::size_t tag, FromAgent& out) {
  if constexpr (I < std::variant_size_v<FromAgent>) {
    if (tag != I) return read_message_in_passing<I + 1>(r, tag, out);
    return read_fields_in_passing(r, out.emplace<I>());
  } else {
    return false;
  }
}

std::optional<FromAgent> read_line_in_passing(std::string_view line) {
  Reader r(line);
  if (r.parse_whitespace() != '{' || !r.open()) return std::nullopt;
  // Another first key costs only this look.
  r.parse_whitespace();
  if (line.substr(r.position(), 6) != R"("type")") return std::nullopt;
  bool read = false;
  FromAgent out;
  [&] {
    bool first = true;
    auto key = r.next_key(first);
    if (!key || !*key || **key != "type" || !r.parse_object_colon()) return;
    auto tag = read_tag(r);
    if (!tag || !read_message_in_passing(r, *tag, out)) return;
    read = r.end_map().has_value();
  }();
  r.close();
  if (!read || !r.end()) return std::nullopt;
  return out;
}

json::Got<FromAgent> read_line(std::string_view line) {
  Reader r(line);
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '{' && peek != '[') return std::unexpected(r.fix(r.peek_invalid_type("internally tagged enum FromAgent")));
  auto members = scan_members(r);
  if (!members) return std::unexpected(r.fix(std::move(members.error())));
  std::size_t end = r.position();

  // The tag, wherever it stands.
  std::optional<std::size_t> tag;
  if (members->array) {
    if (members->entries.empty()) return std::unexpected(r.error(json::missing_field("type").message));
    r.seek(members->entries.front().second);
    auto read = read_tag(r);
    if (!read) return std::unexpected(r.fix(std::move(read.error())));
    tag = *read;
  } else {
    for (const auto& [key, at] : members->entries) {
      if (key != "type") continue;
      if (tag) {
        r.seek(end);
        return std::unexpected(r.error(json::duplicate_field("type").message));
      }
      r.seek(at);
      auto read = read_tag(r);
      if (!read) return std::unexpected(r.fix(std::move(read.error())));
      tag = *read;
    }
    if (!tag) {
      r.seek(end);
      return std::unexpected(r.error(json::missing_field("type").message));
    }
  }

  FromAgent out;
  Step fields = read_message(r, *members, *tag, out);
  r.seek(end);
  if (!fields) return std::unexpected(r.error(std::move(fields.error().message)));
  JSON_TRY(r.end());
  return out;
}

}  // namespace

Result<FromAgent> deserialize_from_agent(std::string_view line) {
  if (auto quick = read_line_in_passing(line)) return std::move(*quick);
  auto read = read_line(line);
  if (!read) return fail(json::to_error(read.error()));
  return std::move(*read);
}

}  // namespace vemor::agent
