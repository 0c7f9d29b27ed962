// The server name a client role sends in its handshakes (TLS SNI), for peers
// that tell their services apart by it.
#pragma once

#include <string>

#include "platform/quic/quic.h"

namespace vemor::quic {

void set_server_name(TlsContext& tls, std::string name);

}  // namespace vemor::quic
