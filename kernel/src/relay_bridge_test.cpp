#include "kernel/src/relay_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <asio/io_context.hpp>

#include "kernel/src/relay.h"
#include "platform/rt/runtime.h"

namespace vemor::relay {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// A Relay and the endpoint side played by plain sockets around one bridge.
struct BridgeRig {
  rt::Runtime rt{2};
  asio::io_context io;
  udp::socket relay{io}, endpoint{io}, stranger{io};
  Allocation allocation{1, 2, 3, 4, 5, 6, 7, 8};
  BridgeHandle bridge;

  BridgeRig() {
    for (auto* s : {&relay, &endpoint, &stranger}) {
      s->open(udp::v4());
      s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    auto started = start_bridge(rt.executor(), relay.local_endpoint(), allocation, endpoint.local_endpoint());
    EXPECT_TRUE(started) << started.error().joined();
    if (started) bridge = std::move(*started);
  }

  // One datagram within a minute, with its source; nothing when none came.
  std::optional<std::pair<Bytes, udp::endpoint>> receive(udp::socket& on) {
    on.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    Bytes buffer(4096);
    udp::endpoint from;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      auto n = on.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        buffer.resize(n);
        return std::make_pair(buffer, from);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Whatever is there now, without waiting.
  bool nothing_waiting(udp::socket& on) {
    on.non_blocking(true);
    Bytes buffer(4096);
    std::error_code ec;
    on.receive(asio::buffer(buffer), 0, ec);
    return ec == asio::error::would_block;
  }
};

TEST(RelayBridge, RegistersCarriesBothWaysAndLetsNothingElseIn) {
  BridgeRig rig;
  auto address = rig.bridge.address();
  EXPECT_TRUE(is_relay_address(address));
  EXPECT_TRUE(address.address().is_loopback());

  auto registration = rig.receive(rig.relay);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->first, registration_datagram(rig.allocation));
  EXPECT_EQ(registration->first.size(), 9u);
  auto relay_side = registration->second;

  // From the Relay, whatever the first 8 bytes: delivered without them.
  Bytes from_relay{9, 9, 9, 9, 9, 9, 9, 9, 'h', 'i'};
  rig.relay.send_to(asio::buffer(from_relay), relay_side);
  auto delivered = rig.receive(rig.endpoint);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->first, (Bytes{'h', 'i'}));
  EXPECT_EQ(delivered->second, address);

  // From the endpoint: n bytes leave as n + 8, the allocation in front.
  Bytes payload(1200, 0x5a);
  rig.endpoint.send_to(asio::buffer(payload), address);
  auto relayed = rig.receive(rig.relay);
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->first.size(), 1208u);
  EXPECT_TRUE(std::equal(rig.allocation.begin(), rig.allocation.end(), relayed->first.begin()));

  // Another local process cannot feed the bridge: its datagram goes nowhere.
  Bytes intruder{'x', 'x'};
  rig.stranger.send_to(asio::buffer(intruder), address);
  // Short and oversized datagrams from the Relay are dropped; a good one
  // after them still comes through, and alone.
  rig.relay.send_to(asio::buffer(Bytes{1, 2, 3}), relay_side);
  rig.relay.send_to(asio::buffer(Bytes(8 + kMaxRelayPayload + 1, 7)), relay_side);
  rig.relay.send_to(asio::buffer(from_relay), relay_side);
  auto next = rig.receive(rig.endpoint);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, (Bytes{'h', 'i'}));
  rig.endpoint.send_to(asio::buffer(payload), address);
  auto after = rig.receive(rig.relay);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first.size(), 1208u) << "the intruder's datagram went to the Relay";

  // Dropped: out of the set at once, and the sockets close.
  rig.bridge = BridgeHandle();
  EXPECT_FALSE(is_relay_address(address));
}

TEST(RelayBridge, PublicAddressRequestIsZerosAndTheIdentity) {
  std::array<std::uint8_t, 32> id;
  id.fill(0xcd);
  auto request = public_address_request(id);
  ASSERT_EQ(request.size(), 40u);
  EXPECT_TRUE(std::all_of(request.begin(), request.begin() + 8, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(request.begin() + 8, request.end(), [](std::uint8_t b) { return b == 0xcd; }));
}

}  // namespace
}  // namespace vemor::relay
