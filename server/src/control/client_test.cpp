#include "server/src/control/client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "server/src/cli/settings.h"
#include "tests/support/process.h"

namespace vemor::control {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Takes one connection, collects the client's two lines, answers with
// `reply` and closes.
asio::awaitable<void> answer_once(tcp::acceptor* listener, std::string reply, std::shared_ptr<std::string> received) {
  auto [ec, socket] = co_await listener->async_accept(kTuple);
  if (ec) co_return;
  std::string buffer;
  while (std::count(buffer.begin(), buffer.end(), '\n') < 2) {
    auto [read_error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', kTuple);
    if (read_error) break;
  }
  *received = buffer;
  co_await asio::async_write(socket, asio::buffer(reply), kTuple);
}

struct Fixture {
  testing::TempDir dir;
  rt::Runtime runtime{2};
  tcp::acceptor listener{runtime.context(), {asio::ip::address_v4::loopback(), 0}};
  std::shared_ptr<std::string> received = std::make_shared<std::string>();

  ~Fixture() { runtime.shutdown(); }
  std::filesystem::path control_file() const { return main::control_file_path(dir.path()); }
  void write_access_file(std::string_view text) { ASSERT_TRUE(fs::write_file(control_file(), text, 0600)); }

  Result<Response> ask(std::string reply, Command command = command::Status{}, std::string token = "tok") {
    write_access_file(write_access({listener.local_endpoint().port(), token}));
    asio::co_spawn(runtime.context(), answer_once(&listener, std::move(reply), received), asio::detached);
    return runtime.block_on(request(dir.path(), std::move(command)));
  }
  Result<Response> ask_without_server() { return runtime.block_on(request(dir.path(), command::Status{})); }
};

TEST(ControlClient, SendsTokenAndCommandAndReadsTheFirstLine) {
  Fixture f;
  auto answer = f.ask("{\"response\":\"done\",\"message\":\"ok\"}\r\n{\"response\":garbage\n",
                      command::Pair{600}, "  tok \t");
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(std::get<response::Done>(*answer).message, "ok");
  // The token goes out exactly as the file has it.
  EXPECT_EQ(*f.received, "  tok \t\n{\"command\":\"pair\",\"validity_s\":600}\n");

  // A last line without a line feed is the answer; an `error` answer is no failure.
  auto error = f.ask("{\"response\":\"error\",\"description\":\"no such Client among the authorized ones\"}",
                     command::Revoke{"ABC"});
  ASSERT_TRUE(error) << error.error().joined();
  EXPECT_EQ(std::get<response::Error>(*error).description, "no such Client among the authorized ones");
  EXPECT_EQ(*f.received, "tok\n{\"command\":\"revoke\",\"hash\":\"ABC\"}\n");
}

TEST(ControlClient, AnswerFaults) {
  struct Case {
    std::string reply;
    std::vector<std::string> chain;
  } cases[] = {
      {"", {"the Server sent no answer"}},
      {"{\"response\":\"done\"}\n",
       {"the Server's answer is not intelligible", "missing field `message` at line 1 column 19"}},
      {"\n", {"the Server's answer is not intelligible", "EOF while parsing a value at line 1 column 0"}},
      {"{\"response\":\"done\",\"message\":\"\xff\"}\n", {"stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto answer = f.ask(c.reply);
    ASSERT_FALSE(answer) << c.reply;
    EXPECT_EQ(answer.error().chain(), c.chain) << c.reply;
  }
}

TEST(ControlClient, NoServerForTheStateDirectory) {
  Fixture f;
  auto path = f.control_file().string();

  auto missing = f.ask_without_server();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{
                fmt::format("the Server is not running, or runs with a different state directory ({} is missing)", path),
                "No such file or directory (os error 2)"}));

  struct Case {
    std::string file;
    std::string cause;
  } unreadable[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"port\":4711,\"tok", "EOF while parsing a string at line 1 column 17"},
      {"{\"port\":65536,\"token\":\"t\"}", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
  };
  for (const auto& c : unreadable) {
    f.write_access_file(c.file);
    auto answer = f.ask_without_server();
    ASSERT_FALSE(answer) << c.file;
    EXPECT_EQ(answer.error().chain(), (std::vector<std::string>{fmt::format("{} is not valid JSON", path), c.cause}));
  }

  // A file left behind by a Server that did not shut down in order.
  auto port = f.listener.local_endpoint().port();
  f.listener.close();
  for (std::uint16_t stale : {port, std::uint16_t{0}}) {
    f.write_access_file(write_access({stale, "tok"}));
    auto answer = f.ask_without_server();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(),
              (std::vector<std::string>{fmt::format("the Server at 127.0.0.1:{} does not answer", stale),
                                        "Connection refused (os error 111)"}));
  }
}

}  // namespace
}  // namespace vemor::control
