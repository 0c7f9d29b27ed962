// The messages of the local control interface: the access file control.json
// (Access), a request line (Command) and an answer line (Response).
//
// Every form is one compact JSON object on one line: keys in the order of the
// records below, every key written (an absent optional as null), strings
// escaped minimally (quote, backslash and the control characters only; all
// other characters, non-ASCII included, as they are). Command and Response
// are tagged unions: the tag key ("command" / "response") comes first, with
// the variant's name in lower snake case, and the variant's fields follow in
// the same object.
//
// The readers take one whole text and give the complete value or one error
// text ending in " at line L column C". They follow the JSON state files'
// rules (platform/json.h): unknown keys skipped, a repeated key refused,
// null only for optional fields, integers checked against their width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "server/src/state/clients.h"

namespace vemor::control {

using store::AuthorizedClient;

// control.json: where the running Server's control listener accepts on
// 127.0.0.1, and the token a connection must present first.
struct Access {
  std::uint16_t port = 0;
  // 64 lowercase hex digits, new at every start.
  std::string token;
  friend bool operator==(const Access&, const Access&) = default;
};
constexpr auto json_record(Access*) {
  return json::record("Access", json::required("port", &Access::port), json::required("token", &Access::token));
}

// One live Client connection in a status answer.
struct SessionState {
  std::string name;
  std::string fingerprint;
  // "Direct" or "Relay".
  std::string link_kind;
  std::uint64_t since_unix = 0;
  friend bool operator==(const SessionState&, const SessionState&) = default;
};
constexpr auto json_record(SessionState*) {
  using S = SessionState;
  return json::record("SessionState", json::required("name", &S::name), json::required("fingerprint", &S::fingerprint),
                      json::required("link_kind", &S::link_kind), json::required("since_unix", &S::since_unix));
}

namespace command {
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Pair {
  // 0 asks for a code without expiry; the Server applies its own bounds.
  std::uint64_t validity_s = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct PairingCancel {
  friend bool operator==(const PairingCancel&, const PairingCancel&) = default;
};
struct Clients {
  friend bool operator==(const Clients&, const Clients&) = default;
};
struct Revoke {
  // A Client's fingerprint, compared byte for byte.
  std::string hash;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace command

using Command = std::variant<command::Status, command::Pair, command::PairingCancel, command::Clients,
                             command::Revoke, command::Stop>;
namespace command {
constexpr auto json_union(Command*) {
  return json::tagged("command", "internally tagged enum Command", "status", "pair", "pairing_cancel", "clients",
                      "revoke", "stop");
}
}  // namespace command

namespace response {
struct Status {
  std::string working_dir;
  std::string server_fingerprint;
  std::uint64_t uptime_s = 0;
  // "Idle", "Working", "WaitingForApproval" or "Unavailable".
  std::string agent_state;
  std::optional<std::string> unavailable_reason;
  std::vector<SessionState> sessions;
  std::optional<std::string> service;
  std::uint64_t conversations = 0;
  // 64 lowercase hex digits.
  std::string mirror_hash;
  std::optional<std::uint64_t> free_space_b;
};
struct Pairing {
  std::string code;
  // The pairing link as a QR code in text lines.
  std::string qr;
  // 0: the code has no expiry.
  std::uint64_t expires_in_s = 0;
};
struct Clients {
  std::vector<AuthorizedClient> clients;
};
struct Done {
  std::string message;
};
struct Error {
  std::string description;
};
}  // namespace response

using Response =
    std::variant<response::Status, response::Pairing, response::Clients, response::Done, response::Error>;
namespace response {
constexpr auto json_union(Response*) {
  return json::tagged("response", "internally tagged enum Response", "status", "pairing", "clients", "done",
                      "error");
}
}  // namespace response

// The writers return the JSON text alone, without a line feed; they cannot
// fail (bytes that are not UTF-8 are written as U+FFFD).
std::string write_access(const Access& access);
std::string write_command(const Command& command);
std::string write_response(const Response& response);

Result<Access> read_access(std::string_view text);
Result<Command> read_command(std::string_view text);
Result<Response> read_response(std::string_view text);

}  // namespace vemor::control
