#include "tests/support/udp_table.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace vemor::testing {

namespace {

std::vector<UdpSocketRow> read_udp_sockets_of(pid_t pid) {
  // Every UDP socket of the system by inode: the tenth field of a row, and
  // the drops its last.
  std::map<std::string, std::uint64_t> table;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
      if (f.size() < 13) continue;
      table[f[9]] = std::strtoull(f.back().c_str(), nullptr, 10);
    }
  }
  std::vector<UdpSocketRow> rows;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(fd.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    auto inode = target.substr(8, target.size() - 9);
    if (auto it = table.find(inode); it != table.end()) rows.push_back({inode, it->second});
  }
  return rows;
}

}  // namespace

std::vector<UdpSocketRow> udp_sockets_of(pid_t pid) {
  // The kernel writes /proc/net/udp a piece per read, and a socket another
  // process closes between two pieces moves the rows after it: one can be
  // skipped. Two readings that agree on this process's sockets are taken as
  // the answer.
  auto rows = read_udp_sockets_of(pid);
  for (int i = 0; i < 20; ++i) {
    auto again = read_udp_sockets_of(pid);
    bool same = again.size() == rows.size() &&
                std::equal(rows.begin(), rows.end(), again.begin(), [](const auto& a, const auto& b) {
                  return a.inode == b.inode;
                });
    rows = std::move(again);
    if (same) break;
  }
  return rows;
}

}  // namespace vemor::testing
