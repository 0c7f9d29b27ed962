#include "server/src/control/protocol.h"

#include <array>
#include <utility>

namespace vemor::control {

// The variants' own fields. The record names give the expectations of the
// reader's texts ("struct variant Command::Pair").
namespace command {
constexpr auto json_record(Pair*) {
  return json::record("variant Command::Pair", json::required("validity_s", &Pair::validity_s));
}
constexpr auto json_record(Revoke*) {
  return json::record("variant Command::Revoke", json::required("hash", &Revoke::hash));
}
}  // namespace command

namespace response {
constexpr auto json_record(Status*) {
  using S = Status;
  return json::record("variant Response::Status", json::required("working_dir", &S::working_dir),
                      json::required("server_fingerprint", &S::server_fingerprint),
                      json::required("uptime_s", &S::uptime_s), json::required("agent_state", &S::agent_state),
                      json::optional("unavailable_reason", &S::unavailable_reason),
                      json::required("sessions", &S::sessions), json::optional("service", &S::service),
                      json::required("conversations", &S::conversations),
                      json::required("mirror_hash", &S::mirror_hash),
                      json::optional("free_space_b", &S::free_space_b));
}
constexpr auto json_record(Pairing*) {
  return json::record("variant Response::Pairing", json::required("code", &Pairing::code),
                      json::required("qr", &Pairing::qr), json::required("expires_in_s", &Pairing::expires_in_s));
}
constexpr auto json_record(Clients*) {
  return json::record("variant Response::Clients", json::required("clients", &Clients::clients));
}
constexpr auto json_record(Done*) {
  return json::record("variant Response::Done", json::required("message", &Done::message));
}
constexpr auto json_record(Error*) {
  return json::record("variant Response::Error", json::required("description", &Error::description));
}
}  // namespace response

namespace {

// A tagged union: its tag key, the name in type errors and the tag value of
// each alternative, in the variant's order.
template <class Union>
struct Tagged;

template <>
struct Tagged<Command> {
  static constexpr std::string_view key = "command";
  static constexpr std::string_view name = "internally tagged enum Command";
  static constexpr std::array<std::string_view, 6> tags = {"status",  "pair",   "pairing_cancel",
                                                           "clients", "revoke", "stop"};
};

template <>
struct Tagged<Response> {
  static constexpr std::string_view key = "response";
  static constexpr std::string_view name = "internally tagged enum Response";
  static constexpr std::array<std::string_view, 5> tags = {"status", "pairing", "clients", "done", "error"};
};

template <class Union>
std::string write_tagged(const Union& value) {
  auto out = nlohmann::ordered_json::object();
  out[std::string(Tagged<Union>::key)] = Tagged<Union>::tags[value.index()];
  std::visit(
      [&](const auto& alternative) {
        using V = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (json::Described<V>) {
          auto fields = json::Value<V>::write(alternative);
          for (auto& [key, field] : fields.items()) out[key] = std::move(field);
        }
      },
      value);
  return json::dump_compact_lossy(out);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> tags) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", value);
  for (std::size_t i = 0; i < tags.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", tags[i]);
  return out;
}

// The alternative `index` read from the whole object of `text`: its own
// fields, the tag key skipped as any unknown key.
template <class Union, std::size_t I = 0>
json::Got<Union> read_alternative(std::string_view text, std::size_t index) {
  if constexpr (I < std::variant_size_v<Union>) {
    if (index != I) return read_alternative<Union, I + 1>(text, index);
    using V = std::variant_alternative_t<I, Union>;
    V out{};
    if constexpr (json::Described<V>) {
      json::Reader r(text);
      JSON_TRY(json::Value<V>::read(r, out));
    }
    return Union(std::in_place_index<I>, std::move(out));
  } else {
    return std::unexpected(json::Failure{"no such variant"});
  }
}

// The tag may stand anywhere in the object, so the whole object is read
// before the variant's fields are; a fault in them is placed where that
// reading stopped, after the closing brace.
template <class Union>
json::Got<Union> read_tagged_value(std::string_view text) {
  using T = Tagged<Union>;
  json::Reader r(text);
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '{') return std::unexpected(r.fix(r.peek_invalid_type(T::name)));
  JSON_TRY(r.open());

  std::optional<std::size_t> tag;
  json::Step scan = [&]() -> json::Step {
    bool first = true;
    while (true) {
      auto key = JSON_TRY(r.next_key(first));
      if (!key) break;
      if (*key != T::key) {
        JSON_TRY(r.parse_object_colon());
        JSON_TRY(r.ignore_value());
        continue;
      }
      if (tag) return std::unexpected(json::duplicate_field(T::key));
      JSON_TRY(r.parse_object_colon());
      int c = r.parse_whitespace();
      if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
      if (c != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
      r.eat();
      std::string value = JSON_TRY(r.parse_str());
      auto found = std::find(T::tags.begin(), T::tags.end(), value);
      if (found == T::tags.end()) return std::unexpected(r.error(unknown_variant(value, T::tags)));
      tag = static_cast<std::size_t>(found - T::tags.begin());
    }
    if (!tag) return std::unexpected(json::missing_field(T::key));
    return {};
  }();
  json::Step end = r.end_map();
  if (!scan) return std::unexpected(r.fix(std::move(scan.error())));
  if (!end) return std::unexpected(r.fix(std::move(end.error())));

  auto value = read_alternative<Union>(text, *tag);
  if (!value) return std::unexpected(r.error(std::move(value.error().message)));
  JSON_TRY(r.end());
  return value;
}

template <class Union>
Result<Union> read_tagged(std::string_view text) {
  auto value = read_tagged_value<Union>(text);
  if (!value) return fail(json::to_error(value.error()));
  return std::move(*value);
}

}  // namespace

std::string write_access(const Access& access) { return json::dump_compact_lossy(json::Value<Access>::write(access)); }
std::string write_command(const Command& command) { return write_tagged(command); }
std::string write_response(const Response& response) { return write_tagged(response); }

Result<Access> read_access(std::string_view text) { return json::from_text<Access>(text); }
Result<Command> read_command(std::string_view text) { return read_tagged<Command>(text); }
Result<Response> read_response(std::string_view text) { return read_tagged<Response>(text); }

}  // namespace vemor::control
