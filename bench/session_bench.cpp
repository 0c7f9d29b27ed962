// Figures of the built Server's connections over loopback, each beside its
// reference from the same run:
// - handshake + Hello → Welcome (median of 100) with no Retry, and with Retry
//   in force (forged handshakes from 127.0.0.2–9 whose answers are dropped
//   keep more than the threshold in progress), beside TCP + GnuTLS TLS 1.3
//   with one request and its answer, and beside one Ping → Pong round trip;
// - the Server's resident memory idle, with 100 connections of one phone's
//   certificate (at most 8 stay open), and with 100 phones of distinct
//   certificates past Hello.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   ninja -C build/bench session_bench vemor-server && build/bench/session_bench [hellos [N]]
//
// `hellos` runs only N (default 1000) Hello exchanges without Retry, for
// `perf` on the Server, and prints the Server's CPU time and context
// switches per exchange.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bench/tcp_tls.h"
#include "kernel/src/messages/control.h"
#include "kernel/src/messages/pairing.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "server/src/control/client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_forwarder.h"

namespace {

using namespace vemor;
using namespace vemor::testing;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 100;
constexpr int kPhones = 100;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().joined());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A phone's side of the connections: its TLS configuration (certificate and
// key parsed, the Server's fingerprint pinned) and its UDP endpoint, built
// once and outside the timing, as the TCP + TLS reference builds its
// credentials once.
struct Phone {
  identity::ServerIdentity id;
  std::shared_ptr<quic::TlsContext> tls;
  quic::Endpoint endpoint;
};

std::shared_ptr<const Phone> make_phone(rt::Runtime& rt, identity::ServerIdentity id, const std::string& fingerprint) {
  auto phone = std::make_shared<Phone>();
  phone->tls = must(quic::TlsContext::create(quic::TlsContext::Role::client), "TLS");
  must(phone->tls->set_certificate(id.cert, id.key), "certificate");
  phone->tls->set_alpn({"vm/1"});
  phone->tls->set_verifier([pin = fingerprint](ByteView cert) -> Result<void> {
    if (identity::fingerprint_hex(cert) == pin) return {};
    return fail("the Server's certificate is not the pinned one");
  });
  phone->id = std::move(id);
  phone->endpoint = must(quic::Endpoint::open(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                              std::nullopt),
                         "phone endpoint");
  return phone;
}

// One connection of a phone past Hello, its Control stream open; closed
// when let go (the phone's endpoint stays).
struct Welcomed {
  quic::Connection connection;
  std::unique_ptr<TestStream> control;
  double ms = 0;            // from the first packet to Welcome
  double handshake_ms = 0;  // of which the handshake

  Welcomed() = default;
  Welcomed(Welcomed&&) = default;
  Welcomed& operator=(Welcomed&& other) {
    if (this != &other) {
      if (connection) connection.close(0, "");
      connection = std::move(other.connection);
      control = std::move(other.control);
      ms = other.ms;
      handshake_ms = other.handshake_ms;
    }
    return *this;
  }
  ~Welcomed() {
    if (connection) connection.close(0, "");
  }
};

// The next Control message of kind T; the ones before it are skipped.
template <class T>
awaitable<Result<T>> next_of(TestStream& control) {
  for (;;) {
    auto received = co_await rt::timeout(10s, control.recv());
    if (!received) co_return fail(std::move(received.error()));
    if (!*received) co_return fail(std::move(received->error()));
    const auto& frame = **received;
    if (!frame) co_return fail("the Server ended the Control stream");
    auto decoded = messages::decode_control(frame->type, frame->body);
    if (!decoded) co_return fail(std::move(decoded.error()));
    auto& message = *decoded;
    if (auto* found = std::get_if<T>(&message)) co_return std::move(*found);
    if (auto* reject = std::get_if<messages::Reject>(&message)) co_return fail("refused: " + reject->description);
  }
}

awaitable<Result<Welcomed>> say_hello(udp::endpoint server, std::shared_ptr<const Phone> phone,
                                      std::optional<Bytes> token) {
  auto start = Clock::now();
  quic::TransportSettings transport;
  auto connected = co_await phone->endpoint.connect(server, phone->tls, transport);
  if (!connected) co_return fail(std::move(connected.error()));
  Welcomed welcomed;
  welcomed.connection = std::move(*connected);
  welcomed.handshake_ms = ms_since(start);
  auto opened = co_await welcomed.connection.open_stream();
  if (!opened) co_return fail(std::move(opened.error()));
  welcomed.control = std::make_unique<TestStream>(std::move(*opened));
  // The stream's kind, then Hello: two writes, as the test Client makes them.
  Bytes head;
  auto kind = frame::write_varint(stream::wire_value(stream::StreamKind::Control), head);
  if (!kind) co_return fail(std::move(kind.error()));
  auto named = co_await welcomed.control->send_raw(head);
  if (!named) co_return fail(std::move(named.error()));
  messages::Hello hello;
  hello.version_major = 1;
  hello.app_version = "bench";
  hello.pairing_token = std::move(token);
  hello.language = "cs";
  auto frame = messages::encode_control(messages::ControlMessage(std::move(hello)));
  auto sent = co_await welcomed.control->send_raw(frame);
  if (!sent) co_return fail(std::move(sent.error()));
  auto welcome = co_await next_of<messages::Welcome>(*welcomed.control);
  if (!welcome) co_return fail(std::move(welcome.error()));
  welcomed.ms = ms_since(start);
  co_return welcomed;
}

struct HelloTimes {
  double whole = 0;      // median of handshake, Hello, Welcome
  double handshake = 0;  // median of the handshake alone
};

// `kRuns` times: a new connection, Hello, Welcome, closed.
HelloTimes hellos(rt::Runtime& rt, udp::endpoint server, const std::shared_ptr<const Phone>& phone) {
  std::vector<double> times, handshakes;
  for (int i = 0; i < kRuns; ++i) {
    auto welcomed = must(rt.block_on(say_hello(server, phone, std::nullopt)), "Hello");
    times.push_back(welcomed.ms);
    handshakes.push_back(welcomed.handshake_ms);
  }
  return {median(times), median(handshakes)};
}

awaitable<Result<double>> ping(TestStream& control) {
  auto start = Clock::now();
  auto frame = messages::encode_control(messages::ControlMessage(messages::Ping{}));
  auto sent = co_await control.send_raw(frame);
  if (!sent) co_return fail(std::move(sent.error()));
  auto pong = co_await next_of<messages::Pong>(control);
  if (!pong) co_return fail(std::move(pong.error()));
  co_return ms_since(start);
}

// A handshake from an address whose answers are dropped: it holds one of the
// Server's handshake places until the Server gives up on it.
awaitable<void> forged_attempt(udp::endpoint via, std::string fingerprint, identity::ServerIdentity id) {
  TestClient::Options options;
  options.identity = std::move(id);
  options.transport.handshake_timeout = 3s;
  auto executor = co_await asio::this_coro::executor;
  auto client = co_await TestClient::connect(executor, via, std::move(fingerprint), std::move(options));
  (void)client;
}

// Keeps forged handshakes coming from each forwarder until `stop`.
awaitable<void> forge(std::vector<udp::endpoint> fronts, std::string fingerprint, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<int>> started) {
  auto id = identity::generate("forger").value();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!stop->load()) {
    for (const auto& front : fronts) {
      for (int i = 0; i < 8; ++i) {
        asio::co_spawn(executor, forged_attempt(front, fingerprint, id), asio::detached);
        ++*started;
      }
    }
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The reference: a TCP + TLS 1.3 handshake with both certificates, then one
// small request and its answer.
std::vector<double> tcp_tls_hellos() {
  auto server_id = must(identity::generate("server"), "identity");
  auto client_id = must(identity::generate("client"), "identity");
  bench::TcpTls server_tls, client_tls;
  bench::init_tcp_tls(server_tls, server_id, client_id);
  bench::init_tcp_tls(client_tls, client_id, server_id);
  int port = 0;
  int listener = bench::tcp_listen(port);
  std::thread server([&] {
    std::uint8_t buf[16384];
    for (int i = 0; i < kRuns; ++i) {
      int fd = accept(listener, nullptr, nullptr);
      gnutls_session_t s = bench::tls_session(server_tls, true, fd);
      if (bench::tls_recv(s, buf, sizeof buf) > 0) bench::tls_send_all(s, buf, 8);
      bench::tls_finish(s, fd);
    }
  });
  std::vector<double> times;
  std::uint8_t request[64] = {1}, answer[64];
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    int fd = bench::tcp_connect(port);
    gnutls_session_t s = bench::tls_session(client_tls, false, fd);
    bench::tls_send_all(s, request, sizeof request);
    if (bench::tls_recv(s, answer, sizeof answer) != 8) die("TCP + TLS: no answer");
    times.push_back(ms_since(start));
    bench::tls_finish(s, fd);
  }
  server.join();
  close(listener);
  return times;
}

// The Server's context switches so far, all its threads (those that have
// ended are not counted: the runtime's workers live as long as the Server).
std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// The Server's CPU seconds so far (user and system, all threads).
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t settled_rss(ServerProcess& server) {
  std::this_thread::sleep_for(1s);
  return server.resident_bytes();
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_hellos = argc > 1 && std::string_view(argv[1]) == "hellos";
  const int hello_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (argc > 1 && (!only_hellos || hello_count <= 0)) die("usage: session_bench [hellos [N]]");
  TempDir dir;
  std::filesystem::create_directory(dir / "project");
  auto state = dir / "state";
  ServerProcess server(start_args(dir / "project", state));
  const auto port = server.port();
  const auto fingerprint = server.fingerprint();
  const udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
  auto start_code = server.pairing_code();
  if (!start_code) die("no pairing code at start");
  // The phone runs on one thread, as the Server does and as the TCP + TLS
  // reference's client does: several threads sharing the two processors the
  // benchmark runs on would mostly wake one another at each flight.
  rt::Runtime rt;

  auto idle = settled_rss(server);

  // One phone paired, then Hello after Hello from it.
  auto phone = make_phone(rt, must(identity::generate("phone"), "identity"), fingerprint);
  auto first = must(rt.block_on(say_hello(address, phone,
                                          messages::parse_pairing_code(*start_code).value().token)),
                    "pairing");
  std::vector<double> round_trips;
  for (int i = 0; i < kRuns; ++i) round_trips.push_back(must(rt.block_on(ping(*first.control)), "Ping"));
  first = {};
  if (only_hellos) {
    const auto switches = context_switches(server.pid());
    const auto cpu = cpu_seconds(server.pid());
    std::vector<double> times;
    for (int i = 0; i < hello_count; ++i) {
      times.push_back(must(rt.block_on(say_hello(address, phone, std::nullopt)), "Hello").ms);
    }
    const double n = hello_count;
    std::printf("%d Hello exchanges: median %.3f ms; the Server: %.1f context switches and %.3f ms of CPU each\n",
                hello_count, median(times), static_cast<double>(context_switches(server.pid()) - switches) / n,
                (cpu_seconds(server.pid()) - cpu) * 1e3 / n);
    server.signal(SIGTERM);
    server.wait_exit(10s);
    return 0;
  }
  double tcp = median(tcp_tls_hellos());
  // A round that is not counted: the Server's first Hellos pay for its
  // warming up (its allocator's arenas grow a page at a time through the
  // first hundreds of connections), and the set measured first would look
  // the slowest, a Retry in force after it the quicker.
  (void)hellos(rt, address, phone);
  auto plain = hellos(rt, address, phone);

  // 100 connections of one certificate, held: the Server keeps the newest 8.
  std::vector<Welcomed> held;
  for (int i = 0; i < kPhones; ++i) held.push_back(must(rt.block_on(say_hello(address, phone, {})), "Hello"));
  auto one_certificate = settled_rss(server);
  held.clear();

  // 100 phones of their own, each paired with a code of its own.
  std::vector<std::shared_ptr<const Phone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    auto answer = must(rt.block_on(control::request(state, control::command::Pair{0})), "pair");
    auto code = std::get<control::response::Pairing>(answer).code;
    phones.push_back(make_phone(rt, must(identity::generate("phone"), "identity"), fingerprint));
    held.push_back(must(rt.block_on(say_hello(address, phones.back(), messages::parse_pairing_code(code).value().token)),
                        "pairing"));
  }
  auto distinct = settled_rss(server);
  held.clear();
  for (const auto& other : phones) other->endpoint.close(0, "");
  phones.clear();

  // Handshakes from forged addresses fill more places than the threshold:
  // every phone's first packet is answered with a Retry.
  // The forgers run on threads of their own, not the measured phone's.
  rt::Runtime forge_rt(2);
  std::vector<std::unique_ptr<UdpForwarder>> forwarders;
  std::vector<udp::endpoint> fronts;
  for (int host = 2; host <= 9; ++host) {
    forwarders.push_back(
        std::make_unique<UdpForwarder>(forge_rt.executor(), address,
                                       asio::ip::make_address(fmt::format("127.0.0.{}", host))));
    forwarders.back()->set_deaf(true);
    fronts.push_back(forwarders.back()->front_address());
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto forged = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(forge_rt.executor(), forge(fronts, fingerprint, stop, forged), asio::detached);
  std::this_thread::sleep_for(500ms);
  auto retried = hellos(rt, address, phone);
  stop->store(true);
  std::this_thread::sleep_for(4s);  // the forged attempts give up
  forwarders.clear();

  std::printf("loopback, median of %d\n\n", kRuns);
  std::printf("%-62s %9.3f ms\n", "TCP + GnuTLS TLS 1.3: handshake, request, answer", tcp);
  std::printf("%-62s %9.3f ms\n", "QUIC to the Server: handshake, Hello, Welcome (no Retry)", plain.whole);
  std::printf("%-62s %9.3f ms\n", "  of which the handshake", plain.handshake);
  std::printf("%-62s %9.3f ms\n", "QUIC to the Server: the same with Retry in force", retried.whole);
  std::printf("%-62s %9.3f ms\n", "  of which the handshake", retried.handshake);
  std::printf("%-62s %9.3f ms\n", "one round trip: Ping -> Pong on a Control stream", median(round_trips));
  std::printf("  Retry costs %.3f ms (%.2f round trips); %d forged handshakes ran meanwhile\n",
              retried.whole - plain.whole, (retried.whole - plain.whole) / median(round_trips), forged->load());
  std::printf("  Hello / TCP+TLS: %.2fx (no Retry), %.2fx (Retry); aim 2x or less\n\n", plain.whole / tcp,
              retried.whole / tcp);
  std::printf("%-62s %9.1f MiB\n", "resident memory of the Server, idle", mib(idle));
  std::printf("%-62s %9.1f MiB  (+%.1f)\n", "  after 100 connections of one certificate (8 kept)", mib(one_certificate),
              mib(one_certificate) - mib(idle));
  std::printf("%-62s %9.1f MiB  (+%.1f, %.1f KiB a phone)\n", "  with 100 phones of distinct certificates past Hello",
              mib(distinct), mib(distinct) - mib(idle),
              (static_cast<double>(distinct) - static_cast<double>(idle)) / 1024.0 / kPhones);
  server.signal(SIGTERM);
  server.wait_exit(10s);
  return 0;
}
