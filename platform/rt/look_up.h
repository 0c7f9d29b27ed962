// Name look-ups that a time limit can cut short.
//
// The system's look-up (getaddrinfo) cannot be interrupted, and asio's
// resolver hands over its result only once that look-up returns; its thread
// is joined when the runtime ends, too. A name server that holds the question
// (a hung home router, as a rule) would then hold whatever waits for the
// answer, rt::timeout included, and the process's end, for as long as the
// system's resolver waits: tens of seconds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/error.h"

namespace vemor::rt {

// The addresses of `host` with the port of `service` (a number or a service
// name; empty: port 0), of `family` only when one is given: the system then
// asks no name server for the other family's addresses, whose answer may
// never come. An address written as such is taken as it stands.
// The look-up runs on a thread of its own that nothing waits for: the caller
// waits for the end of a pipe that the thread closes, a wait that rt::timeout
// or cancellation ends; a look-up left behind finishes into nothing.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> look_up(
    std::string host, std::string service, std::optional<asio::ip::udp> family = std::nullopt);

// The resolver's codes are its own, not system error numbers.
Error resolver_error(const std::error_code& ec);

}  // namespace vemor::rt
