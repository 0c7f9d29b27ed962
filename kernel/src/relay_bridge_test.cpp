#include "kernel/src/relay_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <asio/io_context.hpp>

#include "kernel/src/relay.h"
#include "platform/datagrams.h"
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

// Runs of equal datagrams, sent as the endpoint sends them (one segmented
// send), cross the bridge each way apart, whole and in order.
TEST(RelayBridge, RunsOfDatagramsCrossEachWayApartAndInOrder) {
  BridgeRig rig;
  auto registration = rig.receive(rig.relay);
  ASSERT_TRUE(registration);
  auto relay_side = registration->second;
  auto address = rig.bridge.address();

  // Few enough that a socket's default buffer holds them all.
  constexpr int kRun = 40;
  auto payload_of = [](int i, std::size_t size) { return Bytes(size, static_cast<std::uint8_t>(i)); };
  std::vector<Bytes> payloads;
  std::vector<datagrams::Outgoing> out;
  for (int i = 0; i < kRun; ++i) payloads.push_back(payload_of(i, 1200));
  for (const auto& p : payloads) out.push_back({{}, p, &address});
  auto sent = datagrams::send(rig.endpoint, out);
  ASSERT_TRUE(sent) << sent.error().joined();
  ASSERT_EQ(*sent, out.size());
  for (int i = 0; i < kRun; ++i) {
    auto relayed = rig.receive(rig.relay);
    ASSERT_TRUE(relayed) << i;
    ASSERT_EQ(relayed->first.size(), 1208u) << i;
    EXPECT_TRUE(std::equal(rig.allocation.begin(), rig.allocation.end(), relayed->first.begin())) << i;
    EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), relayed->first.begin() + 8)) << i;
  }

  const Bytes other_allocation{9, 9, 9, 9, 9, 9, 9, 9};
  out.clear();
  for (const auto& p : payloads) out.push_back({other_allocation, p, &relay_side});
  sent = datagrams::send(rig.relay, out);
  ASSERT_TRUE(sent) << sent.error().joined();
  ASSERT_EQ(*sent, out.size());
  for (int i = 0; i < kRun; ++i) {
    auto delivered = rig.receive(rig.endpoint);
    ASSERT_TRUE(delivered) << i;
    EXPECT_EQ(delivered->first, payloads[i]) << i;
  }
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
