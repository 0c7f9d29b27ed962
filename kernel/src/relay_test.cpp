#include "kernel/src/relay.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vemor::relay {
namespace {

using namespace std::chrono_literals;

TEST(Relay, TransportSettingsAndTheChoiceOfController) {
  struct Case {
    const char* value;  // nullptr: unset
    quic::Congestion congestion;
  };
  const Case cases[] = {
      {nullptr, quic::Congestion::bbr},  {"cubic", quic::Congestion::cubic}, {"Cubic", quic::Congestion::bbr},
      {" cubic", quic::Congestion::bbr}, {"bbr", quic::Congestion::bbr},     {"", quic::Congestion::bbr},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VEMOR_CONGESTION", c.value, 1);
    } else {
      unsetenv("VEMOR_CONGESTION");
    }
    auto t = transport_config();
    EXPECT_EQ(t.congestion, c.congestion) << (c.value ? c.value : "unset");
    EXPECT_EQ(t.idle_timeout, 60s);
    EXPECT_EQ(t.keep_alive, 15s);
    EXPECT_EQ(t.max_udp_payload, 1192u);
    EXPECT_FALSE(t.path_mtu_discovery);
    EXPECT_EQ(t.max_streams_bidi, 100u);
    EXPECT_EQ(t.stream_receive_window, 1'250'000u);
    EXPECT_EQ(t.connection_receive_window, 32u * 1024 * 1024);
    EXPECT_EQ(t.send_window, 10'000'000u);
    EXPECT_EQ(t.initial_rtt, 333ms);
  }
  unsetenv("VEMOR_CONGESTION");
}

}  // namespace
}  // namespace vemor::relay
