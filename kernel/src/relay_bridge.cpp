#include "kernel/src/relay_bridge.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kernel/src/relay.h"
#include "platform/datagrams.h"

namespace vemor::relay {

Bytes registration_datagram(const Allocation& allocation) {
  Bytes out(allocation.begin(), allocation.end());
  out.push_back(0);
  return out;
}

Bytes public_address_request(const std::array<std::uint8_t, 32>& identity) {
  Bytes out(kAllocationSize, 0);
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

struct Bridge {
  using Strand = asio::strand<asio::any_io_executor>;
  explicit Bridge(Strand s) : strand(s), quic_side(s), relay_side(s) {}
  Strand strand;
  asio::ip::udp::socket quic_side;
  asio::ip::udp::socket relay_side;
  asio::ip::udp::endpoint address;  // of quic_side
  Allocation allocation{};
};

namespace {

// Receive buffers of a pump (64 KiB each, for runs the kernel coalesced).
constexpr std::size_t kBridgeBatch = 8;
// Each socket's kernel buffers: room for the bursts the endpoint sends while
// a pump waits for its thread (the system caps it at net.core.rmem_max).
constexpr int kBridgeSocketBuffer = 4 << 20;

// Endpoint datagrams out to the Relay, the allocation in front, gathered
// from the allocation and the received bytes without a copy.
asio::awaitable<void> pump_to_relay(std::shared_ptr<Bridge> bridge) {
  datagrams::Inbox inbox(kBridgeBatch);
  std::vector<datagrams::Outgoing> out;
  const ByteView allocation(bridge->allocation);
  while (true) {
    auto received = co_await datagrams::receive_some(&bridge->quic_side, &inbox);
    if (!received) break;
    out.clear();
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      if (inbox[i].size() > kMaxRelayPayload) continue;
      out.push_back({allocation, inbox[i]});
    }
    auto sent = co_await datagrams::send_all(&bridge->relay_side, out);
    if (!sent) break;
  }
}

// Relay datagrams in to the endpoint, the allocation taken off.
asio::awaitable<void> pump_from_relay(std::shared_ptr<Bridge> bridge) {
  datagrams::Inbox inbox(kBridgeBatch);
  std::vector<datagrams::Outgoing> out;
  while (true) {
    auto received = co_await datagrams::receive_some(&bridge->relay_side, &inbox);
    if (!received) break;
    out.clear();
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      auto datagram = inbox[i];
      if (datagram.size() < kAllocationSize || datagram.size() > kAllocationSize + kMaxRelayPayload) {
        continue;
      }
      out.push_back({{}, datagram.subspan(kAllocationSize)});
    }
    auto sent = co_await datagrams::send_all(&bridge->quic_side, out);
    if (!sent) break;
  }
}

Result<void> open_bound(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& local) {
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) datagrams::tune(socket, kBridgeSocketBuffer);
  if (!ec) socket.bind(local, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return {};
}

}  // namespace

BridgeHandle::BridgeHandle(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}

BridgeHandle& BridgeHandle::operator=(BridgeHandle&& other) noexcept {
  if (this != &other) {
    stop();
    bridge_ = std::move(other.bridge_);
  }
  return *this;
}

BridgeHandle::~BridgeHandle() { stop(); }

asio::ip::udp::endpoint BridgeHandle::address() const { return bridge_ ? bridge_->address : asio::ip::udp::endpoint(); }

namespace {

// On the bridge's strand, where its pumps use the sockets.
void close_bridge_sockets(Bridge& bridge) {
  std::error_code ignored;
  bridge.quic_side.close(ignored);
  bridge.relay_side.close(ignored);
}

asio::awaitable<void> close_bridge_on_strand(std::shared_ptr<Bridge> bridge) {
  close_bridge_sockets(*bridge);
  co_return;
}

}  // namespace

void BridgeHandle::stop() {
  if (!bridge_) return;
  // Out of the set before the port is given back, so that a new bridge that
  // gets the same port is not taken out with this one.
  remove_relay_address(bridge_->address);
  auto bridge = std::move(bridge_);
  asio::post(bridge->strand, [bridge] { close_bridge_sockets(*bridge); });
}

asio::awaitable<void> BridgeHandle::close() {
  if (!bridge_) co_return;
  remove_relay_address(bridge_->address);
  auto bridge = std::move(bridge_);
  auto strand = bridge->strand;
  co_await asio::co_spawn(strand, close_bridge_on_strand(std::move(bridge)), asio::use_awaitable);
}

Result<BridgeHandle> start_bridge(asio::any_io_executor executor, const asio::ip::udp::endpoint& relay,
                                  const Allocation& allocation, const asio::ip::udp::endpoint& quic_target) {
  auto bridge = std::make_shared<Bridge>(asio::make_strand(executor));
  bridge->allocation = allocation;
  auto loopback = quic_target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                : asio::ip::address(asio::ip::address_v4::loopback());
  std::error_code ec;
  auto quic_side = open_bound(bridge->quic_side, asio::ip::udp::endpoint(loopback, 0));
  if (quic_side) bridge->quic_side.connect(quic_target, ec);
  if (quic_side && !ec) bridge->address = bridge->quic_side.local_endpoint(ec);
  if (quic_side && ec) quic_side = fail(Error::from_errno(ec.value()));
  TRY(std::move(quic_side).context("soket přemostění pro QUIC"));

  auto any = relay.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any());
  TRY(open_bound(bridge->relay_side, asio::ip::udp::endpoint(any, 0)).context("soket přemostění ke Službě"));
  bridge->relay_side.connect(relay, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("připojení na relay {}", datagrams::endpoint_text(relay))));

  auto registration = registration_datagram(allocation);
  bridge->relay_side.send(asio::buffer(registration), 0, ec);  // a lost registration is the Relay's to notice

  asio::co_spawn(bridge->strand, pump_to_relay(bridge), asio::detached);
  asio::co_spawn(bridge->strand, pump_from_relay(bridge), asio::detached);
  add_relay_address(bridge->address);
  return BridgeHandle(std::move(bridge));
}

}  // namespace vemor::relay
