// The control commands against the real Server, typed in a second terminal
// while phones (the test Client) are connected: status, pair, pair --cancel,
// clients, clients --revoke and stop, and a caller with a wrong token; what a
// revoked phone had sent before is not carried out, and what it had started
// ends.
#include <gtest/gtest.h>

#include "kernel/src/messages/pairing.h"
#include "platform/fs.h"
#include "platform/rt/time.h"
#include "server/src/cli/settings.h"
#include "tests/support/children.h"
#include "tests/support/process.h"
#include "tests/support/qr_scan.h"
#include "tests/support/running_server.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace vemor::testing::control_live_test {
namespace {

using namespace std::chrono_literals;

using Running = RunningServer;

// The code a `pair` answer printed, and its QR drawing read back.
std::string code_in(const RunResult& pair) {
  auto code = printed_code(pair);
  if (code.empty()) return {};
  auto at = pair.out.find(code);
  EXPECT_EQ(scan_qr_drawing(pair.out.substr(0, at)), messages::pairing_link(code));
  return code;
}

Phone connect_phone(Running& r, const identity::ServerIdentity& identity, std::optional<Bytes> token) {
  return testing::connect_phone(r.rt, r.port, r.fingerprint, identity, std::move(token));
}

TEST(ControlLive, ManagesTheRunningServer) {
  Running r;
  r.start();
  auto first = identity::generate("phone").value();
  auto second = identity::generate("phone").value();
  auto third = identity::generate("phone").value();
  auto first_fp = identity::fingerprint_hex(first);
  auto second_fp = identity::fingerprint_hex(second);

  auto phone = connect_phone(r, first, pairing_token(r.server->pairing_code().value()));

  // status lists the live session, in English and in Czech.
  auto status = r.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Working directory  : " + std::filesystem::canonical(r.dir / "project").string() + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Server fingerprint : " + r.fingerprint + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Agent state        : Unavailable\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Session            : Telefon (" + first_fp.substr(0, 16) + "), Direct link\n"),
            std::string::npos)
      << status.out;
  auto czech = r.run({"--lang", "cs", "status"});
  ASSERT_EQ(czech.status, 0) << czech.err;
  EXPECT_NE(czech.out.find("Relace           : Telefon (" + first_fp.substr(0, 16) + "), spojení Direct\n"),
            std::string::npos)
      << czech.out;

  // pair makes a code a second phone pairs with.
  auto pair = r.run({"pair"});
  ASSERT_EQ(pair.status, 0) << pair.err;
  EXPECT_NE(pair.out.find("Valid for 10 min — the code can be used once."), std::string::npos) << pair.out;
  auto second_phone = connect_phone(r, second, pairing_token(code_in(pair)));

  auto clients = r.run({"clients"});
  ASSERT_EQ(clients.status, 0) << clients.err;
  EXPECT_NE(clients.out.find(first_fp.substr(0, 16)), std::string::npos) << clients.out;
  EXPECT_NE(clients.out.find(second_fp.substr(0, 16)), std::string::npos) << clients.out;

  // Revoking the second phone ends its connection at once, and it cannot
  // come back.
  auto unknown = r.run({"clients", "--revoke", std::string(64, 'a')});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: no such Client among the authorized ones\n");
  auto revoke = r.run({"clients", "--revoke", second_fp});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Client " + second_fp.substr(0, 16) + " revoked\n");
  auto closed = r.rt.block_on(rt::timeout(60s, second_phone.client->connection().closed()));
  ASSERT_TRUE(closed) << "the revoked phone's connection stayed open";
  EXPECT_EQ(closed->joined(), "the peer closed the connection (code 1): revoked");
  EXPECT_FALSE(connect_client(r.rt, r.port, r.fingerprint, second));
  clients = r.run({"clients"});
  EXPECT_EQ(clients.out.find(second_fp.substr(0, 16)), std::string::npos) << clients.out;
  ASSERT_TRUE(phone.control->send(messages::Ping{}));
  EXPECT_TRUE(as<messages::Pong>(phone.control->recv().value()));

  // A caller without the right token is refused and the Server says so.
  TempDir elsewhere;
  auto forged = fs::read_file(main::control_file_path(r.dir / "state")).value();
  auto at = forged.find("\"token\":\"") + 9;
  forged[at] = forged[at] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(fs::write_file(main::control_file_path(elsewhere.path()), forged, 0600));
  RunOptions options;
  auto refused = run_server({"status", "--state-dir", elsewhere.path().string()}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  EXPECT_TRUE(r.server->wait_for("control: an attempt with an invalid token was refused"));

  // An offer without expiry waits in pairing.json across a restart.
  pair = r.run({"pair", "--validity", "0"});
  ASSERT_EQ(pair.status, 0) << pair.err;
  EXPECT_NE(pair.out.find("The code has no expiry"), std::string::npos) << pair.out;
  auto lasting = code_in(pair);
  EXPECT_EQ(*fs::file_mode(r.dir / "state" / "pairing.json"), 0600u);

  // stop ends the Server as Ctrl-C does.
  auto stop = r.run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "The Server is shutting down\n");
  auto shutdown = phone.control->recv();
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(as<messages::Shutdown>(*shutdown));
  phone.client->close(0, "");
  EXPECT_EQ(r.server->wait_exit(), 0) << r.server->output();
  EXPECT_FALSE(fs::exists(r.dir / "state" / "control.json"));
  EXPECT_EQ(r.server->count("ending by force"), 0u) << r.server->output();

  r.start();
  auto third_phone = connect_phone(r, third, pairing_token(lasting));
  EXPECT_FALSE(r.server->pairing_code(0ms));
  EXPECT_FALSE(fs::exists(r.dir / "state" / "pairing.json"));

  // pair --cancel takes an open offer back: pairing with it is refused.
  pair = r.run({"pair", "--validity", "0"});
  ASSERT_EQ(pair.status, 0) << pair.err;
  code_in(pair);
  auto cancel = r.run({"pair", "--cancel"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "pairing code invalidated\n");
  EXPECT_FALSE(fs::exists(r.dir / "state" / "pairing.json"));
  EXPECT_FALSE(connect_client(r.rt, r.port, r.fingerprint));

  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0) << r.server->output();
}

// A git first on PATH that holds `git log` while $LOG_GATE/closed exists,
// and says it came there in $LOG_GATE/reached.
std::filesystem::path log_gate(const std::filesystem::path& dir) {
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  auto script = bin / "git";
  EXPECT_TRUE(fs::write_file(script,
                             "#!/bin/sh\n"
                             "for word in \"$@\"; do\n"
                             "  if [ \"$word\" = log ]; then\n"
                             "    : > \"$LOG_GATE/reached\"\n"
                             "    while [ -e \"$LOG_GATE/closed\" ]; do sleep 0.05; done\n"
                             "    break\n"
                             "  fi\n"
                             "done\n"
                             "PATH=${PATH#*:}\n"
                             "exec git \"$@\"\n",
                             0755));
  EXPECT_TRUE(fs::write_file(dir / "closed", "\n", 0600));
  return bin;
}

TEST(ControlLive, WhatARevokedPhoneSentBeforeIsNotCarriedOut) {
  TempDir gate;
  auto bin = log_gate(gate.path());
  const char* path = std::getenv("PATH");
  RunOptions options;
  options.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"LOG_GATE", gate.path().string()}};
  Running r;
  r.start({}, std::move(options));
  auto stolen = identity::generate("phone").value();
  auto phone = connect_phone(r, stolen, pairing_token(r.server->pairing_code().value()));

  // The Control stream is busy with the history while a command waits
  // behind it, already at the Server.
  ASSERT_TRUE(phone.control->send(messages::GitLogRequest{10}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(gate.path() / "reached"); }));
  auto marker = r.dir / "ran";
  ASSERT_TRUE(phone.control->send(messages::CommandRun{1, "touch '" + marker.string() + "'"}));
  // A Pong on a second stream: what was sent before the Ping has arrived.
  auto other = ControlChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(other.send(messages::Ping{}));
  ASSERT_TRUE(other.recv_until([](const auto& m) { return std::holds_alternative<messages::Pong>(m); }));

  auto revoke = r.run({"clients", "--revoke", identity::fingerprint_hex(stolen)});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  ASSERT_TRUE(r.rt.block_on(rt::timeout(60s, phone.client->connection().closed())));
  ASSERT_FALSE(std::filesystem::exists(marker)) << "the command did not wait behind the history";
  std::filesystem::remove(gate.path() / "closed");

  // The command is dropped with what else the device had left unread.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(marker) ||
           r.server->count("on its Control stream before the Server closed the connection was dropped") > 0;
  })) << r.server->output();
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the revoked phone's command ran";

  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0) << r.server->output();
}

// What a revoked phone had started ends with its connection: the command it
// runs and the shell of its terminal, both in the project. The other phone
// is served throughout.
TEST(ControlLive, ARevokedPhonesCommandsAndTerminalsEnd) {
  Running r;
  r.start();
  auto keeper = connect_phone(r, identity::generate("phone").value(), pairing_token(r.server->pairing_code().value()));
  auto stolen = identity::generate("phone").value();
  auto phone = connect_phone(r, stolen, pairing_token(code_in(r.run({"pair"}))));
  ASSERT_TRUE(phone.control->send(messages::CommandRun{1, "sleep 1000"}));
  ASSERT_TRUE(phone.control->send(messages::TerminalOpen{3, 80, 24}));
  // The command's shell and its sleep, and the terminal's shell.
  ASSERT_TRUE(eventually([&] { return processes_in(r.project()).size() >= 3; })) << processes_in(r.project()).size();

  auto revoke = r.run({"clients", "--revoke", identity::fingerprint_hex(stolen)});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  ASSERT_TRUE(r.rt.block_on(rt::timeout(60s, phone.client->connection().closed())));
  EXPECT_TRUE(eventually([&] { return processes_in(r.project()).empty(); })) << processes_in(r.project()).size();
  ASSERT_TRUE(keeper.control->send(messages::Ping{}));
  EXPECT_TRUE(keeper.control->recv_until([](const auto& m) { return std::holds_alternative<messages::Pong>(m); }));

  keeper.client->close(0, "");
  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0) << r.server->output();
}

}  // namespace
}  // namespace vemor::testing::control_live_test
