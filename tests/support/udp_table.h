// The UDP sockets a process holds, as the system's UDP tables show them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vemor::testing {

struct UdpSocketRow {
  std::string inode;
  // Datagrams the system dropped at this socket because its buffer was full.
  std::uint64_t drops = 0;
};

// The UDP sockets (IPv4 and IPv6) among the descriptors of process `pid`.
std::vector<UdpSocketRow> udp_sockets_of(pid_t pid);

}  // namespace vemor::testing
