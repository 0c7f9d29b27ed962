// The computer's address on the local network, as outside traffic would
// leave it.
#pragma once

#include <optional>
#include <string>

namespace vemor::service {

// The local address of a UDP socket bound to 0.0.0.0:0 and connected to
// 192.0.2.1:9 (connecting sends nothing); nothing on any failure.
std::optional<std::string> local_address();

}  // namespace vemor::service
