// The Client transport against TCP with GnuTLS TLS 1.3 over loopback: the
// handshake time (median of 100, both sides presenting Ed25519 certificates
// judged by fingerprint) and the throughput of one stream carrying the same
// bytes, for our QUIC with BBR and with CUBIC (no background pacer) beside
// TCP + TLS. Prints the figures and the ratios. The handshake is compared
// twice: with the TCP + TLS client's own handshake, and with the time until
// that client hears the server's first byte, which is when it knows that
// the server let its certificate in, as our QUIC client knows when its
// connect returns. Then the Relay path (a
// phone's shim, the stand-in Relay, a Relay bridge) beside the direct path to
// the same endpoint: the median round trip of a 64-byte echo and the
// throughput of one stream, and this process's memory after 1 GiB relayed
// against after 64 MiB.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   ninja -C build/bench quic_bench && build/bench/quic_bench [MiB] [direct|bulk]
//
// `direct` leaves the Relay path out; `bulk` runs only the bulk transfers, the
// two QUIC ones and TCP + TLS, each with the processor time and the context
// switches it cost this process per GiB (steadier than the throughput on a
// busy machine; `perf stat` and `perf record` of the transports alone);
// `handshakes` runs only QUIC handshakes with the BBR server, MiB of them
// rounds of 100 (for `perf stat` and `perf record` of the handshake alone).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>

#include "bench/tcp_tls.h"
#include "kernel/src/identity.h"
#include "kernel/src/relay.h"
#include "kernel/src/relay_bridge.h"
#include "platform/quic/quic.h"
#include "platform/rt/runtime.h"
#include "tests/support/service_standin.h"
#include "tests/support/udp_table.h"

namespace {

using namespace vemor;
using asio::awaitable;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakes = 100;
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The processor time (user and system, all threads) and the context switches
// of this process so far.
struct Cost {
  double cpu = 0;
  long switches = 0;
};

Cost cost_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().joined());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Both sides accept exactly the other's certificate.
quic::PeerVerifier accept_only(Bytes cert) {
  return [cert = std::move(cert)](ByteView presented) -> Result<void> {
    if (std::equal(cert.begin(), cert.end(), presented.begin(), presented.end())) return {};
    return fail("not the pinned certificate");
  };
}

std::shared_ptr<quic::TlsContext> tls(quic::TlsContext::Role role, const identity::ServerIdentity& own,
                                      const identity::ServerIdentity& peer) {
  auto t = must(quic::TlsContext::create(role), "TLS");
  must(t->set_certificate(own.cert, own.key), "certificate");
  t->set_alpn({"vm/1"});
  t->set_verifier(accept_only(peer.cert));
  return t;
}

// ---- QUIC ----

awaitable<void> quic_sink_stream(quic::BiStream s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
  }
  auto done = co_await s.send.finish();
  (void)done;
}

awaitable<void> quic_sink_connection(quic::Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, quic_sink_stream(std::move(*s)), asio::detached);
  }
}

awaitable<void> quic_server(quic::Endpoint endpoint) {
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, quic_sink_connection(*conn), asio::detached);
  }
}

awaitable<std::vector<double>> quic_handshakes(quic::Endpoint client, udp::endpoint server,
                                               std::shared_ptr<quic::TlsContext> t, int count = kHandshakes) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto conn = co_await client.connect(server, t, quic::TransportSettings());
    times.push_back(seconds_since(start));
    if (!conn) die("QUIC handshake: " + conn.error().joined());
    // Closed before the next one is timed, as the TCP + TLS client's
    // connection is (its close_notify sent and the server's end read).
    conn->close(0, "");
    (void)co_await conn->closed();
  }
  co_return times;
}

awaitable<double> quic_bulk(quic::Endpoint client, udp::endpoint server, std::shared_ptr<quic::TlsContext> t,
                            quic::TransportSettings transport, std::size_t bytes) {
  auto conn = must(co_await client.connect(server, t, transport), "QUIC connect");
  auto s = must(co_await conn.open_stream(), "QUIC stream");
  Bytes chunk(kChunk, 0x5a);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) must(co_await s.send.write_all(chunk), "QUIC write");
  must(co_await s.send.finish(), "QUIC finish");
  // The server finishes its side once it has read everything.
  std::array<std::uint8_t, 16> end;
  auto n = co_await s.recv.read_some(end);
  if (!n || *n != 0) die("QUIC: the server did not finish");
  double elapsed = seconds_since(start);
  conn.close(0, "");
  co_return elapsed;
}

// ---- TCP + GnuTLS ----

using bench::TcpTls;

// Serves `count` connections: handshake, a first byte, read to the end,
// answer the end. The first byte is the client's news that the server has
// judged its certificate and let it in: what our QUIC client waits for (the
// server's HANDSHAKE_DONE) before its connect returns, and what a TCP + TLS
// 1.3 client does not know when its own handshake is done.
void tcp_server(int listener, int count, TcpTls* t) {
  std::vector<std::uint8_t> buf(65536);
  const std::uint8_t admitted = 1;
  for (int i = 0; i < count; ++i) {
    int fd = accept(listener, nullptr, nullptr);
    gnutls_session_t s = bench::tls_session(*t, true, fd);
    bench::tls_send_all(s, &admitted, 1);
    while (bench::tls_recv(s, buf.data(), buf.size()) > 0) {
    }
    gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
    close(fd);
  }
}

struct TcpRun {
  std::vector<double> handshakes;
  std::vector<double> admitted;  // until the server's first byte
  double bulk = 0;
};

TcpRun tcp_run(const identity::ServerIdentity& server_id, const identity::ServerIdentity& client_id,
               std::size_t bytes, int handshakes = kHandshakes) {
  TcpTls server_tls, client_tls;
  bench::init_tcp_tls(server_tls, server_id, client_id);
  bench::init_tcp_tls(client_tls, client_id, server_id);
  int port = 0;
  int listener = bench::tcp_listen(port);
  std::thread server(tcp_server, listener, handshakes + 1, &server_tls);
  TcpRun run;
  for (int i = 0; i < handshakes; ++i) {
    auto start = Clock::now();
    int fd = bench::tcp_connect(port);
    gnutls_session_t s = bench::tls_session(client_tls, false, fd);
    run.handshakes.push_back(seconds_since(start));
    std::uint8_t first = 0;
    if (bench::tls_recv(s, &first, 1) != 1) bench::tcp_tls_die("the server's first byte");
    run.admitted.push_back(seconds_since(start));
    bench::tls_finish(s, fd);
  }
  int fd = bench::tcp_connect(port);
  gnutls_session_t s = bench::tls_session(client_tls, false, fd);
  Bytes chunk(kChunk, 0x5a);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) bench::tls_send_all(s, chunk.data(), chunk.size());
  bench::tls_finish(s, fd);
  run.bulk = seconds_since(start);
  server.join();
  close(listener);
  return run;
}

// ---- the Relay path ----

constexpr int kEchoes = 1000;
constexpr std::size_t kEchoSize = 64;
constexpr std::size_t kRelayBulk = 256u << 20;

// A stream that starts with 'E' is echoed, any other is read to its end.
awaitable<void> mixed_stream(quic::BiStream s) {
  std::vector<std::uint8_t> buf(65536);
  auto first = co_await s.recv.read_some(std::span(buf.data(), 1));
  bool echo = first && *first == 1 && buf[0] == 'E';
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    if (echo) {
      auto written = co_await s.send.write_all(ByteView(buf.data(), *n));
      if (!written) break;
    }
  }
  auto done = co_await s.send.finish();
  (void)done;
}

awaitable<void> mixed_connection(quic::Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, mixed_stream(std::move(*s)), asio::detached);
  }
}

awaitable<void> mixed_server(quic::Endpoint endpoint) {
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, mixed_connection(*conn), asio::detached);
  }
}

struct PathRun {
  double echo = 0;  // median round trip, seconds
  double bulk = 0;  // seconds for kRelayBulk
};

awaitable<double> send_bulk(quic::Connection conn, std::size_t bytes) {
  auto opened = co_await conn.open_stream();
  auto s = must(std::move(opened), "stream");
  Bytes chunk(kChunk, 0x5a);
  chunk[0] = 'S';
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto written = co_await s.send.write_all(chunk);
    must(std::move(written), "write");
  }
  auto finished = co_await s.send.finish();
  must(std::move(finished), "finish");
  std::array<std::uint8_t, 16> end;
  auto n = co_await s.recv.read_some(end);
  if (!n || *n != 0) die("the server did not finish");
  co_return seconds_since(start);
}

awaitable<PathRun> measure_path(quic::Endpoint client, udp::endpoint to, std::shared_ptr<quic::TlsContext> t) {
  auto connected = co_await client.connect(to, t, relay::transport_config());
  auto conn = must(std::move(connected), "connect");
  auto opened = co_await conn.open_stream();
  auto echo = must(std::move(opened), "stream");
  Bytes tag{'E'};
  auto tagged = co_await echo.send.write_all(tag);
  must(std::move(tagged), "write");
  Bytes ping(kEchoSize, 0x61);
  std::vector<std::uint8_t> back(kEchoSize);
  std::vector<double> times;
  for (int i = 0; i < kEchoes; ++i) {
    auto start = Clock::now();
    auto written = co_await echo.send.write_all(ping);
    must(std::move(written), "echo write");
    std::size_t got = 0;
    while (got < kEchoSize) {
      auto n = co_await echo.recv.read_some(std::span(back.data() + got, kEchoSize - got));
      if (!n || *n == 0) die("the echo ended");
      got += *n;
    }
    times.push_back(seconds_since(start));
  }
  PathRun run;
  run.echo = median(times);
  auto bulk = co_await send_bulk(conn, kRelayBulk);
  run.bulk = bulk;
  conn.close(0, "");
  co_return run;
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Datagrams the kernel dropped because a receiving socket of this process was
// full: loopback loses nothing else, and each loss makes QUIC's congestion
// control back off.
std::uint64_t udp_drops() {
  std::uint64_t drops = 0;
  for (const auto& row : testing::udp_sockets_of(::getpid())) drops += row.drops;
  return drops;
}

void relay_path(rt::Runtime& runtime, const identity::ServerIdentity& server_id,
                const identity::ServerIdentity& client_id) {
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto server_tls = tls(quic::TlsContext::Role::server, server_id, client_id);
  auto client_tls = tls(quic::TlsContext::Role::client, client_id, server_id);
  auto server = must(quic::Endpoint::open(runtime.executor(), loopback,
                                          quic::Endpoint::ServerConfig{server_tls, relay::transport_config()}),
                     "QUIC server");
  asio::co_spawn(runtime.executor(), mixed_server(server), asio::detached);
  auto client = must(quic::Endpoint::open(runtime.executor(), loopback, std::nullopt), "QUIC client");

  // The stand-in Relay pairs the bridge with the phone's shim by the allocation.
  const std::string secret = "bench";
  testing::ServiceStandIn service(runtime, secret);
  auto phone = must(testing::PhoneSignalling::connect(runtime, service.address(), service.fingerprint(), secret),
                    "phone signalling");
  relay::Allocation allocation{7, 1, 7, 1, 7, 1, 7, 1};
  auto shim = must(phone->open_shim(service::ConnectResult{{}, allocation, service.relay_address()}), "shim");
  auto bridge =
      must(relay::start_bridge(runtime.executor(), service.relay_address(), allocation, server.local_addr()), "bridge");

  auto drops_before = udp_drops();
  auto direct = runtime.block_on(measure_path(client, server.local_addr(), client_tls));
  auto drops_direct = udp_drops();
  auto relayed = runtime.block_on(measure_path(client, shim, client_tls));
  auto drops_relayed = udp_drops();

  // Memory: 64 MiB relayed, then 1 GiB more.
  auto conn = must(runtime.block_on(client.connect(shim, client_tls, relay::transport_config())), "connect");
  runtime.block_on(send_bulk(conn, 64u << 20));
  auto after_small = resident_bytes();
  runtime.block_on(send_bulk(conn, 1u << 30));
  auto after_large = resident_bytes();
  conn.close(0, "");
  client.close(0, "");
  server.close(0, "");
  runtime.block_on(client.wait_idle());
  runtime.block_on(server.wait_idle());

  auto rate = [](double s) { return static_cast<double>(kRelayBulk) / s / 1e6; };
  std::printf("\nRelay path (shim, stand-in Relay, bridge) beside the direct path, one stream of %zu MiB, "
              "median of %d echoes of %zu bytes\n\n",
              kRelayBulk >> 20, kEchoes, kEchoSize);
  std::printf("%-28s %12s %14s\n", "", "round trip", "throughput");
  std::printf("%-28s %9.3f ms %9.1f MB/s\n", "direct", direct.echo * 1e3, rate(direct.bulk));
  std::printf("%-28s %9.3f ms %9.1f MB/s\n", "through the Relay", relayed.echo * 1e3, rate(relayed.bulk));
  std::printf("%-28s %9llu direct, %llu through the Relay\n", "datagrams dropped (full socket)",
              static_cast<unsigned long long>(drops_direct - drops_before),
              static_cast<unsigned long long>(drops_relayed - drops_direct));
  std::printf("\nRelay / direct: round trip %.2fx the time, throughput %.2f of direct\n", relayed.echo / direct.echo,
              rate(relayed.bulk) / rate(direct.bulk));
  std::printf("resident memory (this process: both endpoints, Relay, bridge, shim): %.1f MiB after 64 MiB relayed, "
              "%.1f MiB after 1 GiB more (%+.1f MiB)\n",
              after_small / 1048576.0, after_large / 1048576.0,
              (static_cast<double>(after_large) - static_cast<double>(after_small)) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t bytes = mib << 20;
  const std::string what = argc > 2 ? argv[2] : "all";
  if (what != "all" && what != "direct" && what != "bulk" && what != "handshakes") {
    die("usage: quic_bench [MiB] [all|direct|bulk|handshakes]");
  }
  auto server_id = must(identity::generate("server"), "identity");
  auto client_id = must(identity::generate("client"), "identity");

  // Each side runs on a runtime of its own with the Server's one thread, as
  // the Server and a phone do, and as the TCP + TLS reference runs its server
  // and its client on a thread each. (Both sides on one runtime of several
  // threads would measure the runtime's threads waking one another, twice a
  // flight, not the transport.)
  rt::Runtime server_runtime;
  rt::Runtime client_runtime;
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto server_tls = tls(quic::TlsContext::Role::server, server_id, client_id);
  auto client_tls = tls(quic::TlsContext::Role::client, client_id, server_id);
  quic::TransportSettings bbr, cubic;
  bbr.congestion = quic::Congestion::bbr;
  cubic.congestion = quic::Congestion::cubic;
  auto server = must(
      quic::Endpoint::open(server_runtime.executor(), loopback, quic::Endpoint::ServerConfig{server_tls, bbr}),
      "QUIC server");
  asio::co_spawn(server_runtime.executor(), quic_server(server), asio::detached);
  // The handshake once more against a CUBIC server: BBR paces its first
  // flights from the initial window over the initial RTT estimate, which is
  // most of its handshake time on loopback.
  auto cubic_server = must(
      quic::Endpoint::open(server_runtime.executor(), loopback, quic::Endpoint::ServerConfig{server_tls, cubic}),
      "QUIC server");
  asio::co_spawn(server_runtime.executor(), quic_server(cubic_server), asio::detached);
  // And against a BBR server that proves every client's address with a Retry
  // first, as it does once many handshakes are in progress.
  quic::TransportSettings retrying = bbr;
  retrying.validate_addresses_above = 0;
  auto retry_server = must(
      quic::Endpoint::open(server_runtime.executor(), loopback, quic::Endpoint::ServerConfig{server_tls, retrying}),
      "QUIC server");
  asio::co_spawn(server_runtime.executor(), quic_server(retry_server), asio::detached);
  auto client = must(quic::Endpoint::open(client_runtime.executor(), loopback, std::nullopt), "QUIC client");

  std::printf("loopback, %d handshakes, one stream of %zu MiB\n\n", kHandshakes, mib);
  auto rate = [&](double s) { return static_cast<double>(bytes) / s / 1e6; };
  // A round that is not counted: the first handshakes of a process pay for
  // its warming up (threads, allocator arenas, lazily set-up libraries), and
  // whichever server came first would look the slowest. BBR's first transfer
  // in a cold process is also the slowest: its bandwidth model starts from
  // what the first round trips deliver.
  client_runtime.block_on(quic_handshakes(client, retry_server.local_addr(), client_tls));
  if (what == "handshakes") {
    const int count = static_cast<int>(mib) * kHandshakes;
    double hs = median(client_runtime.block_on(quic_handshakes(client, server.local_addr(), client_tls, count)));
    std::printf("QUIC handshakes only: %d, median %.3f ms (BBR)\n", count, hs * 1e3);
    return 0;
  }
  if (what == "bulk") {
    // Both sides of each transfer run in this process, so its cost is the
    // sender's and the receiver's together.
    const double gib = static_cast<double>(bytes) / static_cast<double>(1u << 30);
    auto report = [&](const char* name, double secs, Cost before) {
      Cost after = cost_now();
      std::printf("%-22s %9.1f MB/s %8.3f CPU s/GiB %10.0f context switches/GiB\n", name, rate(secs),
                  (after.cpu - before.cpu) / gib, static_cast<double>(after.switches - before.switches) / gib);
    };
    std::printf("bulk only, %zu MiB each\n", mib);
    Cost before = cost_now();
    double quic_bbr = client_runtime.block_on(quic_bulk(client, server.local_addr(), client_tls, bbr, bytes));
    report("QUIC, BBR", quic_bbr, before);
    before = cost_now();
    double quic_cubic = client_runtime.block_on(quic_bulk(client, server.local_addr(), client_tls, cubic, bytes));
    report("QUIC, CUBIC", quic_cubic, before);
    before = cost_now();
    double tcp = tcp_run(server_id, client_id, bytes, 0).bulk;
    report("TCP + GnuTLS TLS 1.3", tcp, before);
    return 0;
  }
  // The three servers take turns, one handshake each a round: measured one
  // set after the other, whichever came later was the faster (the process
  // still warming up after its first round), so a Retry first looked as if
  // it saved time, and with the order turned round it cost the most.
  std::array<std::vector<double>, 3> turns;
  const std::array<udp::endpoint, 3> servers{server.local_addr(), cubic_server.local_addr(),
                                             retry_server.local_addr()};
  for (int i = 0; i < kHandshakes; ++i) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
      auto one = client_runtime.block_on(quic_handshakes(client, servers[k], client_tls, 1));
      turns[k].push_back(one.front());
    }
  }
  double quic_hs = median(turns[0]);
  double quic_cubic_hs = median(turns[1]);
  double quic_retry_hs = median(turns[2]);
  // Both sides run the controller under test: the data flows client to server.
  double quic_bbr = client_runtime.block_on(quic_bulk(client, server.local_addr(), client_tls, bbr, bytes));
  double quic_cubic = client_runtime.block_on(quic_bulk(client, server.local_addr(), client_tls, cubic, bytes));
  client.close(0, "");
  server.close(0, "");
  cubic_server.close(0, "");
  retry_server.close(0, "");
  client_runtime.block_on(client.wait_idle());
  server_runtime.block_on(server.wait_idle());
  server_runtime.block_on(cubic_server.wait_idle());
  server_runtime.block_on(retry_server.wait_idle());

  TcpRun tcp = tcp_run(server_id, client_id, bytes);
  double tcp_hs = median(tcp.handshakes);
  double tcp_admitted = median(tcp.admitted);

  std::printf("%-28s %12s %14s\n", "", "handshake", "throughput");
  std::printf("%-28s %9.3f ms %9.1f MB/s\n", "TCP + GnuTLS TLS 1.3", tcp_hs * 1e3, rate(tcp.bulk));
  std::printf("%-28s %9.3f ms\n", "  until the server lets in", tcp_admitted * 1e3);
  std::printf("%-28s %9.3f ms %9.1f MB/s\n", "QUIC, BBR", quic_hs * 1e3, rate(quic_bbr));
  std::printf("%-28s %9.3f ms %9.1f MB/s\n", "QUIC, CUBIC", quic_cubic_hs * 1e3, rate(quic_cubic));
  std::printf("%-28s %9.3f ms\n", "QUIC, BBR, Retry first", quic_retry_hs * 1e3);
  std::printf("\nQUIC / TCP+TLS: handshake %.2fx (BBR), %.2fx (CUBIC) the time; throughput %.2f (BBR), %.2f (CUBIC) "
              "of TCP's\n",
              quic_hs / tcp_hs, quic_cubic_hs / tcp_hs, rate(quic_bbr) / rate(tcp.bulk),
              rate(quic_cubic) / rate(tcp.bulk));
  std::printf("a Retry adds %.3f ms to the BBR handshake\n", (quic_retry_hs - quic_hs) * 1e3);
  std::printf("QUIC / TCP+TLS until the server lets the client in (its HANDSHAKE_DONE; its first byte): "
              "handshake %.2fx (BBR), %.2fx (CUBIC) the time\n",
              quic_hs / tcp_admitted, quic_cubic_hs / tcp_admitted);

  if (what == "all") {
    // The Relay path compares itself with the direct path on its own runtime.
    rt::Runtime relay_runtime(4);
    relay_path(relay_runtime, server_id, client_id);
  }
  return 0;
}
