// `start` as a person runs it, with a phone played by the test Client: the
// code on the console, pairing, Welcome, refusals, bad input, and the orderly
// end on Ctrl-C or SIGTERM with a restart that remembers the phone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kernel/src/messages/pairing.h"
#include "platform/rt/time.h"
#include "platform/fs.h"
#include "server/src/state/clients.h"
#include "server/src/cli/settings.h"
#include "tests/support/process.h"
#include "tests/support/qr_scan.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace vemor::testing::start_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> start_args(const TempDir& dir, std::vector<std::string> extra = {}) {
  return testing::start_args(dir / "project", dir / "state", std::move(extra));
}

struct Fixture {
  TempDir dir;
  Fixture() { std::filesystem::create_directory(dir / "project"); }
};

// Runs a copy of the built program at `program`, which restarts once the
// file there changes: the tests replace the copy as an update would.
RunOptions restarting_copy(const std::filesystem::path& program) {
  std::filesystem::copy_file(server_binary(), program);
  RunOptions options;
  options.program = program;
  options.env["VEMOR_RESTART_ON_UPDATE"] = "1";
  return options;
}

Bytes token_of(const std::string& code) { return messages::parse_pairing_code(code).value().token; }

// A Hello answered by Welcome, AgentInfo and AgentLogin, in this order.
void expect_welcomed(ControlChannel& control) {
  auto welcome = control.recv();
  ASSERT_TRUE(welcome) << welcome.error().joined();
  const auto* w = as<messages::Welcome>(*welcome);
  ASSERT_NE(w, nullptr) << (welcome->has_value() ? messages::describe(**welcome) : "end of stream");
  EXPECT_EQ(w->version_major, 1u);
  EXPECT_EQ(w->agent_state, messages::AgentState::Unavailable);
  auto info = control.recv();
  ASSERT_TRUE(info);
  const auto* i = as<messages::AgentInfo>(*info);
  ASSERT_NE(i, nullptr);
  EXPECT_FALSE(i->available);
  EXPECT_FALSE(i->reason.empty());
  auto login = control.recv();
  ASSERT_TRUE(login);
  EXPECT_NE(as<messages::AgentLogin>(*login), nullptr);
}

// The stream ends (or fails) without one message arriving.
void expect_refused_stream(rt::Runtime& rt, TestStream& stream) {
  auto got = rt.block_on(rt::timeout(10s, stream.recv()));
  ASSERT_TRUE(got) << "the stream was left open";
  EXPECT_TRUE(!*got || !**got);
}

TEST(Start, FirstRunShowsACodeAndPairsAPhone) {
  Fixture f;
  rt::Runtime rt;
  std::string paired_fingerprint;
  identity::ServerIdentity phone = identity::generate("phone").value();
  {
    ServerProcess server(start_args(f.dir));
    auto port = server.port();
    auto fingerprint = server.fingerprint();
    auto code = server.pairing_code();
    ASSERT_TRUE(code) << server.output();

    // What the console shows: heading, QR code, code, validity and warnings.
    auto out = server.output();
    auto heading = out.find("No Client is paired — scan this code in the app:");
    auto validity = out.find("Valid for 10 minutes, the code can be used once.");
    auto caution = out.find("CAUTION: the code is a secret.");
    auto photo = out.find("Do not photograph it");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(heading, out.find(*code));
    EXPECT_LT(out.find(*code), validity);
    EXPECT_LT(validity, caution);
    EXPECT_LT(caution, photo);
    EXPECT_NE(out.find("server: working directory " + std::filesystem::canonical(f.dir / "project").string()),
              std::string::npos);
    auto drawing = server.qr_drawing();
    ASSERT_TRUE(drawing);
    EXPECT_EQ(scan_qr_drawing(*drawing), messages::pairing_link(*code));
    auto parsed = messages::parse_pairing_code(*code).value();
    EXPECT_EQ(parsed.fingerprint, fingerprint);
    EXPECT_TRUE(parsed.address.ends_with(fmt::format(":{}", port))) << parsed.address;
    EXPECT_EQ(*fs::file_mode(f.dir / "state" / "control.json"), 0600u);
    EXPECT_FALSE(fs::exists(f.dir / "state" / "pairing.json"));

    // A device that is not paired gets nothing but the gate's answers.
    auto stranger = connect_client(rt, port, fingerprint);
    ASSERT_TRUE(stranger) << stranger.error().joined();
    auto conversation = rt.block_on((*stranger)->open_stream(stream::StreamKind::Conversation));
    ASSERT_TRUE(conversation);
    // The Server refuses the stream on its kind alone; that refusal can reach
    // this end before the request below is written, so its send may fail.
    (void)rt.block_on(conversation->send_raw(messages::encode_conversation(messages::ListConversations{})));
    expect_refused_stream(rt, *conversation);
    auto stranger_control = ControlChannel::open(rt, **stranger).value();
    ASSERT_TRUE(stranger_control.send(messages::Ping{}));
    EXPECT_NE(as<messages::Pong>(stranger_control.recv().value()), nullptr);
    ASSERT_TRUE(stranger_control.send(messages::UsageRequest{}));
    auto refused = stranger_control.recv().value();
    ASSERT_NE(as<messages::Error>(refused), nullptr);
    EXPECT_EQ(as<messages::Error>(refused)->code, 2u);
    EXPECT_EQ(as<messages::Error>(refused)->description, "zařízení není spárované");
    ASSERT_TRUE(stranger_control.hello(Bytes(32, 7)));
    auto wrong_token = stranger_control.recv().value();
    ASSERT_NE(as<messages::Reject>(wrong_token), nullptr);
    EXPECT_EQ(as<messages::Reject>(wrong_token)->code, 4u);
    EXPECT_EQ(as<messages::Reject>(wrong_token)->description, "párovací kód je neplatný, použitý nebo prošlý");
    (*stranger)->close(0, "");

    // The phone pairs with the code's token.
    auto client = connect_client(rt, port, fingerprint, phone);
    ASSERT_TRUE(client) << client.error().joined();
    paired_fingerprint = (*client)->fingerprint();
    auto control = ControlChannel::open(rt, **client).value();
    ASSERT_TRUE(control.hello(token_of(*code)));
    expect_welcomed(control);
    auto clients = store::load_clients(f.dir / "state").value();
    ASSERT_EQ(clients.clients.size(), 1u);
    EXPECT_EQ(clients.clients[0].fingerprint, paired_fingerprint);
    EXPECT_EQ(clients.clients[0].name, "Telefon");

    // Another major version is refused, and the stream stays usable. The
    // device already has a live session, so the Agent's state follows.
    ASSERT_TRUE(control.hello(std::nullopt, 2));
    auto reject = control.recv().value();
    ASSERT_NE(as<messages::Reject>(reject), nullptr);
    EXPECT_EQ(as<messages::Reject>(reject)->code, 1u);
    EXPECT_EQ(as<messages::Reject>(reject)->description, "Server mluví verzí 1");
    EXPECT_NE(as<messages::AgentInfo>(control.recv().value()), nullptr);
    EXPECT_NE(as<messages::AgentLogin>(control.recv().value()), nullptr);
    ASSERT_TRUE(control.send(messages::Ping{}));
    EXPECT_NE(as<messages::Pong>(control.recv().value()), nullptr);

    // The code was used: a device never seen is refused at the handshake.
    EXPECT_FALSE(connect_client(rt, port, fingerprint));

    // The same phone again, without a token: its new session replaces the
    // first one.
    (*client)->close(0, "");
    auto again = connect_client(rt, port, fingerprint, phone);
    ASSERT_TRUE(again);
    auto again_control = ControlChannel::open(rt, **again).value();
    ASSERT_TRUE(again_control.hello(std::nullopt));
    expect_welcomed(again_control);

    // SIGTERM ends the Server like Ctrl-C: the phone is told, closes, and
    // the process ends in order.
    server.signal(SIGTERM);
    auto shutdown = again_control.recv().value();
    ASSERT_NE(as<messages::Shutdown>(shutdown), nullptr) << server.output();
    EXPECT_EQ(as<messages::Shutdown>(shutdown)->reason, "Server byl ukončen uživatelem");
    (*again)->close(0, "");
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    EXPECT_EQ(server.count("ending by force"), 0u) << server.output();
    EXPECT_FALSE(fs::exists(f.dir / "state" / "control.json"));
  }

  // A second start remembers the phone: no code, and the phone is admitted.
  ServerProcess server(start_args(f.dir));
  auto port = server.port();
  auto fingerprint = server.fingerprint();
  auto client = connect_client(rt, port, fingerprint, phone);
  ASSERT_TRUE(client) << client.error().joined();
  auto control = ControlChannel::open(rt, **client).value();
  ASSERT_TRUE(control.hello(std::nullopt));
  expect_welcomed(control);
  EXPECT_FALSE(server.pairing_code(0ms)) << server.output();
  server.signal(SIGINT);
  EXPECT_NE(as<messages::Shutdown>(control.recv().value()), nullptr);
  (*client)->close(0, "");
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(server.output().find("server: shutting down (Ctrl-C)"), std::string::npos);
}

TEST(Start, BadInputEndsAtMostThatStream) {
  Fixture f;
  rt::Runtime rt;
  ServerProcess server(start_args(f.dir, {"--log", "debug"}));
  auto port = server.port();
  auto fingerprint = server.fingerprint();
  auto code = server.pairing_code().value();

  auto client = connect_client(rt, port, fingerprint).value();
  auto control = ControlChannel::open(rt, *client).value();
  ASSERT_TRUE(control.hello(token_of(code)));
  expect_welcomed(control);

  // A second phone, paired with a code from `pair`.
  auto pair = run_server({"pair", "--state-dir", (f.dir / "state").string()});
  ASSERT_EQ(pair.status, 0) << pair.err;
  auto second_code = pair.out.substr(pair.out.find("vmpair:1:"));
  second_code = second_code.substr(0, second_code.find('\n'));
  auto other = connect_client(rt, port, fingerprint).value();
  auto other_control = ControlChannel::open(rt, *other).value();
  ASSERT_TRUE(other_control.hello(token_of(second_code)));
  expect_welcomed(other_control);

  // A stream of an unknown kind is dropped.
  auto unknown = rt.block_on(client->open_stream(std::uint64_t{7})).value();
  (void)rt.block_on(unknown.send_raw(Bytes{1, 2, 3}));  // may meet the refusal already
  expect_refused_stream(rt, unknown);
  EXPECT_TRUE(server.wait_for("session: an unknown stream kind was refused"));

  // Garbage in a frame and an unknown message type are skipped.
  ASSERT_TRUE(rt.block_on(control.stream().send(1, Bytes{0xff, 0x00, 0x13})));
  ASSERT_TRUE(rt.block_on(control.stream().send(999, Bytes{0xa0})));
  ASSERT_TRUE(control.send(messages::Ping{}));
  EXPECT_NE(as<messages::Pong>(control.recv().value()), nullptr);
  EXPECT_TRUE(server.wait_for("control: "));

  // A frame that announces more than 1 MiB ends that stream only.
  Bytes oversized;
  ASSERT_TRUE(frame::write_varint(2 << 20, oversized));
  ASSERT_TRUE(rt.block_on(control.stream().send_raw(oversized)));
  EXPECT_TRUE(server.wait_for("session: the Control stream ended"));

  // The same connection opens a new Control stream, and the other phone
  // never noticed.
  auto fresh = ControlChannel::open(rt, *client).value();
  ASSERT_TRUE(fresh.send(messages::Ping{}));
  EXPECT_NE(as<messages::Pong>(fresh.recv().value()), nullptr);
  ASSERT_TRUE(other_control.send(messages::Ping{}));
  EXPECT_NE(as<messages::Pong>(other_control.recv().value()), nullptr);

  // A stream that ends before its kind arrives ends alone: the connection
  // serves its next stream.
  {
    auto third = connect_client(rt, port, fingerprint, client->identity()).value();
    auto bare = rt.block_on(third->connection().open_stream()).value();
    ASSERT_TRUE(rt.block_on(bare.send.finish()));
    EXPECT_TRUE(server.wait_for("session: a stream ended before its kind: proud skončil dřív, než dorazil jeho typ"));
    auto next = ControlChannel::open(rt, *third).value();
    ASSERT_TRUE(next.send(messages::Ping{}));
    EXPECT_NE(as<messages::Pong>(next.recv().value()), nullptr);
  }

  // A phone that ignores Shutdown: the Server ends by force after 5 s, and
  // an impatient second Ctrl-C or SIGTERM changes nothing.
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_for("server: shutting down (Ctrl-C)")) << server.output();
  server.signal(SIGINT);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(server.output().find("server: the orderly shutdown missed the 5s limit, ending by force"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(f.dir / "state" / "control.json"));
}

// `nohup vemor-server start &` keeps a Server past the terminal it was
// started in: the hang-up it was told to ignore does not end it, `stop` does.
TEST(Start, UnderNohupAClosedTerminalLeavesItServing) {
  Fixture f;
  RunOptions options;
  options.program = "/usr/bin/nohup";
  auto args = start_args(f.dir);
  args.insert(args.begin(), server_binary().string());
  ServerProcess server(args, options);
  // The code is shown once the Server catches its ending signals.
  ASSERT_TRUE(server.pairing_code()) << server.output();
  server.signal(SIGHUP);
  auto status = run_server({"status", "--state-dir", (f.dir / "state").string()});
  EXPECT_EQ(status.status, 0) << status.err << server.output();
  auto stop = run_server({"stop", "--state-dir", (f.dir / "state").string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
  EXPECT_EQ(server.count("server: shutting down (Ctrl-C)"), 0u) << server.output();
  EXPECT_EQ(server.count("server: shutting down on a request from the CLI"), 1u) << server.output();
}

std::string secret_in(const std::string& code) {
  auto parsed = messages::parse_pairing_code(code);
  if (!parsed) return "<" + parsed.error().joined() + ">";
  return std::string(parsed->service_secret.begin(), parsed->service_secret.end());
}

// The arguments of a process are open to every user of the computer (ps,
// /proc/PID/cmdline): a Service secret given with --secret, as a word of its
// own or written onto the option, must not stay there while the Server runs.
// It still takes effect: the pairing code carries it.
TEST(Start, TheSecretDoesNotStayInTheVisibleCommandLine) {
  const std::string secret = "SECRETcmdline7f3a9c41d2";
  for (bool written_onto : {false, true}) {
    SCOPED_TRACE(written_onto ? "--secret=VALUE" : "--secret VALUE");
    Fixture f;
    auto extra = written_onto ? std::vector<std::string>{"--secret=" + secret}
                              : std::vector<std::string>{"--secret", secret};
    ServerProcess server(start_args(f.dir, extra));
    auto code = server.pairing_code();
    ASSERT_TRUE(code) << server.output();
    EXPECT_EQ(secret_in(*code), secret);
    auto cmdline = fs::read_file(fmt::format("/proc/{}/cmdline", server.pid()));
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->find(secret), std::string::npos) << *cmdline;
    EXPECT_NE(cmdline->find(std::string("--state-dir") + '\0' + (f.dir / "state").string()), std::string::npos)
        << *cmdline;
    EXPECT_EQ(server.output().find(secret), std::string::npos);
  }
}

// With VEMOR_RESTART_ON_UPDATE, a new program file at the same path makes the
// idle Server end in order and start the new one with the same arguments.
TEST(Start, RestartsIntoANewProgramFile) {
  Fixture f;
  auto program = f.dir / "vemor-server";
  auto options = restarting_copy(program);
  // A fixed port: the new process can bind it only if the old one's socket
  // was not handed down to it.
  std::uint16_t fixed_port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fixed_port = probe.local_endpoint().port();
  }
  // The secret is blanked in the visible arguments: the new one still gets it.
  const std::string secret = "SECRETrestart0c9d8e7f";
  auto args = start_args(f.dir, {"--secret", secret});
  std::replace(args.begin(), args.end(), std::string("0"), std::to_string(fixed_port));
  ServerProcess server(args, options);
  ASSERT_TRUE(server.pairing_code());
  // The run loop notes which file it runs from right after it says that the
  // Agent (none here) is unavailable.
  ASSERT_TRUE(server.wait_for("server: the Agent is unavailable")) << server.output();

  // An update lands as a new file renamed over the old one.
  std::filesystem::copy_file(server_binary(), f.dir / "next");
  std::filesystem::rename(f.dir / "next", program);
  ASSERT_TRUE(server.wait_for("server: program byl aktualizován, restartuji se do nové verze")) << server.output();
  EXPECT_EQ(server.wait_exit(), 0) << server.output();

  // The new process serves the same state directory; `stop` ends it.
  auto control_file = main::control_file_path(f.dir / "state");
  // The new process holds this one's output pipes: it is stopped before they
  // are waited for, also when an assertion below ends the test early.
  struct StopOnExit {
    std::filesystem::path state;
    ~StopOnExit() {
      if (fs::exists(main::control_file_path(state))) run_server({"stop", "--state-dir", state.string()});
    }
  } stop_on_exit{f.dir / "state"};
  EXPECT_TRUE(eventually([&] { return server.count("server: listening on") >= 2; }));
  ASSERT_EQ(server.count("server: listening on"), 2u) << server.output();
  EXPECT_EQ(server.count(fmt::format("server: listening on 0.0.0.0:{}", fixed_port)), 2u) << server.output();
  EXPECT_TRUE(eventually([&] { return server.count("\nvmpair:1:") >= 2; })) << server.output();
  auto out = server.output();
  auto second = out.rfind("\nvmpair:1:");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(secret_in(out.substr(second + 1, out.find('\n', second + 1) - second - 1)), secret);
  ASSERT_TRUE(fs::exists(control_file));
  auto stop = run_server({"stop", "--state-dir", (f.dir / "state").string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(control_file); }));
  EXPECT_FALSE(fs::exists(control_file)) << server.output();
}

// An update that left a program file which does not run (an installer killed
// halfway, a copy still being written, one not executable) is no reason to
// end: the Server would start it and nothing would serve afterwards. It
// serves on from the program it runs, and restarts once the file at the path
// runs.
TEST(Start, ServesOnWhileTheNewProgramFileDoesNotRun) {
  Fixture f;
  auto program = f.dir / "vemor-server";
  auto options = restarting_copy(program);
  ServerProcess server(start_args(f.dir), options);
  ASSERT_TRUE(server.pairing_code());
  ASSERT_TRUE(server.wait_for("server: the Agent is unavailable")) << server.output();

  // The first half of the program, as an installer killed while copying it
  // leaves it.
  auto whole = fs::read_file(server_binary());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(fs::write_file(f.dir / "next", std::string_view(*whole).substr(0, whole->size() / 2), 0755));
  std::filesystem::rename(f.dir / "next", program);
  ASSERT_TRUE(server.wait_for("server: the program file was replaced by one that does not run",
                              std::chrono::seconds(120)))
      << server.output();
  EXPECT_EQ(server.count("server: program byl aktualizován"), 0u) << server.output();
  auto status = run_server({"status", "--state-dir", (f.dir / "state").string()});
  EXPECT_EQ(status.status, 0) << status.err << server.output();

  // The whole program, but not executable yet.
  std::filesystem::copy_file(server_binary(), f.dir / "next");
  std::filesystem::permissions(f.dir / "next", std::filesystem::perms(0644));
  std::filesystem::rename(f.dir / "next", program);
  ASSERT_EQ(server.wait_for_count("server: the program file was replaced by one that does not run", 2,
                                  std::chrono::seconds(120)),
            2u)
      << server.output();
  EXPECT_EQ(server.count("server: program byl aktualizován"), 0u) << server.output();

  // Made executable, which leaves its size and time as they were: the
  // restart follows.
  struct StopOnExit {
    std::filesystem::path state;
    ~StopOnExit() {
      if (fs::exists(main::control_file_path(state))) run_server({"stop", "--state-dir", state.string()});
    }
  } stop_on_exit{f.dir / "state"};
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  ASSERT_TRUE(server.wait_for("server: program byl aktualizován, restartuji se do nové verze",
                              std::chrono::seconds(120)))
      << server.output();
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
  EXPECT_TRUE(eventually([&] { return server.count("server: listening on") >= 2; }, std::chrono::seconds(60)))
      << server.output();
}

// Two Servers on one state directory would cut each other's log appends
// back: the second is refused, and the first serves on.
TEST(Start, ASecondServerOnTheSameStateDirectoryIsRefused) {
  Fixture f;
  ServerProcess server(start_args(f.dir));
  ASSERT_TRUE(server.pairing_code()) << server.output();
  auto second = run_server(start_args(f.dir));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another Server already runs with the state directory " + (f.dir / "state").string()),
            std::string::npos)
      << second.err;
  auto status = run_server({"status", "--state-dir", (f.dir / "state").string()});
  EXPECT_EQ(status.status, 0) << status.err;
}

// A Server killed while it replaced a state file leaves the temporary file
// beside it, named after its process: no later write reuses that name, so
// without a clean-up every such kill would add one for good. A writer that
// still runs (the setup wizard beside the Server) keeps its own.
TEST(Start, TemporaryFilesOfAKilledServerAreRemovedAtTheNextStart) {
  Fixture f;
  const int gone = ended_pid();
  ASSERT_GT(gone, 0);
  auto state = f.dir / "state";
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  std::vector<std::string> left, kept;
  for (const char* file : {"agent-choice.json", "pairing.json", "control.json", "local-proof"}) {
    left.push_back(fmt::format("{}.tmp{}.{}", file, gone, 3));
  }
  kept.push_back(fmt::format("agent-choice.json.tmp{}.1", ::getpid()));
  // Names of the user's or of other programs are not the Server's to remove.
  for (const char* name : {"notes.tmp", "a.tmp12x.1", "b.tmp.1", "c.tmp1.", "clients.json.bak"}) kept.push_back(name);
  for (const auto& name : left) ASSERT_TRUE(fs::write_file(state / name, "{\n  \"agent\": \"co", 0600));
  for (const auto& name : kept) ASSERT_TRUE(fs::write_file(state / name, "x", 0600));
  ServerProcess server(start_args(f.dir));
  ASSERT_TRUE(server.pairing_code()) << server.output();
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(state / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(state / name)) << name;
}

TEST(Start, RefusesAnAddressItCannotParse) {
  Fixture f;
  auto r = run_server(start_args(f.dir, {"--address", "::"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: the address :::0 is not valid"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vemor::testing::start_test
