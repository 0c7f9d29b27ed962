// The Preview tunnel against the running Server: python3's http.server on
// either loopback address, a TCP peer that shows both ends of a connection,
// and the refusals of a port outside the allowed ranges or a port nobody
// listens on.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "kernel/src/messages/preview.h"
#include "platform/fs.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "tests/support/children.h"
#include "tests/support/documents_channel.h"
#include "tests/support/process.h"
#include "tests/support/served_project.h"
#include "tests/support/server_process.h"

namespace vemor::testing::preview_test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace messages;

constexpr const char* kPython = "/usr/bin/python3";

bool can_bind(const char* address, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  asio::ip::tcp::endpoint at(asio::ip::make_address(address), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  return !ec;
}

// A port of the default range 8000–8999 that is free on both addresses.
std::uint16_t free_allowed_port() {
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    auto port = static_cast<std::uint16_t>(8000 + random() % 1000);
    if (can_bind("127.0.0.1", port) && can_bind("::1", port)) return port;
  }
  ADD_FAILURE() << "no free port between 8000 and 8999";
  return 8999;
}

struct Served {
  TempDir dir;
  std::unique_ptr<ServedProject> served;
  std::unique_ptr<PairedPhone> phone;
  rt::Runtime& rt;

  explicit Served(std::string language = "cs", std::vector<std::string> arguments = {})
      : served(make(dir, std::move(arguments))), phone(served->pair(std::move(language))), rt(served->rt()) {}

  static std::unique_ptr<ServedProject> make(const TempDir& d, std::vector<std::string> arguments) {
    stdfs::create_directories(d / "project");
    return std::make_unique<ServedProject>(d / "project", d / "state", RunOptions{}, std::move(arguments));
  }
  ServerProcess& server() { return served->server(); }

  TestStream open() { return rt.block_on(phone->client().open_stream(stream::StreamKind::Preview)).value(); }

  std::optional<PreviewMessage> first_message(TestStream& s) {
    auto frame = rt.block_on(rt::timeout(60s, s.recv()));
    EXPECT_TRUE(frame && *frame && **frame) << "no Preview message";
    if (!frame || !*frame || !**frame) return std::nullopt;
    auto decoded = decode_preview((**frame)->type, (**frame)->body);
    EXPECT_TRUE(decoded) << decoded.error().joined();
    return decoded ? std::optional(*decoded) : std::nullopt;
  }

  // The raw bytes until the Server finishes the stream.
  std::string rest(TestStream& s) {
    std::string out;
    while (true) {
      auto piece = rt.block_on(rt::timeout(60s, s.recv_raw()));
      EXPECT_TRUE(piece && *piece) << "the tunnel did not end";
      if (!piece || !*piece || !**piece) break;
      out += as_chars(***piece);
    }
    return out;
  }

  // A tunnel to the local server `peer` (tests/fixtures/tcp_peer.py) on
  // `port`: opened, and the connection accepted there. Nothing on failure.
  std::optional<TestStream> open_to(ServerProcess& peer, std::uint16_t port) {
    auto s = open();
    EXPECT_TRUE(rt.block_on(s.send_raw(encode_preview(PreviewOpen{port}))));
    auto m = first_message(s);
    EXPECT_TRUE(m && std::holds_alternative<PreviewOpened>(*m));
    if (!m || !std::holds_alternative<PreviewOpened>(*m)) return std::nullopt;
    EXPECT_TRUE(peer.wait_for("accepted")) << peer.output();
    return s;
  }

  // A refusal as the first and only message.
  PreviewRefused refused(std::uint16_t port_to_open) {
    auto s = open();
    EXPECT_TRUE(rt.block_on(s.send_raw(encode_preview(PreviewOpen{port_to_open}))));
    auto m = first_message(s);
    const auto* r = m ? std::get_if<PreviewRefused>(&*m) : nullptr;
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(rest(s), "");
    return r ? *r : PreviewRefused{};
  }
};

// python3's http.server on one loopback address, serving a folder.
struct HttpServer {
  std::unique_ptr<ServerProcess> process;
  HttpServer(const char* address, std::uint16_t port, const stdfs::path& folder) {
    RunOptions options;
    options.program = kPython;
    process = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-u", "-m", "http.server", std::to_string(port), "--bind", address, "--directory",
                                 folder.string()},
        options);
    EXPECT_TRUE(process->wait_for("Serving HTTP")) << process->output();
  }
};

TEST(Preview, TunnelsToAWebServerOnEitherLoopbackAddress) {
  Served s;
  auto site = s.dir / "site";
  stdfs::create_directories(site);
  ASSERT_TRUE(fs::write_file(site / "hello.txt", "ahoj ze serveru\n"));

  for (const char* address : {"127.0.0.1", "::1"}) {
    auto port = free_allowed_port();
    HttpServer http(address, port, site);
    auto tunnel = s.open();
    // The request right behind PreviewOpen, in the same write.
    Bytes opening = encode_preview(PreviewOpen{port});
    std::string request = "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";
    opening.insert(opening.end(), request.begin(), request.end());
    ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(opening)));
    auto m = s.first_message(tunnel);
    ASSERT_TRUE(m && std::holds_alternative<PreviewOpened>(*m)) << address;
    auto response = s.rest(tunnel);
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nahoj ze serveru\n")) << response;
    EXPECT_TRUE(s.server().wait_for(fmt::format("preview: a tunnel to port {} is open", port)));
  }
}

TEST(Preview, BothEndsPassThrough) {
  Served s;
  auto port = free_allowed_port();
  RunOptions options;
  options.program = kPython;
  ServerProcess peer({(source_dir() / "tests/fixtures/tcp_peer.py").string(), "127.0.0.1", std::to_string(port)},
                     options);
  ASSERT_TRUE(peer.wait_for("ready")) << peer.output();

  auto tunnel = s.open();
  Bytes raw;
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<std::uint8_t>(i));
  Bytes opening = encode_preview(PreviewOpen{port});
  opening.insert(opening.end(), raw.begin(), raw.end());
  ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(opening)));
  auto m = s.first_message(tunnel);
  ASSERT_TRUE(m && std::holds_alternative<PreviewOpened>(*m));
  ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(raw)));
  // Our end reaches the peer as the end of its input; its answer and its
  // end come back.
  ASSERT_TRUE(s.rt.block_on(tunnel.finish()));
  Bytes both = raw;
  both.insert(both.end(), raw.begin(), raw.end());
  std::string expected = "got 512:" + std::string(both.rbegin(), both.rend());
  EXPECT_TRUE(s.rest(tunnel) == expected);
}

// How many sockets the process holds that are connected to `port` on this
// computer (its own descriptors only, not what the kernel still winds down).
int sockets_to_port(pid_t pid, std::uint16_t port) {
  std::set<std::string> held;
  for (const auto& fd : stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    auto target = stdfs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) held.insert(target.substr(8, target.size() - 9));
  }
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && held.contains(inode)) ++count;
    }
  }
  return count;
}

// A tunnel whose phone side broke off (the stream reset, the whole
// connection gone, also after the phone had finished sending, or the phone
// done with both directions of the stream while it stays connected) while
// the local server keeps its side open and says nothing: the Server lets go
// of its socket instead of holding it, and the task around it, for as long
// as that local server lives.
TEST(Preview, ATunnelWhosePhoneSideBrokeOffLetsGoOfTheLocalSocket) {
  enum class BreakOff {
    stream_reset,
    connection_closed,
    finished_then_connection_closed,
    finished_then_stopped_reading,
    stopped_reading_then_finished,
  };
  const struct {
    BreakOff how;
    const char* name;
  } cases[] = {
      {BreakOff::stream_reset, "the stream reset"},
      {BreakOff::connection_closed, "the connection closed"},
      {BreakOff::finished_then_connection_closed, "the phone finished sending, then the connection closed"},
      {BreakOff::finished_then_stopped_reading, "the phone finished sending, then stopped reading"},
      {BreakOff::stopped_reading_then_finished, "the phone stopped reading, then finished sending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    auto port = free_allowed_port();
    RunOptions options;
    options.program = kPython;
    ServerProcess peer(
        {(source_dir() / "tests/fixtures/tcp_peer.py").string(), "127.0.0.1", std::to_string(port), "silent"},
        options);
    ASSERT_TRUE(peer.wait_for("ready")) << peer.output();

    auto opened = s.open_to(peer, port);
    ASSERT_TRUE(opened);
    auto& tunnel = *opened;
    ASSERT_EQ(sockets_to_port(s.server().pid(), port), 1);

    switch (c.how) {
      case BreakOff::stream_reset: tunnel.reset(7); break;
      case BreakOff::connection_closed: s.phone->client().close(0, ""); break;
      case BreakOff::finished_then_connection_closed:
        ASSERT_TRUE(s.rt.block_on(tunnel.finish()));
        // The end of the phone's input has reached the local server, which
        // still holds its side open; only then does the phone go away.
        ASSERT_TRUE(peer.wait_for("end of input")) << peer.output();
        s.phone->client().close(0, "");
        break;
      case BreakOff::finished_then_stopped_reading:
        ASSERT_TRUE(s.rt.block_on(tunnel.finish()));
        ASSERT_TRUE(peer.wait_for("end of input")) << peer.output();
        tunnel.stop_reading();
        break;
      case BreakOff::stopped_reading_then_finished:
        tunnel.stop_reading();
        ASSERT_TRUE(s.rt.block_on(tunnel.finish()));
        break;
    }
    ASSERT_TRUE(peer.wait_for("end of input")) << peer.output();
    EXPECT_TRUE(eventually([&] { return sockets_to_port(s.server().pid(), port) == 0; }))
        << "the Server still holds its socket to the local server";
  }
}

// A phone that stops reading its tunnel while it still sends: what the local
// server says back is dropped, and the phone's bytes still reach it until the
// phone finishes.
TEST(Preview, APhoneThatStopsReadingStillSendsToTheLocalServer) {
  Served s;
  auto port = free_allowed_port();
  RunOptions options;
  options.program = kPython;
  ServerProcess peer(
      {(source_dir() / "tests/fixtures/tcp_peer.py").string(), "127.0.0.1", std::to_string(port), "echo"}, options);
  ASSERT_TRUE(peer.wait_for("ready")) << peer.output();

  auto opened = s.open_to(peer, port);
  ASSERT_TRUE(opened);
  auto& tunnel = *opened;
  tunnel.stop_reading();
  ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(as_bytes("abc"))));
  // Its echo meets the stop.
  ASSERT_TRUE(peer.wait_for("echoed 3")) << peer.output();
  ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(as_bytes("defg"))));
  ASSERT_TRUE(s.rt.block_on(tunnel.finish()));
  EXPECT_TRUE(peer.wait_for("end of input after 7 bytes")) << peer.output();
  EXPECT_TRUE(eventually([&] { return sockets_to_port(s.server().pid(), port) == 0; }))
      << "the Server still holds its socket to the local server";
}

// Sends 64 KiB pieces on `stream` until a write fails, counting what it took.
asio::awaitable<void> flood(TestStream* stream, std::shared_ptr<std::atomic<std::size_t>> taken) {
  const Bytes piece(65'536, std::uint8_t{'x'});
  while (taken->load() < (std::size_t{256} << 20)) {
    auto written = co_await stream->send_raw(piece);
    if (!written) co_return;
    taken->fetch_add(piece.size());
  }
}

// A phone that gives up on its tunnel (resets its stream) while the Server
// waits to hand its bytes to a local server that takes a connection and never
// reads: the Server lets go of its socket, though the phone stays connected.
TEST(Preview, AStreamResetWhileTheLocalServerReadsNothingLetsGoOfTheLocalSocket) {
  Served s;
  auto port = free_allowed_port();
  RunOptions options;
  options.program = kPython;
  ServerProcess peer(
      {(source_dir() / "tests/fixtures/tcp_peer.py").string(), "127.0.0.1", std::to_string(port), "deaf"}, options);
  ASSERT_TRUE(peer.wait_for("ready")) << peer.output();

  auto opened = s.open_to(peer, port);
  ASSERT_TRUE(opened);
  auto& tunnel = *opened;

  // The phone sends until it can send no more: the local server's buffers
  // and the stream's window are full, so the Server is left waiting on the
  // local server.
  auto taken = std::make_shared<std::atomic<std::size_t>>(0);
  auto writer = rt::spawn(s.rt.executor(), flood(&tunnel, taken), "flood");
  std::size_t seen = 0;
  auto still_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (taken->load() != seen) {
          seen = taken->load();
          still_since = now;
        }
        return seen > 0 && now - still_since > 3s;
      },
      180s))
      << "the phone's bytes kept flowing into a local server that reads nothing";
  ASSERT_EQ(sockets_to_port(s.server().pid(), port), 1);

  tunnel.reset(7);
  (void)s.rt.block_on(rt::timeout(60s, writer.join()));
  EXPECT_TRUE(eventually([&] { return sockets_to_port(s.server().pid(), port) == 0; }))
      << "the Server still holds its socket to the local server";
}

TEST(Preview, RefusesPortsOutsideTheRangesAndPortsNobodyListensOn) {
  Served czech;
  auto cs = czech.refused(2999);
  EXPECT_EQ(cs.code, 30u);
  EXPECT_EQ(cs.description,
            "Port 2999 není v rozsahu, který Server pro Náhled povoluje. Pouští 3000–3999, 4000–4999, 5173, 8000–8999.");
  EXPECT_TRUE(czech.server().wait_for("preview: port 2999 outside the allowed range was refused"));

  auto port = free_allowed_port();
  auto free = czech.refused(port);
  EXPECT_EQ(free.code, 31u);
  EXPECT_EQ(free.description, fmt::format("[::1]:{0}: Connection refused (os error 111); 127.0.0.1:{0}: Connection "
                                          "refused (os error 111)",
                                          port));
  EXPECT_TRUE(czech.server().wait_for(fmt::format("preview: port {} unavailable ({})", port, free.description)));

  // A Client that spoke no language with a table hears English.
  for (const char* language : {"en", "xx"}) {
    Served other(language);
    auto en = other.refused(5174);
    EXPECT_EQ(en.code, 30u);
    EXPECT_EQ(en.description,
              "Port 5174 is not in the range the Server allows for Preview. It lets through 3000–3999, 4000–4999, "
              "5173, 8000–8999.")
        << language;
  }

  // A stream closed before its first message ends quietly.
  auto silent = czech.open();
  ASSERT_TRUE(czech.rt.block_on(silent.finish()));
  EXPECT_EQ(czech.rest(silent), "");
}

// Only PreviewOpen opens a tunnel: a stream that begins with anything else,
// a message the Server itself sends included, gets no answer and is ended,
// and the Server says why in its log.
TEST(Preview, AStreamThatDoesNotBeginWithPreviewOpenGetsNoAnswer) {
  Served s("cs", {"--log", "debug"});
  const struct {
    const char* name;
    Bytes first;
    const char* logged;
  } cases[] = {
      {"PreviewOpened", encode_preview(PreviewOpened{}), "the Preview stream did not begin with a PreviewOpen message"},
      {"PreviewRefused", encode_preview(PreviewRefused{30, "x"}),
       "the Preview stream did not begin with a PreviewOpen message"},
      // Type 4 with an empty map.
      {"an unknown type", Bytes{0x01, 0x04, 0xa0}, "neznámý typ zprávy Náhledu 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = fmt::format("session: the Preview stream ended: {}", c.logged);
    const auto before = s.server().count(line);
    auto tunnel = s.open();
    ASSERT_TRUE(s.rt.block_on(tunnel.send_raw(c.first)));
    EXPECT_EQ(s.rest(tunnel), "");
    EXPECT_GT(s.server().wait_for_count(line, before + 1), before) << s.server().output();
  }
}

}  // namespace
}  // namespace vemor::testing::preview_test
