#include "server/src/control/protocol.h"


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

std::string write_access(const Access& access) { return json::dump_compact_lossy(json::Value<Access>::write(access)); }
std::string write_command(const Command& command) {
  return json::dump_compact_lossy(json::Value<Command>::write(command));
}
std::string write_response(const Response& response) {
  return json::dump_compact_lossy(json::Value<Response>::write(response));
}

Result<Access> read_access(std::string_view text) { return json::from_text<Access>(text); }
Result<Command> read_command(std::string_view text) { return json::from_text<Command>(text); }
Result<Response> read_response(std::string_view text) { return json::from_text<Response>(text); }

}  // namespace vemor::control
