// `status`, `pair`, `clients` and `stop` as a person types them: against a
// state directory without a running Server, and against a control server
// with a stand-in session behind it.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "server/src/control/server.h"
#include "server/src/cli/settings.h"
#include "tests/support/fake_control.h"
#include "tests/support/process.h"

namespace vemor::testing::control_cli_test {
namespace {

RunOptions clean_env() {
  RunOptions options;
  options.env["VEMOR_LANG"] = std::nullopt;
  return options;
}

const std::vector<std::vector<std::string>> kControlCommands = {
    {"status"}, {"pair"}, {"pair", "--cancel"}, {"clients"}, {"clients", "--revoke", "abc"}, {"stop"},
};

std::vector<std::string> with_state_dir(std::vector<std::string> args, const std::filesystem::path& dir) {
  args.push_back("--state-dir");
  args.push_back(dir.string());
  return args;
}

// Every control command fails alike, with nothing on standard output.
void expect_each_fails(const std::filesystem::path& dir, const std::string& err) {
  for (const auto& args : kControlCommands) {
    auto r = run_server(with_state_dir(args, dir), clean_env());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err) << args[0];
  }
}

TEST(ControlCli, WithoutARunningServer) {
  TempDir dir;
  auto control_file = main::control_file_path(dir.path()).string();
  expect_each_fails(dir.path(),
                    fmt::format("Error: the Server is not running, or runs with a different state directory ({} is "
                                "missing)\n\nCaused by:\n    No such file or directory (os error 2)\n",
                                control_file));

  // A control.json left behind by a Server that did not shut down in order.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    port = closed.local_endpoint().port();
  }
  ASSERT_TRUE(fs::write_file(control_file, fmt::format(R"({{"port":{},"token":"{}"}})", port, std::string(64, 'a')),
                             0600));
  expect_each_fails(dir.path(), fmt::format("Error: the Server at 127.0.0.1:{} does not answer\n\nCaused by:\n    "
                                            "Connection refused (os error 111)\n",
                                            port));

  ASSERT_TRUE(fs::write_file(control_file, "{\"port\":1}", 0600));
  auto r = run_server(with_state_dir({"status"}, dir.path()), clean_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {} is not valid JSON\n\nCaused by:\n    missing field `token` at line 1 column "
                               "10\n",
                               control_file));
}

struct RunningControl {
  TempDir dir;
  rt::Runtime runtime{2};
  std::shared_ptr<FakeControlHandler> handler = std::make_shared<FakeControlHandler>();

  RunningControl() {
    handler->status_answer.server_fingerprint = std::string(64, 'f');
    handler->status_answer.sessions = {{"telefon", "0123456789abcdef" + std::string(48, '0'), "Relay", 1}};
    handler->status_answer.mirror_hash = std::string(64, 'e');
    handler->status_answer.conversations = 2;
    EXPECT_TRUE(control::open(runtime.executor(), dir.path(), handler, nullptr));
  }
  ~RunningControl() { runtime.shutdown(); }
  RunResult run(std::vector<std::string> args) { return run_server(with_state_dir(std::move(args), dir.path()), clean_env()); }
};

TEST(ControlCli, EachCommandSendsItsRequestAndPrintsTheAnswer) {
  RunningControl server;

  auto status = server.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "Working directory  : /p\n"
            "Server fingerprint : " + std::string(64, 'f') + "\n"
            "Uptime             : 7 s\n"
            "Agent state        : Idle\n"
            "Session            : telefon (0123456789abcdef), Relay link\n"
            "Service            : not configured\n"
            "Conversations      : 2\n"
            "Mirror fingerprint : eeeeeeeeeeeeeeee\n");
  auto czech = server.run({"--lang", "cs", "status"});
  EXPECT_EQ(czech.status, 0);
  EXPECT_NE(czech.out.find("Pracovní adresář : /p\n"), std::string::npos) << czech.out;
  EXPECT_NE(czech.out.find("Relace           : telefon (0123456789abcdef), spojení Relay\n"), std::string::npos)
      << czech.out;

  auto pair = server.run({"pair"});
  EXPECT_EQ(pair.status, 0);
  EXPECT_TRUE(pair.out.starts_with("Q\nR\nvmpair:1:x\n\nValid for 10 min — the code can be used once.\n\n")) << pair.out;
  EXPECT_EQ(server.run({"pair", "--validity", "0"}).status, 0);
  auto cancel = server.run({"pair", "--validity", "30", "--cancel"});
  EXPECT_EQ(cancel.out, "pairing code invalidated\n");

  auto clients = server.run({"clients"});
  EXPECT_EQ(clients.status, 0);
  EXPECT_TRUE(clients.out.starts_with("f  telefon          paired ")) << clients.out;
  EXPECT_TRUE(clients.out.ends_with(" ago, last seen never\n")) << clients.out;

  auto unknown = server.run({"clients", "--revoke", "B" + std::string(63, 'b')});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: no such Client among the authorized ones\n");
  auto revoked = server.run({"clients", "--revoke", std::string(64, 'b')});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "Client bbbbbbbbbbbbbbbb revoked\n");

  auto failing = server.run({"pair", "--validity", "13"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err, "Error: building the QR code: the text does not fit into a QR code\n");

  auto stop = server.run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "The Server is shutting down\n");

  EXPECT_EQ(server.handler->calls(),
            (std::vector<std::string>{"status", "status", "pair 600", "pair 0", "pairing_cancel", "clients",
                                      "revoke B" + std::string(63, 'b'), "revoke " + std::string(64, 'b'), "pair 13",
                                      "stop"}));
}

}  // namespace
}  // namespace vemor::testing::control_cli_test
