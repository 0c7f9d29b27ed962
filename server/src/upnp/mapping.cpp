#include "server/src/upnp/mapping.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/datagrams.h"
#include "platform/log.h"
#include "platform/rt/look_up.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/upnp/texts.h"

namespace vemor::upnp {

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

log::Logger& mapping_logger() {
  static auto& l = log::get("server::upnp");
  return l;
}

constexpr auto kWait = 4s;
constexpr std::size_t kSearchBuffer = 2048;
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::uint32_t kLease = 3600;

Error with_cause(std::string outer, const std::error_code& ec) { return rt::resolver_error(ec).context(std::move(outer)); }

// Whether the host of LOCATION names the address the answer came from: a
// device cannot send the Server to fetch a description elsewhere.
asio::awaitable<bool> location_is_source(std::string host, asio::ip::address source) {
  // The look-up runs where a time limit can cut it short (rt::look_up).
  auto found = co_await rt::look_up(std::move(host), "");
  if (!found) co_return false;
  for (const auto& at : *found) {
    if (at.address() == source) co_return true;
  }
  co_return false;
}

// The first answer that counts within the wait: its LOCATION's URL.
// Outcome: a URL, nothing (go on with the next target), or an error (the
// search ends).
asio::awaitable<Result<std::optional<Url>>> wait_for_answer(std::shared_ptr<udp::socket> socket) {
  auto deadline = rt::Clock::now() + kWait;
  std::array<char, kSearchBuffer + 1> buffer;
  while (true) {
    auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) co_return std::optional<Url>();
    udp::endpoint from;
    auto received = co_await rt::timeout(left, socket->async_receive_from(asio::buffer(buffer), from,
                                                                        as_tuple(use_awaitable)));
    if (!received) co_return std::optional<Url>();
    auto [error, n] = *received;
    if (error) co_return std::optional<Url>();
    if (n > kSearchBuffer) continue;  // over the buffer: as if missing
    auto answer = text::to_valid_utf8(std::string_view(buffer.data(), n));
    auto location = header_value(answer, "LOCATION");
    if (!location) co_return std::optional<Url>();
    auto url = parse_url(*location);
    if (!url) co_return fail("the device description address");
    // The look-up of a name is part of the wait.
    auto checked = co_await rt::timeout(deadline - rt::Clock::now(), location_is_source(url->host, from.address()));
    if (!checked || !*checked) continue;
    co_return std::optional<Url>(*url);
  }
}

asio::awaitable<Result<Router>> search() {
  auto executor = co_await asio::this_coro::executor;
  for (auto target : {kWanIp, kWanPpp}) {
    auto socket = std::make_shared<udp::socket>(executor);
    std::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return fail(with_cause("a socket for finding the router", ec));
    auto datagram = search_datagram(target);
    socket->send_to(asio::buffer(datagram), udp::endpoint(asio::ip::make_address("239.255.255.250"), 1900), 0, ec);
    if (ec) co_return fail(with_cause("sending the query out", ec));
    auto waited = co_await wait_for_answer(socket);
    auto url = CO_TRY(std::move(waited));
    if (!url) continue;
    auto fetched = co_await router_exchange(url->host, url->port, "GET", url->path, "", "");
    auto description = CO_TRY(std::move(fetched));
    auto at = description.find(target);
    if (at == std::string::npos) continue;
    auto control = xml_text(std::string_view(description).substr(at), "controlURL");
    if (!control) continue;
    Router router{url->host, url->port, control->starts_with("/") ? *control : "/" + *control, std::string(target)};
    co_return router;
  }
  co_return fail("no router with port mapping answered");
}

asio::awaitable<Result<std::string>> exchange_body(std::string host, std::uint16_t port, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  auto found = co_await rt::look_up(host, "");
  if (!found) co_return fail(std::move(found.error()).context("the connection to the router"));
  if (found->empty()) {
    co_return fail(Error("could not resolve to any address").context("the connection to the router"));
  }
  std::vector<tcp::endpoint> results;
  for (const auto& at : *found) results.emplace_back(at.address(), port);
  tcp::socket socket(executor);
  auto [connect_error, connected] = co_await asio::async_connect(socket, results, as_tuple(use_awaitable));
  if (connect_error) co_return fail(with_cause("the connection to the router", connect_error));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), as_tuple(use_awaitable));
  if (write_error || written == 0) co_return fail(with_cause("the connection to the router", write_error));
  std::string answer;
  std::array<char, 4096> piece;
  while (true) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
    answer.append(piece.data(), n);
    if (answer.size() > kMaxAnswer) {
      co_return fail(Error("the answer is over 1 MiB").context("the connection to the router"));
    }
    if (read_error == asio::error::eof) break;
    if (read_error) co_return fail(with_cause("the connection to the router", read_error));
  }
  co_return text::to_valid_utf8(answer);
}

std::string ip_text(const asio::ip::address& address) { return address.to_string(); }

}  // namespace

std::chrono::milliseconds renewal_interval() {
  const char* value = std::getenv("VEMOR_TEST_UPNP_RENEW_MS");
  if (value && *value) {
    char* end = nullptr;
    long long ms = std::strtoll(value, &end, 10);
    if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return 1800s;
}

asio::awaitable<Result<std::string>> router_exchange(std::string host, std::uint16_t port, std::string method,
                                                     std::string path, std::string headers, std::string body) {
  auto request = http_request(method, host, port, path, headers, body);
  auto deadline = rt::Clock::now() + kWait;
  auto limited = co_await rt::timeout(kWait, exchange_body(host, port, std::move(request)));
  // A socket operation cut off by the limit ends with its own error rather
  // than the limit's: past the deadline, a failure is the limit's.
  if (!limited || (!*limited && rt::Clock::now() >= deadline)) co_return fail("the router did not answer in time");
  co_return std::move(*limited);
}

asio::awaitable<Result<std::string>> soap_call(Router router, std::string action, std::string body) {
  auto envelope = soap_envelope(action, router.service_type, body);
  auto headers = soap_headers(action, router.service_type);
  auto exchanged = co_await router_exchange(router.host, router.port, "POST", router.control_path, headers, envelope);
  auto answer = CO_TRY(std::move(exchanged));
  if (auto code = xml_text(answer, "errorCode")) {
    auto description = xml_text(answer, "errorDescription").value_or("bez popisu");
    // Whatever device answered the search writes these into the console log:
    // they cannot drive the terminal or forge lines of their own.
    // 718 to AddPortMapping is the port mapped to another computer: a
    // conflict, not a fault. To any other action it says nothing of whose
    // mapping stands, and ours may (the router may have taken it just before).
    auto kind = *code == "718" && action == "AddPortMapping" ? ErrorKind::already_exists : ErrorKind::other;
    co_return fail(Error(fmt::format("the router refused {}: error {} ({})", action, text::printable(*code),
                                     text::printable(description)),
                         kind));
  }
  co_return answer;
}

// A connected UDP socket sends nothing: its connect only picks the route,
// whose source address is the one the router sees. The router's host may be a
// name, looked up anew at each step: a name server slow to answer holds up
// this step only (rt::look_up), and not past the router's time limit, since a
// renewal's step holds the mapping and the removal at the Server's end waits
// for it.
asio::awaitable<Result<asio::ip::address>> local_address_toward_router(Router router) {
  asio::io_context io;
  udp::socket socket(io);
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return fail(with_cause("a socket for finding the address", ec));
  // IPv4 alone: the socket is one, and a name server may never answer a
  // question about IPv6.
  auto service = std::to_string(router.port);
  auto limited = co_await rt::timeout(kWait, rt::look_up(router.host, std::move(service), udp::v4()));
  if (!limited) co_return fail(Error("the router's name was not found in time").context("trasa k routeru"));
  auto found = std::move(*limited);
  if (!found) co_return fail(std::move(found.error()).context("trasa k routeru"));
  auto v4 = std::find_if(found->begin(), found->end(), [](const udp::endpoint& at) { return at.address().is_v4(); });
  if (v4 == found->end()) ec = asio::error::host_not_found;
  if (!ec) socket.connect(*v4, ec);
  if (ec) co_return fail(with_cause("trasa k routeru", ec));
  auto local = socket.local_endpoint(ec);
  if (ec) co_return fail(with_cause("the local address", ec));
  co_return local.address();
}

std::optional<udp::endpoint> public_address(const PortMapping& mapping) {
  std::lock_guard lock(mapping.lock);
  return mapping.public_at;
}

asio::awaitable<Result<void>> request_mapping(std::shared_ptr<PortMapping> mapping) {
  auto found = co_await local_address_toward_router(mapping->router);
  auto local = CO_TRY(std::move(found));
  auto added = co_await soap_call(mapping->router, "AddPortMapping",
                                  add_port_mapping_body(mapping->port, ip_text(local), kLease));
  if (!added) {
    if (added.error().joined().find("725") == std::string::npos) co_return fail(std::move(added.error()));
    mapping_logger().info("upnp: the router wants a permanent mapping, asking without an expiry");
    auto permanent =
        co_await soap_call(mapping->router, "AddPortMapping", add_port_mapping_body(mapping->port, ip_text(local), 0));
    if (!permanent) co_return fail(std::move(permanent.error()).context("mapping the port"));
  }
  auto asked = co_await soap_call(mapping->router, "GetExternalIPAddress", "");
  auto answer = CO_TRY(std::move(asked).context("finding out the router's public address"));
  auto text = xml_text(answer, "NewExternalIPAddress");
  if (!text) co_return fail("the router reported no public address");
  auto trimmed = std::string(text::trim(*text));
  std::error_code ec;
  auto address = asio::ip::make_address(trimmed, ec);
  // The address parser also takes an IPv6 zone ("%1", "%eth0"), which is no
  // part of an IP address and would go out to the phones with the address.
  if (ec || trimmed.find('%') != std::string::npos) {
    co_return fail(Error("invalid IP address syntax").context("the router reported an invalid public address"));
  }
  if (!is_public_address(address)) {
    co_return failf(
        "router má na vnějším rozhraní adresu {}, což je privátní rozsah — sedí sám za NATem poskytovatele a mapping "
        "the port z internetu nepomůže",
        ip_text(address));
  }
  udp::endpoint at(address, mapping->port);
  std::lock_guard lock(mapping->lock);
  if (mapping->public_at != at) {
    mapping_logger().info("upnp: the port is mapped, from outside I am at {}", datagrams::endpoint_text(at));
    mapping->public_at = at;
  }
  co_return Result<void>();
}

asio::awaitable<void> renew_mapping(std::shared_ptr<PortMapping> mapping) {
  while (true) {
    co_await rt::sleep(renewal_interval());
    auto step = co_await mapping->removed.lock();
    if (*step) co_return;
    auto renewed = co_await request_mapping(mapping);
    if (!renewed) mapping_logger().warn("upnp: renewing the mapping failed: {}", renewed.error().joined());
  }
}

asio::awaitable<void> delete_mapping(std::shared_ptr<PortMapping> mapping) {
  // A renewal step under way ends first, and none follows.
  auto step = co_await mapping->removed.lock();
  *step = true;
  auto deleted = co_await soap_call(mapping->router, "DeletePortMapping", delete_port_mapping_body(mapping->port));
  if (deleted) {
    mapping_logger().info("upnp: the mapping of port {} was cancelled", mapping->port);
  } else {
    mapping_logger().warn("upnp: the mapping could not be cancelled: {}", deleted.error().joined());
  }
}

asio::awaitable<std::shared_ptr<PortMapping>> map_port(std::uint16_t port) {
  auto found = co_await search();
  if (!found) {
    mapping_logger().info("upnp: the router offers no port mapping ({}), the Relay will be used", found.error().joined());
    co_return nullptr;
  }
  mapping_logger().info("upnp: found the router {}:{}, mapping UDP port {}", found->host, found->port, port);
  auto mapping = std::make_shared<PortMapping>();
  mapping->router = std::move(*found);
  mapping->port = port;
  auto mapped = co_await request_mapping(mapping);
  if (!mapped) {
    mapping_logger().warn("upnp: {} — the Relay will be used", mapped.error().joined());
    // A conflict is the port mapped to another computer: none of ours was
    // made, and a router that does not check whose entry it removes would
    // drop theirs.
    if (mapped.error().kind() != ErrorKind::already_exists) co_await delete_mapping(mapping);
    co_return nullptr;
  }
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, renew_mapping(mapping), "upnp renewal");
  co_return mapping;
}

}  // namespace vemor::upnp
