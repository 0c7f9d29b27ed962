// What `status`, `pair`, `clients` and `stop` print of the running Server's
// answer: the status table, the pairing code with its QR code and warnings,
// the list of authorised Clients, or the Server's one-line confirmation.
// Labels and sentences go through the catalogue; numbers, fingerprints, names
// and the Server's own texts are printed as received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "server/src/cli/catalogue.h"
#include "server/src/control/protocol.h"
#include "server/src/session/pairing_offer.h"

namespace vemor::main {

// "{} s" below a minute, "{} min" below an hour, else "{} h {} min" (no
// days); the same in every language.
std::string format_duration(std::uint64_t seconds);

// "{0} ago" with the duration since the time, or "in the future".
std::string format_ago(std::uint64_t unix_time, const catalogue::MessageTable* table,
                       std::uint64_t now = session::unix_now());

// One row of the status table: the translated label padded to `width`
// characters, " : ", the value and a line break.
void print_status_row(std::string& out, const catalogue::MessageTable* table, std::size_t width,
                      std::string_view label, std::string_view value);

// The text an answer prints; an `error` answer is the failure, with its
// description as the message.
Result<std::string> status_output(const control::Response& response, const catalogue::MessageTable* table,
                                  std::uint64_t now = session::unix_now());

// Prints the answer on standard output.
Result<void> print_status(control::Response response, const catalogue::MessageTable* table);

}  // namespace vemor::main
