#include "platform/datagrams.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/time.h"

namespace vemor::datagrams {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

struct DatagramPair {
  rt::Runtime rt{1};
  udp::socket from{rt.executor()}, to{rt.executor()};
  udp::endpoint to_address;

  DatagramPair() {
    for (auto* s : {&from, &to}) {
      s->open(udp::v4());
      s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    to_address = to.local_endpoint();
  }
};

struct Seen {
  Bytes bytes;
  udp::endpoint source;
};

// Takes `wanted` datagrams, however many calls they arrive in, within a minute.
asio::awaitable<std::vector<Seen>> take_datagrams(udp::socket* socket, Inbox* inbox, std::size_t wanted) {
  std::vector<Seen> seen;
  while (seen.size() < wanted) {
    auto received = co_await receive_some(socket, inbox);
    if (!received) break;
    for (std::size_t i = 0; i < inbox->size(); ++i) {
      auto view = (*inbox)[i];
      seen.push_back({Bytes(view.begin(), view.end()), inbox->source(i)});
    }
  }
  co_return seen;
}

std::vector<Seen> take(DatagramPair& pair, Inbox& inbox, std::size_t wanted) {
  auto seen = pair.rt.block_on(rt::timeout(60s, take_datagrams(&pair.to, &inbox, wanted)));
  return seen ? *seen : std::vector<Seen>{};
}

TEST(Datagrams, SendsHeadAndBodyAsOneDatagramAndTheReceiverGetsEachApart) {
  DatagramPair pair;
  // The receiver takes runs the kernel coalesced; they come apart again.
  tune(pair.to, 4 << 20);
  Bytes head{'h', 'd'}, body{'b', 'o', 'd', 'y'}, run(600, 'r'), shorter(100, 's');
  // Head and body gathered, either of them empty; then a run of one size
  // (one segmented send) ending in a shorter one, and one after the run.
  std::vector<Outgoing> out{{head, body, &pair.to_address}, {{}, body, &pair.to_address},
                            {head, {}, &pair.to_address}};
  for (int i = 0; i < 20; ++i) out.push_back({head, run, &pair.to_address});
  out.push_back({head, shorter, &pair.to_address});
  out.push_back({{}, body, &pair.to_address});
  auto sent = send(pair.from, out);
  ASSERT_TRUE(sent) << sent.error().joined();
  EXPECT_EQ(*sent, out.size());

  Inbox inbox(2);  // fewer buffers than datagrams: several calls
  auto seen = take(pair, inbox, out.size());
  ASSERT_EQ(seen.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    Bytes expected(out[i].head.begin(), out[i].head.end());
    expected.insert(expected.end(), out[i].body.begin(), out[i].body.end());
    EXPECT_EQ(seen[i].bytes, expected) << i;
    EXPECT_EQ(seen[i].source, pair.from.local_endpoint()) << i;
  }

  // Nothing waiting: none, without waiting.
  auto none = inbox.receive(pair.to);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(Datagrams, ConnectedSocketsNeedNoAddressAndManyGoInFewCalls) {
  DatagramPair pair;
  pair.to.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  pair.from.connect(pair.to_address);
  // Sizes that change every few datagrams, more than one call's worth.
  std::vector<Bytes> payloads;
  for (int i = 0; i < 300; ++i) payloads.push_back(Bytes(1 + (i / 7) % 5, static_cast<std::uint8_t>(i)));
  std::vector<Outgoing> out;
  for (const auto& p : payloads) out.push_back({{}, p});
  auto sync_sent = pair.rt.block_on(rt::timeout(60s, send_all(&pair.from, out)));
  ASSERT_TRUE(sync_sent);
  ASSERT_TRUE(*sync_sent) << sync_sent->error().joined();

  Inbox inbox(kMaxBatch);
  auto seen = take(pair, inbox, payloads.size());
  ASSERT_EQ(seen.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(seen[i].bytes, payloads[i]) << i;
}

asio::awaitable<Result<std::size_t>> receive_on_closed(udp::socket* socket, Inbox* inbox) {
  auto executor = co_await asio::this_coro::executor;
  // Closed while the receive waits: the wait ends with an error.
  asio::post(executor, [socket] { socket->close(); });
  auto received = co_await receive_some(socket, inbox);
  co_return received;
}

TEST(Datagrams, AReceiveWaitingOnASocketThatClosesFails) {
  DatagramPair pair;
  Inbox inbox(4);
  auto received = pair.rt.block_on(rt::timeout(60s, receive_on_closed(&pair.to, &inbox)));
  ASSERT_TRUE(received) << "the receive went on waiting";
  EXPECT_FALSE(*received);
}

}  // namespace
}  // namespace vemor::datagrams
