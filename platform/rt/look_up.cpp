#include "platform/rt/look_up.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::rt {

namespace {

using asio::ip::udp;

// What a look-up found; shared with a thread that may outlive its caller.
struct Found {
  std::mutex lock;
  std::error_code error;
  std::vector<udp::endpoint> endpoints;
};

void look_up_on_own_thread(std::shared_ptr<Found> found, std::string host, std::string service,
                           std::optional<udp> family, int done) {
  asio::io_context io;
  udp::resolver resolver(io);
  std::error_code error;
  auto results = family ? resolver.resolve(*family, host, service, error) : resolver.resolve(host, service, error);
  {
    std::lock_guard lock(found->lock);
    found->error = error;
    for (const auto& entry : results) found->endpoints.push_back(entry.endpoint());
  }
  ::close(done);
}

std::optional<std::uint16_t> port_number(const std::string& service) {
  if (service.empty()) return 0;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(service.data(), service.data() + service.size(), port);
  if (error != std::errc() || end != service.data() + service.size()) return std::nullopt;
  return port;
}

}  // namespace

Error resolver_error(const std::error_code& ec) {
  return ec.category() == asio::system_category() ? Error::from_errno(ec.value()) : Error(ec.message());
}

asio::awaitable<Result<std::vector<udp::endpoint>>> look_up(std::string host, std::string service,
                                                             std::optional<udp> family) {
  std::error_code error;
  auto literal = asio::ip::make_address(host, error);
  auto port = port_number(service);
  if (!error && port) co_return std::vector<udp::endpoint>{udp::endpoint(literal, *port)};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) co_return fail_errno(errno);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor done(executor, ends[0]);
  auto found = std::make_shared<Found>();
  try {
    std::thread(look_up_on_own_thread, found, std::move(host), std::move(service), family, ends[1]).detach();
  } catch (const std::system_error& e) {
    ::close(ends[1]);
    co_return fail_errno(e.code().value());
  }
  // Nothing is ever written: the read ends when the thread closes its end.
  char nothing = 0;
  auto [wait_error, n] = co_await done.async_read_some(asio::buffer(&nothing, 1),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  // rt::timeout knows its own cancellation by the operation_aborted exception.
  if (wait_error == asio::error::operation_aborted) throw std::system_error(wait_error);
  if (wait_error != asio::error::eof) co_return fail(resolver_error(wait_error));
  std::lock_guard lock(found->lock);
  if (found->error) co_return fail(resolver_error(found->error));
  co_return std::move(found->endpoints);
}

}  // namespace vemor::rt
