#include "server/src/control/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/rt/runtime.h"
#include "platform/text.h"
#include "server/src/control/client.h"
#include "server/src/cli/settings.h"
#include "tests/support/children.h"
#include "tests/support/fake_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace vemor::control {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kToken = std::string(32, 'a') + std::string(32, '7');

// What the control logger writes while it lives.
struct LogCapture : testing::LogCapture {
  LogCapture() : testing::LogCapture({"server::control"}) {}
};

using FakeHandler = testing::FakeControlHandler;

asio::awaitable<void> serve_with_limits(tcp::acceptor* listener, std::shared_ptr<Handler> handler,
                                        const catalogue::MessageTable* table, ConnectionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(executor, connection_task(std::move(socket), kToken, handler, table, limits), asio::detached);
  }
}

// A control server on a loopback port with a fake session behind it.
struct ServerFixture {
  rt::Runtime runtime{2};
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  tcp::acceptor listener{runtime.context(), {asio::ip::address_v4::loopback(), 0}};

  explicit ServerFixture(const catalogue::MessageTable* table = nullptr, ConnectionLimits limits = {}) {
    asio::co_spawn(runtime.context(), serve_with_limits(&listener, handler, table, limits), asio::detached);
  }
  ~ServerFixture() { runtime.shutdown(); }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

// Sends the bytes, ends the sending direction when asked, and reads until
// the server closes.
std::string converse(std::uint16_t port, std::string_view send, bool end_sending = true) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  std::error_code ec;
  // A peer that is refused may be cut off before all is sent.
  asio::write(socket, asio::buffer(send), ec);
  if (end_sending) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  asio::read(socket, asio::dynamic_buffer(got), ec);
  return got;
}

TEST(ControlServer, TokenLine) {
  LogCapture log;
  ServerFixture f;
  const std::string refused = "warning control: an attempt with an invalid token was refused";
  struct Case {
    std::string first_line;
    bool admitted;
  } cases[] = {
      {kToken + "\n", true},
      {" \t" + kToken + " \r\n", true},
      {"\u00a0" + kToken + "\u2003\n", true},  // Unicode blanks are trimmed too
      {"\n", false},
      {"wrong\n", false},
      {std::string(32, 'A') + std::string(32, '7') + "\n", false},
      {kToken + "0\n", false},
  };
  for (const auto& c : cases) {
    auto before = log.lines().size();
    auto got = converse(f.port(), c.first_line + "{\"command\":\"stop\"}\n");
    if (c.admitted) {
      EXPECT_EQ(got, "{\"response\":\"done\",\"message\":\"The Server is shutting down\"}\n") << c.first_line;
      EXPECT_EQ(log.lines().size(), before);
    } else {
      EXPECT_EQ(got, "") << c.first_line;
      EXPECT_TRUE(log.wait_for(refused)) << c.first_line;
    }
  }
  auto warnings = log.lines().size();

  // Ending before a line, or right after the token: nothing written or logged.
  EXPECT_EQ(converse(f.port(), ""), "");
  EXPECT_EQ(converse(f.port(), kToken + "\n"), "");
  EXPECT_EQ(converse(f.port(), kToken), "");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.lines().size(), warnings);
}

TEST(ControlServer, CommandsInOrderOnOneConnection) {
  ServerFixture f;
  auto got = converse(f.port(), kToken + "\n{\"command\":\"status\"}\n\n   \r\n{\"command\":\"clients\"}\r\n"
                                         "{\"command\":\"Stop\"}\n{\"command\":\"pair\",\"validity_s\":0}");
  EXPECT_EQ(got,
            "{\"response\":\"status\",\"working_dir\":\"/p\",\"server_fingerprint\":\"\",\"uptime_s\":7,"
            "\"agent_state\":\"Idle\",\"unavailable_reason\":null,\"sessions\":[],\"service\":null,"
            "\"conversations\":0,\"mirror_hash\":\"\",\"free_space_b\":null}\n"
            "{\"response\":\"clients\",\"clients\":[{\"fingerprint\":\"f\",\"name\":\"telefon\",\"paired_unix\":5,"
            "\"last_connected_unix\":null,\"push_token\":\"\",\"push_platform\":0}]}\n"
            "{\"response\":\"error\",\"description\":\"unintelligible command: unknown variant `Stop`, expected one "
            "of `status`, `pair`, `pairing_cancel`, `clients`, `revoke`, `stop` at line 1 column 17\"}\n"
            "{\"response\":\"pairing\",\"code\":\"vmpair:1:x\",\"qr\":\"Q\\nR\",\"expires_in_s\":0}\n");
  EXPECT_EQ(f.handler->calls(), (std::vector<std::string>{"status", "clients", "pair 0"}));
}

TEST(ControlServer, AnswersInTheServersLanguage) {
  ServerFixture f(catalogue::catalogue_for_language("cs"));
  auto got = converse(f.port(), kToken + "\n{\"command\":\"pairing_cancel\"}\n{}\n");
  auto lines = text::split(got, '\n');
  ASSERT_EQ(lines.size(), 3u) << got;
  auto done = read_response(lines[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<response::Done>(*done).message,
            catalogue::translate_plain(catalogue::catalogue_for_language("cs"), "pairing code invalidated"));
  EXPECT_NE(std::get<response::Done>(*done).message, "pairing code invalidated");
  auto error = read_response(lines[1]);
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<response::Error>(*error).description,
            catalogue::translate(catalogue::catalogue_for_language("cs"), "unintelligible command: {0}",
                                 {"missing field `command` at line 1 column 2"}));
}

TEST(ControlServer, CarriesOutEachCommand) {
  rt::Runtime runtime(1);
  auto handler = std::make_shared<FakeHandler>();
  auto run = [&](Command command) { return write_response(runtime.block_on(execute(handler, command, nullptr))); };

  EXPECT_EQ(run(command::Pair{600}),
            R"({"response":"pairing","code":"vmpair:1:x","qr":"Q\nR","expires_in_s":600})");
  EXPECT_EQ(run(command::Pair{13}),
            R"({"response":"error","description":"building the QR code: the text does not fit into a QR code"})");
  EXPECT_EQ(run(command::PairingCancel{}), R"({"response":"done","message":"pairing code invalidated"})");
  EXPECT_EQ(run(command::Revoke{std::string(64, 'b')}), R"({"response":"done","message":"Client bbbbbbbbbbbbbbbb revoked"})");
  EXPECT_EQ(run(command::Revoke{std::string(64, 'B')}),
            R"({"response":"error","description":"no such Client among the authorized ones"})");
  handler->fail_save = true;
  EXPECT_EQ(run(command::Revoke{std::string(64, 'b')}),
            R"x({"response":"error","description":"writing clients.new: No space left on device (os error 28)"})x");
  EXPECT_EQ(run(command::Stop{}), R"({"response":"done","message":"The Server is shutting down"})");
  EXPECT_EQ(handler->calls().back(), "stop");

  const auto* cs = catalogue::catalogue_for_language("cs");
  EXPECT_EQ(std::get<response::Done>(runtime.block_on(execute(handler, command::Stop{}, cs))).message,
            catalogue::translate_plain(cs, "The Server is shutting down"));
  handler->fail_save = false;
  EXPECT_EQ(std::get<response::Done>(runtime.block_on(execute(handler, command::Revoke{std::string(64, 'b')}, cs))).message,
            catalogue::translate(cs, "Client {0} revoked", {"bbbbbbbbbbbbbbbb"}));
}

TEST(ControlServer, StopReachesTheRunLoopBeforeTheAnswerIsWritten) {
  ServerFixture f;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), f.port()});
  std::atomic<std::size_t> waiting_at_stop = 1;
  f.handler->on_stop = [&] { waiting_at_stop = socket.available(); };
  asio::write(socket, asio::buffer(kToken + "\n{\"command\":\"stop\"}\n"));
  std::string got;
  asio::read_until(socket, asio::dynamic_buffer(got), '\n');
  EXPECT_EQ(got, "{\"response\":\"done\",\"message\":\"The Server is shutting down\"}\n");
  EXPECT_EQ(waiting_at_stop, 0u);
}

TEST(ControlServer, FloodingIdleAndBrokenPeersAreClosedWithoutAnswer) {
  LogCapture log;
  ServerFixture f(nullptr, {.max_line = 64 * 1024, .idle = 200ms});

  // A line of exactly the limit is still read (and answered); one byte more is not.
  auto at_limit = converse(f.port(), kToken + "\n" + std::string(64 * 1024, ' ') + "x\n");
  EXPECT_TRUE(at_limit.empty());
  EXPECT_TRUE(log.wait_for("debug control: a line longer than 65536 bytes"));
  auto within = converse(f.port(), kToken + "\n" + std::string(64 * 1024 - 1, ' ') + "x\n");
  EXPECT_TRUE(within.starts_with("{\"response\":\"error\",\"description\":\"unintelligible command: ")) << within;

  // A line that never ends is cut off at the limit, without waiting for its end.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), f.port()});
  std::error_code ec;
  asio::write(socket, asio::buffer(kToken + "\n" + std::string(100 * 1024, 'x')), ec);
  std::string got;
  asio::read(socket, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // Silence before the token and between commands ends the connection.
  EXPECT_EQ(converse(f.port(), "", false), "");
  EXPECT_EQ(converse(f.port(), kToken + "\n{\"command\":\"stop\"}\n", false),
            "{\"response\":\"done\",\"message\":\"The Server is shutting down\"}\n");
  EXPECT_TRUE(log.wait_for("debug control: nothing received for 200 ms"));

  EXPECT_EQ(converse(f.port(), kToken + "\n{\"command\":\"revoke\",\"hash\":\"\xff\"}\n"), "");
  EXPECT_TRUE(log.wait_for("debug control: stream did not contain valid UTF-8"));
  EXPECT_EQ(converse(f.port(), "\xc3\n"), "");
  auto warnings = log.lines();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "warning control: an attempt with an invalid token was refused"),
            0);
}

// The places for connections are few: a peer that has not shown the token
// must not keep one by sending a byte now and then without ever ending a line.
TEST(ControlServer, TokenLineMustEndWithinTheIdleTimeHoweverBytesTrickle) {
  LogCapture log;
  // An idle time far above the pauses below, so that a slow machine's pause
  // never passes it; the command's pieces below together take longer.
  ServerFixture f(nullptr, {.max_line = 64 * 1024, .idle = 3s});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), f.port()});
  socket.non_blocking(true);
  bool closed = false;
  // One blank every 50 ms, far more often than the idle time, for up to a
  // minute: the server has to close the connection long before that.
  for (int i = 0; i < 1200 && !closed; ++i) {
    std::error_code ec;
    asio::write(socket, asio::buffer(" ", 1), ec);
    char byte = 0;
    socket.read_some(asio::buffer(&byte, 1), ec);
    closed = ec && ec != asio::error::would_block;
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.wait_for("debug control: no whole line within 3 s"));
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning control: an attempt with an invalid token was refused"), 0);

  // After the token the idle time alone counts: a command that comes in
  // pieces, each within it, is answered however long it takes altogether.
  tcp::socket admitted(io);
  admitted.connect({asio::ip::address_v4::loopback(), f.port()});
  asio::write(admitted, asio::buffer(kToken + "\n"));
  for (char c : std::string("{\"command\":\"stop\"}\n")) {
    asio::write(admitted, asio::buffer(&c, 1));
    std::this_thread::sleep_for(200ms);
  }
  std::string answer;
  asio::read_until(admitted, asio::dynamic_buffer(answer), '\n');
  EXPECT_EQ(answer, "{\"response\":\"done\",\"message\":\"The Server is shutting down\"}\n");
}

TEST(ControlServer, OpenWritesTheAccessFileAndServesTheCommandLine) {
  testing::TempDir dir;
  LogCapture log;
  rt::Runtime runtime(2);
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(open(runtime.executor(), dir.path(), handler, nullptr));

  auto path = main::control_file_path(dir.path());
  auto text = fs::read_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(fs::file_mode(path).value(), 0600u);
  auto access = read_access(*text);
  ASSERT_TRUE(access) << *text;
  EXPECT_EQ(*text, write_access(*access));
  EXPECT_EQ(access->token.size(), 64u);
  EXPECT_EQ(access->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("info control: listening on 127.0.0.1:{}", access->port)});

  auto answer = runtime.block_on(request(dir.path(), command::Clients{}));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(std::get<response::Clients>(*answer).clients.at(0).name, "telefon");

  // Every start makes a new token.
  testing::TempDir other;
  ASSERT_TRUE(open(runtime.executor(), other.path(), handler, nullptr));
  auto second = read_access(fs::read_file(main::control_file_path(other.path())).value());
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, access->token);
  EXPECT_NE(second->port, access->port);
  runtime.shutdown();
}

TEST(ControlServer, OpenFailsWhenTheAccessFileCannotBeWritten) {
  testing::TempDir dir;
  rt::Runtime runtime(1);
  auto missing = dir.path() / "no" / "such" / "dir";
  auto opened = open(runtime.executor(), missing, std::make_shared<FakeHandler>(), nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), fmt::format("writing {}", (missing / "control.json").string()));
  runtime.shutdown();
}

TEST(ControlServer, AcceptLoopRemovesTheAccessFileWhenAcceptingFails) {
  testing::TempDir dir;
  rt::Runtime runtime(2);
  tcp::acceptor listener(runtime.context(), {asio::ip::address_v4::loopback(), 0});
  auto port = listener.local_endpoint().port();
  int fd = listener.native_handle();
  auto path = main::control_file_path(dir.path());
  ASSERT_TRUE(main::write_file_with_context(path, write_access({port, kToken})));
  asio::co_spawn(runtime.context(),
                 serve(std::move(listener), kToken, path, std::make_shared<FakeHandler>(), nullptr), asio::detached);

  // It serves until the listener fails.
  EXPECT_EQ(converse(port, kToken + "\n{\"command\":\"pairing_cancel\"}\n"),
            "{\"response\":\"done\",\"message\":\"pairing code invalidated\"}\n");
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(path); }));

  auto answer = runtime.block_on(request(dir.path(), command::Status{}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            fmt::format("the Server is not running, or runs with a different state directory ({} is missing)",
                        path.string()));
  runtime.shutdown();
}

// At most 32 local connections at once: one more is closed as soon as it is
// accepted, and a place comes back when a connection ends.
TEST(ControlServer, AtMost32ConnectionsAtOnce) {
  testing::TempDir dir;
  rt::Runtime runtime(2);
  tcp::acceptor listener(runtime.context(), {asio::ip::address_v4::loopback(), 0});
  auto port = listener.local_endpoint().port();
  asio::co_spawn(runtime.context(),
                 serve(std::move(listener), kToken, main::control_file_path(dir.path()),
                       std::make_shared<FakeHandler>(), nullptr),
                 asio::detached);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<tcp::socket>(io));
    held.back()->connect({asio::ip::address_v4::loopback(), port});
  }
  // Accepted in the order they came: this one is the 33rd.
  EXPECT_EQ(converse(port, kToken + "\n{\"command\":\"pairing_cancel\"}\n", false), "");

  held.front()->close();
  std::string answer;
  EXPECT_TRUE(testing::eventually([&] {
    answer = converse(port, kToken + "\n{\"command\":\"pairing_cancel\"}\n");
    return !answer.empty();
  }));
  EXPECT_EQ(answer, "{\"response\":\"done\",\"message\":\"pairing code invalidated\"}\n");
  held.clear();
  runtime.shutdown();
}

}  // namespace
}  // namespace vemor::control
