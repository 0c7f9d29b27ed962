// The data port mapped on the home router through UPnP IGD while the Server
// runs: the search for the router, the mapping step (at start and every 30
// minutes), its removal at shutdown, and the router's public address that the
// Service connection offers to phones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "platform/error.h"
#include "platform/rt/lock.h"

namespace vemor::upnp {

struct Router {
  std::string host;  // as LOCATION wrote it
  std::uint16_t port = 80;
  std::string control_path;  // always starts with "/"
  std::string service_type;
};

struct PortMapping {
  Router router;
  std::uint16_t port = 0;
  mutable std::mutex lock;  // guards `public_at` only
  std::optional<asio::ip::udp::endpoint> public_at;
  // Held by each renewal step and by the removal, and true once the mapping
  // was removed: a renewal's AddPortMapping that the router carried out after
  // DeletePortMapping would leave the port forwarded after the Server ended.
  rt::Mutex<bool> removed;
};

// The renewal interval, shortened by tests through VEMOR_TEST_UPNP_RENEW_MS.
std::chrono::milliseconds renewal_interval();

// Never fails: every failure is logged and gives nothing. On success the
// renewal task runs with a share of the record.
asio::awaitable<std::shared_ptr<PortMapping>> map_port(std::uint16_t port);
std::optional<asio::ip::udp::endpoint> public_address(const PortMapping& mapping);
asio::awaitable<Result<void>> request_mapping(std::shared_ptr<PortMapping> mapping);
asio::awaitable<void> renew_mapping(std::shared_ptr<PortMapping> mapping);
asio::awaitable<void> delete_mapping(std::shared_ptr<PortMapping> mapping);

asio::awaitable<Result<asio::ip::address>> local_address_toward_router(Router router);

// One HTTP/1.1 exchange over a fresh TCP connection within 4 seconds; the
// whole answer (at most 1 MiB) as text.
asio::awaitable<Result<std::string>> router_exchange(std::string host, std::uint16_t port, std::string method,
                                                     std::string path, std::string headers, std::string body);
// An IGD action posted to the router; a UPnP fault in the answer is an error.
asio::awaitable<Result<std::string>> soap_call(Router router, std::string action, std::string body);

}  // namespace vemor::upnp
