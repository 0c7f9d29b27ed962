// The running Server against peers that do not play along: a phone that
// writes and never reads, streams that never say what they are, a flood of
// handshakes from addresses that never answer, a phone whose connections
// overlap. Each time the Server's memory stays bounded and the other phones
// are served.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "kernel/src/messages/pairing.h"
#include "kernel/src/messages/preview.h"
#include "kernel/src/relay.h"
#include "platform/blake3.h"
#include "platform/fs.h"
#include "server/src/control/client.h"
#include "server/src/session/pairing_offer.h"
#include "platform/rt/time.h"
#include "tests/support/children.h"
#include "tests/support/documents_channel.h"
#include "tests/support/git_repo.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::testing::hostile_peer_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

Bytes token_of(const std::string& code) { return messages::parse_pairing_code(code).value().token; }

std::string code_in(const std::string& out) {
  auto at = out.find("vmpair:1:");
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

// The Conversation the stand-in agent host writes into.
constexpr std::string_view kConversation = "0123456789abcdef0123456789abcdef";

// Words for the stand-in agent host: after `after` ms, a text for
// kConversation every `every` ms, `count` times. Each recorded text makes the
// Server send ServerState to every Client.
std::vector<std::string> agent_texts(int after, int every, int count) {
  std::vector<std::string> words{"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string(),
                                 fmt::format("sleep={}", after)};
  for (int i = 0; i < count; ++i) {
    words.push_back(fmt::format(R"(emit={{"type":"text","conversation":"{}","text":"t{}"}})", kConversation, i));
    words.push_back(fmt::format("sleep={}", every));
  }
  return words;
}

struct Running {
  TempDir dir;
  rt::Runtime rt;
  std::unique_ptr<ServerProcess> server;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> extra;

  explicit Running(std::map<std::string, std::optional<std::string>> env_ = {}, std::vector<std::string> extra_ = {})
      : env(std::move(env_)), extra(std::move(extra_)) {
    std::filesystem::create_directory(dir / "project");
    std::filesystem::create_directories(dir / "state" / "conversations" / std::string(kConversation));
    std::filesystem::permissions(dir / "state", std::filesystem::perms::owner_all);
    start();
  }

  // `wrapper` runs the Server through `sh -c` with these shell words first.
  void start(std::optional<std::string> wrapper = std::nullopt) {
    RunOptions options;
    options.env = env;
    // The sanitizer's quarantine of freed memory would read as growth.
    options.env["ASAN_OPTIONS"] = asan_options_with_quarantine(4);
    std::vector<std::string> args{"start", "--dir", (dir / "project").string(), "--state-dir",
                                  (dir / "state").string(), "--port", "0", "--no-upnp", "--no-update-check", "--log", "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (wrapper) {
      options.program = "/bin/sh";
      args.insert(args.begin(), {"-c", *wrapper + R"(; exec "$0" "$@")", server_binary().string()});
    }
    server = std::make_unique<ServerProcess>(args, options);
    port = server->port();
    fingerprint = server->fingerprint();
  }

  RunResult run(std::vector<std::string> args) {
    args.push_back("--state-dir");
    args.push_back((dir / "state").string());
    return run_server(args);
  }

  // A new pairing code from `pair` (validity 0: no expiry).
  std::string pair() {
    auto out = run({"pair", "--validity", "0"});
    EXPECT_EQ(out.status, 0) << out.err;
    return code_in(out.out);
  }

  std::size_t sessions_listed() {
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    if (status.out.find("Session            : none") != std::string::npos) return 0;
    std::size_t n = 0;
    for (auto at = status.out.find("Session  "); at != std::string::npos; at = status.out.find("Session  ", at + 1)) ++n;
    return n;
  }
};

// A phone: its connection and Control stream, welcomed.
struct Phone {
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
};

Phone connect_phone(Running& r, const identity::ServerIdentity& identity, std::optional<Bytes> token,
                    quic::TransportSettings transport = {}) {
  Phone phone;
  auto client = connect_client(r.rt, r.port, r.fingerprint, identity, transport);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  phone.control.emplace(ControlChannel::open(r.rt, *phone.client).value());
  EXPECT_TRUE(phone.control->hello(std::move(token)));
  auto welcome = phone.control->recv();
  EXPECT_TRUE(welcome && as<messages::Welcome>(*welcome))
      << (welcome && *welcome ? messages::describe(**welcome) : std::string("nothing"));
  EXPECT_TRUE(as<messages::AgentInfo>(phone.control->recv().value()));
  EXPECT_TRUE(as<messages::AgentLogin>(phone.control->recv().value()));
  return phone;
}

// Whether a message of kind T arrives within a minute (Server messages for
// every Client may come before it).
template <class T>
bool receives(Phone& phone) {
  auto message = phone.control->recv_until(
      [](const messages::ControlMessage& next) { return std::holds_alternative<T>(next); }, 60s);
  return message.has_value();
}

bool pings(Phone& phone) { return phone.control->send(messages::Ping{}) && receives<messages::Pong>(phone); }

// A turn of the stand-in host in a new Conversation, started from the phone:
// its events, as they are recorded, send ServerState to every Client. The
// stream stays open as long as the returned channel lives.
// Attaches the stream to the current Conversation: true once its Attached
// came.
bool attach(ConversationChannel& conversation) {
  if (!conversation.send(messages::Attach{})) return false;
  for (;;) {
    auto attached = conversation.recv();
    if (!attached || !*attached) return false;
    if (std::holds_alternative<messages::Attached>(**attached)) return true;
  }
}

ConversationChannel start_turn(Running& r, Phone& phone, std::string prompt) {
  auto conversation = ConversationChannel::open(r.rt, *phone.client).value();
  EXPECT_TRUE(attach(conversation)) << "no Attached";
  EXPECT_TRUE(conversation.send(messages::Prompt{.text = std::move(prompt), .request_id = 1}));
  return conversation;
}

// Writes `total` bytes of Ping frames and never reads; the bytes written
// until the Server ended the stream or the connection. A write ends only
// once the Server has read as much as it carries, a Ping at a time: the
// pieces are small, so that on a busy machine none of them waits as long as
// the test client's ceiling for one write (which would end the flood with
// the stream reset by the client itself, the connection left open).
asio::awaitable<std::size_t> flood_pings(TestStream* stream, std::size_t total) {
  auto ping = messages::encode_control(messages::ControlMessage(messages::Ping{}));
  Bytes chunk;
  while (chunk.size() + ping.size() <= 64 * 1024) chunk.insert(chunk.end(), ping.begin(), ping.end());
  std::size_t written = 0;
  while (written < total) {
    auto sent = co_await stream->send_raw(chunk);
    if (!sent) break;
    written += chunk.size();
  }
  co_return written;
}

// Samples the Server's resident memory while `work` runs; the highest value.
template <class Future>
std::size_t peak_while(ServerProcess& server, Future& work, std::chrono::milliseconds limit,
                       const std::function<void()>& meanwhile = {}) {
  std::size_t peak = server.resident_bytes();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (work.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, server.resident_bytes());
    if (meanwhile) meanwhile();
  }
  return std::max(peak, server.resident_bytes());
}

// A phone that writes 64 MiB of Pings and never reads: the Server keeps a
// bounded backlog for it, then closes its connection, and serves the other
// phone throughout. The same from a device that is not paired while pairing
// is open.
TEST(HostilePeer, PingsNobodyReadsCostBoundedMemoryAndEndTheConnection) {
  Running r;
  auto reader = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto paired_flooder = identity::generate("phone").value();
  auto flooder = connect_phone(r, paired_flooder, token_of(r.pair()));
  auto stranger_code = r.pair();  // pairing stays open for the stranger

  struct Case {
    const char* who;
    Phone phone;
  };
  std::vector<Case> cases;
  cases.push_back({"paired", std::move(flooder)});
  Phone stranger;
  stranger.client = connect_client(r.rt, r.port, r.fingerprint).value();
  stranger.control.emplace(ControlChannel::open(r.rt, *stranger.client).value());
  cases.push_back({"not paired", std::move(stranger)});

  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    ASSERT_TRUE(pings(reader));
    auto idle = r.server->resident_bytes();
    auto flood = asio::co_spawn(r.rt.executor(), flood_pings(&c.phone.control->stream(), 64 * kMiB), asio::use_future);
    int served = 0;
    auto peak = peak_while(*r.server, flood, 180s, [&] { served += pings(reader); });
    ASSERT_EQ(flood.wait_for(60s), std::future_status::ready) << "the flood was never stopped";
    EXPECT_LT(flood.get(), 64 * kMiB);
    EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
    auto closed = r.rt.block_on(rt::timeout(60s, c.phone.client->connection().closed()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->joined(), "the peer closed the connection (code 2): the Control stream is not read");
    EXPECT_GT(served, 0);
    EXPECT_TRUE(pings(reader));
  }
  // The phone may see its connection closed before the Server's line reaches us.
  EXPECT_EQ(r.server->wait_for_count(
                "does not read its Control stream: more than 4194304 B wait for it, closing the connection", 2),
            2u)
      << r.server->output();
  EXPECT_NE(r.server->output().find(identity::fingerprint_hex(paired_flooder).substr(0, 16) + " does not read"),
            std::string::npos);
}

// A connection with its Control stream, not yet past Hello; served once it
// answers a Ping.
Phone open_connection(Running& r, const identity::ServerIdentity& identity) {
  Phone phone;
  auto client = connect_client(r.rt, r.port, r.fingerprint, identity);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  phone.control.emplace(ControlChannel::open(r.rt, *phone.client).value());
  EXPECT_TRUE(pings(phone));
  return phone;
}

// One device holds at most 8 connections, and devices that are not paired
// (admitted while pairing is open) at most 8 together: one more closes the
// oldest of them, and every other connection, paired or not, is still served.
TEST(HostilePeer, ConnectionsBeyondTheLimitsCloseTheOldest) {
  Running r;
  auto reader = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone_id = identity::generate("phone").value();
  std::vector<Phone> paired;
  paired.push_back(connect_phone(r, phone_id, token_of(r.pair())));
  r.pair();  // pairing stays open for the strangers

  struct Case {
    const char* who;
    std::function<identity::ServerIdentity()> identity;
    std::vector<Phone>* kept;
    const char* warning;
  };
  std::vector<Phone> strangers;
  std::vector<Case> cases{
      {"one paired device", [&] { return phone_id; }, &paired, "holds more than 8 connections, closing its oldest"},
      {"devices not paired", [] { return identity::generate("stranger").value(); }, &strangers,
       "more than 8 connections of devices that are not paired, closing the oldest"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    while (c.kept->size() < 8) c.kept->push_back(open_connection(r, c.identity()));
    EXPECT_EQ(r.server->count(c.warning), 0u);
    c.kept->push_back(open_connection(r, c.identity()));
    auto closed = r.rt.block_on(rt::timeout(60s, c.kept->front().client->connection().closed()));
    ASSERT_TRUE(closed) << "the oldest connection was left open";
    EXPECT_EQ(closed->joined(), "the peer closed the connection (code 4): too many connections");
    c.kept->erase(c.kept->begin());
    // The Server logs the warning after the close, which the phone may see first.
    EXPECT_TRUE(eventually([&] { return r.server->count(c.warning) >= 1; })) << r.server->output();
    EXPECT_EQ(r.server->count(c.warning), 1u) << r.server->output();
  }
  // The paired device's connections do not count against the strangers'.
  for (auto* kept : {&paired, &strangers}) {
    for (auto& phone : *kept) EXPECT_TRUE(pings(phone));
  }
  EXPECT_TRUE(pings(reader));
}

// Waits for the WARN that gives up the phone's Conversation stream, both
// phones pinging meanwhile; once the phone reads, it finds what was under
// way and then the reset, and both are still served on their connections.
// The Server's highest resident memory while it waited.
std::size_t expect_reset_alone(Running& r, Phone& reader, Phone& phone, ConversationChannel& conversation,
                               const std::string& warning) {
  auto reset = std::async(std::launch::async, [&] { return r.server->wait_for(warning, 180s); });
  int served = 0;
  auto peak = peak_while(*r.server, reset, 190s, [&] { served += pings(reader) && pings(phone); });
  if (!reset.get()) {
    ADD_FAILURE() << "no reset: " << r.server->output();
    return peak;
  }
  EXPECT_GT(served, 0);
  EXPECT_NE(r.server->output().find(identity::fingerprint_hex(phone.client->identity()).substr(0, 16) + " " + warning),
            std::string::npos);
  std::optional<std::string> ended;
  for (int i = 0; i < 100'000 && !ended; ++i) {
    auto next = conversation.recv(60s);
    if (!next) ended = next.error().joined();
    else if (!*next) ended = "finished";
  }
  EXPECT_EQ(ended, "čtení proudu: the peer reset the stream (code 2)");
  EXPECT_TRUE(pings(phone));
  EXPECT_TRUE(pings(reader));
  EXPECT_EQ(r.server->count("closing the connection"), 0u);
  return peak;
}

// A phone that starts a turn on its Conversation stream and then never reads
// it loses that stream once more than the queue's bound waits for it (a
// reset, with the WARN); its connection stays, both phones are served, and
// the Server's memory does not follow the Agent's output.
TEST(HostilePeer, AConversationStreamNobodyReadsIsResetAlone) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto reader = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()));
  auto conversation = ConversationChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(attach(conversation));
  ASSERT_TRUE(pings(reader));
  auto idle = r.server->resident_bytes();

  // 12 MB of text at the Agent's full speed, recorded and sent live.
  ASSERT_TRUE(conversation.send(messages::Prompt{.text = "texts:12000:1000", .request_id = 1}));
  const std::string warning =
      "does not read its Conversation stream: more than 4194304 B wait for it, resetting the stream";
  auto peak = expect_reset_alone(r, reader, phone, conversation, warning);
  EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
}

// Writes at least `total` bytes of Interrupt frames on the stream, in
// pieces of 64 KiB as flood_pings does; the frames written until a write
// failed.
std::size_t flood_interrupts(ConversationChannel& conversation, std::size_t total) {
  auto interrupt = messages::encode_conversation(messages::ConversationMessage(messages::Interrupt{}));
  Bytes chunk;
  while (chunk.size() + interrupt.size() <= 64 * 1024) chunk.insert(chunk.end(), interrupt.begin(), interrupt.end());
  std::size_t written = 0;
  for (std::size_t bytes = 0; bytes < total; bytes += chunk.size()) {
    if (!conversation.send_raw(chunk)) break;
    written += chunk.size() / interrupt.size();
  }
  return written;
}

// A phone that presses Stop over and over while the agent host reads
// nothing of its input: a host that is stuck can take none of them, and
// whatever the phone sends, the Interrupts waiting for it stay few. Once
// the host reads again, it gets those few, not the flood.
TEST(HostilePeer, InterruptsForAHostThatReadsNothingCostBoundedMemory) {
  TempDir host_dir;
  const auto log = host_dir.path() / "host.log";
  const auto go = host_dir.path() / "read";
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string(), "log=" + log.string(),
                 "read-after=" + go.string()});
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto conversation = ConversationChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(attach(conversation));
  ASSERT_TRUE(pings(phone));
  auto idle = r.server->resident_bytes();

  // Far more than the host's pipe holds; within the stream's receive
  // window, so that the writes do not wait on the Server's pace.
  constexpr std::size_t kFlood = 256 * 1024;
  auto flood = std::async(std::launch::async, [&] { return flood_interrupts(conversation, kFlood); });
  auto peak = peak_while(*r.server, flood, 600s);
  ASSERT_EQ(flood.wait_for(300s), std::future_status::ready);
  const std::size_t sent = flood.get();
  ASSERT_GE(sent, 50'000u);
  // The stream's loop is past every Interrupt once an Attach behind them is
  // answered.
  ASSERT_TRUE(conversation.send(messages::Attach{}));
  bool attached_again = false;
  for (int i = 0; i < 1000 && !attached_again; ++i) {
    // The Server may still be working through the flood on a busy machine.
    auto next = conversation.recv(300s);
    ASSERT_TRUE(next && *next) << (next ? "the stream ended" : next.error().joined());
    attached_again = std::holds_alternative<messages::Attached>(**next);
  }
  EXPECT_TRUE(attached_again);
  peak = std::max(peak, r.server->resident_bytes());
  EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
  EXPECT_TRUE(pings(phone));

  // The host reads again; a Prompt behind the Interrupts marks their end.
  ASSERT_TRUE(fs::write_file(go, "").has_value());
  ASSERT_TRUE(conversation.send(messages::Prompt{.text = "text:after-the-flood", .request_id = 1}));
  ASSERT_TRUE(eventually([&] { return fs::read_file(log).value_or("").find("after-the-flood") != std::string::npos; },
                         300s))
      << r.server->output();
  const std::string logged = fs::read_file(log).value_or("");
  const std::string interrupt = R"(\"type\":\"interrupt\")";
  std::size_t received = 0;
  for (auto at = logged.find(interrupt); at != std::string::npos; at = logged.find(interrupt, at + 1)) ++received;
  // What the pipe held (64 KiB of lines of some 70 bytes) and the 64 that
  // wait beside it.
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 2'000u) << "of " << sent;
}

// 3 MB of history in a new Conversation, recorded while `phone` (paired by
// the Server's first code) follows it to the turn's end: the stream's whole
// bound is more than the turn, so however far the phone falls behind the
// Agent on a busy machine, its stream is not reset. Then the Server is
// started again with a small share of the queue per stream, so that a
// history waits early. Nothing when the recording failed.
std::optional<messages::ConversationId> record_history_and_restart(Running& r,
                                                                   const identity::ServerIdentity& phone_id) {
  std::optional<messages::ConversationId> id;
  auto recording = connect_phone(r, phone_id, token_of(r.server->pairing_code().value()));
  if (!recording.control) return std::nullopt;
  auto written = ConversationChannel::open(r.rt, *recording.client).value();
  if (!written.send(messages::Attach{})) return std::nullopt;
  bool finished = false;
  for (int i = 0; i < 100'000 && !finished; ++i) {
    auto next = written.recv(60s);
    EXPECT_TRUE(next && *next) << (next ? "finished" : next.error().joined());
    if (!next || !*next) return std::nullopt;
    if (auto* attached = std::get_if<messages::Attached>(&**next); attached && !id) {
      id = attached->conversation;
      if (!written.send(messages::Prompt{.text = "texts:3000:1000", .request_id = 1})) return std::nullopt;
    }
    if (auto* event = std::get_if<messages::Event>(&**next)) {
      finished = std::holds_alternative<messages::TurnFinished>(event->kind);
    }
  }
  if (!finished) return std::nullopt;
  EXPECT_EQ(r.run({"stop"}).status, 0);
  recording.client->close(0, "");
  EXPECT_EQ(r.server->wait_exit(), 0);
  r.env["VEMOR_TEST_CONVERSATION_UNSENT"] = "262144";
  r.start();
  return id;
}

// A phone that attaches to a long Conversation and reads nothing of its
// history: the Server sends the history as the phone reads, gives it a
// minute to take some, then resets that stream alone (with the WARN); the
// connection stays and both phones are served throughout.
TEST(HostilePeer, AHistoryNobodyReadsEndsAfterAMinute) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto reader_id = identity::generate("phone").value();
  auto phone_id = identity::generate("phone").value();
  auto id = record_history_and_restart(r, reader_id);
  ASSERT_TRUE(id) << "the history was not recorded";
  auto reader = connect_phone(r, reader_id, std::nullopt);
  auto phone = connect_phone(r, phone_id, token_of(r.pair()));
  ASSERT_TRUE(reader.control && phone.control);

  auto unread = ConversationChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(unread.send(messages::Attach{.conversation = id}));
  const std::string warning = "has read nothing of its Conversation stream for 60000 ms, resetting the stream";
  (void)expect_reset_alone(r, reader, phone, unread, warning);
}

// A stolen phone attaches to a long Conversation, reads nothing of it and
// sends a Prompt behind the Attach; the user revokes it while its stream is
// still busy with the history. The Prompt never reaches the Agent.
TEST(HostilePeer, ARevokedPhonesPromptQueuedBehindAHistoryIsNotCarriedOut) {
  TempDir host_log;
  const auto log = host_log.path() / "host.log";
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string(), "log=" + log.string()});
  auto stolen = identity::generate("phone").value();
  auto id = record_history_and_restart(r, stolen);
  ASSERT_TRUE(id) << "the history was not recorded";
  auto phone = connect_phone(r, stolen, std::nullopt);
  ASSERT_TRUE(phone.control);

  auto unread = ConversationChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(unread.send(messages::Attach{.conversation = id}));
  ASSERT_TRUE(unread.send(messages::Prompt{.text = "text:from-the-stolen-phone", .request_id = 2}));
  // A Pong: what was sent before the Ping has arrived.
  ASSERT_TRUE(pings(phone));
  auto reached_host = [&] {
    return fs::read_file(log).value_or("").find("from-the-stolen-phone") != std::string::npos;
  };
  ASSERT_FALSE(reached_host()) << "the Prompt did not wait behind the history";

  auto revoke = r.run({"clients", "--revoke", identity::fingerprint_hex(stolen)});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  ASSERT_TRUE(r.rt.block_on(rt::timeout(60s, phone.client->connection().closed())));
  const std::string dropped = "stream before the Server closed the connection was dropped";
  ASSERT_TRUE(eventually([&] { return reached_host() || r.server->count(dropped) > 0; })) << r.server->output();
  EXPECT_FALSE(reached_host()) << "the revoked phone's Prompt reached the Agent";

  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0) << r.server->output();
}

// The streams of the test below: a complete frame nobody understands, then
// most of a frame of 1 MiB that never ends (1.2 MB in all).
Bytes unfinished_stream() {
  Bytes out{1};  // a Control stream
  auto junk = frame::encode(4321, Bytes(150'000, 0)).value();
  out.insert(out.end(), junk.begin(), junk.end());
  (void)frame::write_varint(1 << 20, out);
  (void)frame::write_varint(1, out);
  out.resize(out.size() + 1'050'000 - 1);
  return out;
}

asio::awaitable<void> write_stream(quic::Connection connection, Bytes data) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  (void)co_await opened->send.write_all(data);
  co_await rt::sleep(600s);  // kept open; the test ends before
}

// One stream that sends the first byte of an 8-byte kind and nothing more
// holds up nothing: a new Control stream on the same connection answers at
// once, 90 more streams of 1.2 MB cannot pin the Server's memory, and the
// stalled stream ends after the limit.
TEST(HostilePeer, AStreamThatNeverNamesItsKindHoldsUpNothing) {
  // The Server's own limit of 10 s: the answer on the fresh stream comes
  // well within it, however busy the machine, unless it waits for the limit.
  Running r;
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()));
  auto idle = r.server->resident_bytes();
  const std::string dropped = "session: a stream named no kind within 10000 ms and was dropped";

  auto& connection = phone.client->connection();
  auto stalled = r.rt.block_on(connection.open_stream()).value();
  ASSERT_TRUE(r.rt.block_on(stalled.send.write_all(Bytes{0xc0})));
  auto fresh = ControlChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(fresh.send(messages::Ping{}));
  auto pong = fresh.recv();
  ASSERT_TRUE(pong && as<messages::Pong>(*pong));
  EXPECT_EQ(r.server->count(dropped), 0u) << "the answer waited for the stalled stream's end";

  // The frames these streams leave unfinished count against the connection's
  // window: the phone blocks itself, not the Server's memory. Watched until
  // the stalled stream runs out of time. The Server holds a window's worth of
  // them; in the sanitizer build its shadow and allocator add nearly as much
  // again (up to 69 MiB over idle for 32 MiB on an idle eight-core machine),
  // while without the window the 108 MB they carry took 117 MiB and more.
  auto data = unfinished_stream();
  for (int i = 0; i < 90; ++i) asio::co_spawn(r.rt.executor(), write_stream(connection, data), asio::detached);
  auto ended = std::async(std::launch::async, [&] { return r.server->wait_for(dropped, 120s); });
  auto peak = peak_while(*r.server, ended, 130s, [&] { EXPECT_TRUE(pings(other)); });
  const std::size_t window = relay::transport_config().connection_receive_window;
  EXPECT_LE(peak, idle + 2 * window + 24 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
  ASSERT_TRUE(ended.get()) << r.server->output();

  std::array<std::uint8_t, 16> buf;
  auto end = r.rt.block_on(rt::timeout(60s, stalled.recv.read_some(buf)));
  ASSERT_TRUE(end) << "the stalled stream was left open";
  EXPECT_TRUE(!*end || **end == 0);
  EXPECT_TRUE(pings(other));
}

// A stream that asks for `request` and reads none of the answer, then sends
// `behind` (frames the stream's loop takes only once the answer is out).
// Counts itself in `done` once all is written.
asio::awaitable<void> stall_stream(quic::Connection connection, Bytes request, Bytes behind,
                                   std::shared_ptr<std::atomic<int>> done) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  auto asked = co_await opened->send.write_all(request);
  if (!asked) co_return;
  auto written = co_await opened->send.write_all(behind);
  if (written) ++*done;
  co_await rt::sleep(600s);  // kept open; the test ends before
}

// `count` frames of 1 MB of a type no stream knows.
Bytes junk_frames(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    auto junk = frame::encode(4321, Bytes(1'000'000, 0)).value();
    out.insert(out.end(), junk.begin(), junk.end());
  }
  return out;
}

// 20 streams of the phone, each opened with `request` (whose answer it
// never reads) and `frames` frames of 1 MB behind: the Server's highest
// resident memory over `idle` while they are written, watched until all of
// them went through, or for half a minute (held to the window, they never
// all do); the other phone pings meanwhile.
std::string growth_behind_stalls(Running& r, Phone& phone, Phone& other, std::size_t idle, const Bytes& request,
                                 int frames, std::size_t allowed) {
  constexpr int kStreams = 20;
  auto behind = junk_frames(frames);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(r.rt.executor(), stall_stream(phone.client->connection(), request, behind, done), asio::detached);
  }
  auto through = std::async(std::launch::async, [&] { return eventually([&] { return *done == kStreams; }, 30s); });
  auto peak = peak_while(*r.server, through, 40s, [&] { EXPECT_TRUE(pings(other)); });
  if (peak <= idle + allowed) return {};
  return fmt::format("idle {} B, peak {} B, {} of {} streams written whole", idle, peak, done->load(), kStreams);
}

// Whether `path` (of `size` bytes) downloads whole on the stream.
bool downloads(DocumentsChannel& docs, const std::string& path, const messages::Hash& hash, std::size_t size) {
  if (!docs.send(messages::DocRequest{path, hash, 0})) return false;
  std::size_t got = 0;
  for (;;) {
    auto next = docs.recv();
    if (!next || !*next) return false;
    if (auto* chunk = std::get_if<messages::DocChunk>(&**next)) {
      got += chunk->data.size();
    } else if (!std::holds_alternative<messages::MirrorChanged>(**next)) {
      return std::holds_alternative<messages::DocEnd>(**next) && got == size;
    }
  }
}

// Downloads nobody reads, with more frames sent behind each: the Server
// takes those frames off the streams no faster than their loops handle
// them, so what the phone sends counts against the connection's window
// and the phone blocks itself. Were they read ahead of the loop, each
// stream would hold megabytes of them beyond the window.
TEST(HostilePeer, FramesBehindAStalledDownloadWaitInTheWindow) {
  Running r;
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()));
  // Far more than the phone's stream window takes: the Server's writes wait.
  const std::string big(4 * kMiB, 'x');
  fs::write_file(r.dir / "project" / "big.md", big).value();
  const auto hash = blake3::hash(as_bytes(big));
  auto docs = DocumentsChannel::open(r.rt, *other.client).value();
  ASSERT_TRUE(eventually([&] { return downloads(docs, "big.md", hash, big.size()); }, 60s)) << r.server->output();
  ASSERT_TRUE(pings(other));
  auto idle = r.server->resident_bytes();

  Bytes request{static_cast<std::uint8_t>(stream::wire_value(stream::StreamKind::Documents))};
  auto asked = messages::encode_documents(messages::DocRequest{"big.md", hash, 0});
  request.insert(request.end(), asked.begin(), asked.end());
  const std::size_t window = relay::transport_config().connection_receive_window;
  EXPECT_EQ(growth_behind_stalls(r, phone, other, idle, request, 5, 2 * window + 24 * kMiB), "");
  EXPECT_TRUE(downloads(docs, "big.md", hash, big.size()));
}

// The same from Conversation streams that attach to a long history and
// read none of it: while the Server waits for the phone to take some, the
// frames behind the Attach wait in the window.
TEST(HostilePeer, FramesBehindAStalledHistoryWaitInTheWindow) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto other_id = identity::generate("phone").value();
  auto phone_id = identity::generate("phone").value();
  auto id = record_history_and_restart(r, phone_id);
  ASSERT_TRUE(id) << "the history was not recorded";
  auto phone = connect_phone(r, phone_id, std::nullopt);
  auto other = connect_phone(r, other_id, token_of(r.pair()));
  ASSERT_TRUE(phone.control && other.control);
  auto idle = r.server->resident_bytes();

  Bytes request{static_cast<std::uint8_t>(stream::wire_value(stream::StreamKind::Conversation))};
  auto attach = messages::encode_conversation(messages::Attach{.conversation = id});
  request.insert(request.end(), attach.begin(), attach.end());
  // Each stream holds no more of the history than waits to be sent (the
  // allowance is that of a whole copy, 3 MB, each); read ahead, the frames
  // behind would add 9 MB a stream.
  const std::size_t window = relay::transport_config().connection_receive_window;
  EXPECT_EQ(growth_behind_stalls(r, phone, other, idle, request, 9, 2 * window + 24 * kMiB + 20 * 4 * kMiB), "");
  EXPECT_EQ(r.server->count("closing the connection"), 0u);
}

// As many Conversation streams as a connection may open beside its Control
// stream, each attached to the same long history (3 MB) and reading none of
// it: the Server holds for each no more than what waits to be sent, so
// their unread histories do not add up in its memory (held whole, 90 of
// them took 370 MiB; sent as they are read, under 40 MiB). The phone's small
// windows keep what is in flight to it out of the count. Each stream is
// reset alone after its minute, and the other phone is served throughout.
TEST(HostilePeer, ManyStreamsOnAnUnreadHistoryDoNotMultiplyIt) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto other_id = identity::generate("phone").value();
  auto phone_id = identity::generate("phone").value();
  auto id = record_history_and_restart(r, phone_id);
  ASSERT_TRUE(id) << "the history was not recorded";
  quic::TransportSettings small;
  small.stream_receive_window = 64 * 1024;
  small.connection_receive_window = 2 * kMiB;
  auto phone = connect_phone(r, phone_id, std::nullopt, small);
  auto other = connect_phone(r, other_id, token_of(r.pair()));
  ASSERT_TRUE(phone.control && other.control);
  ASSERT_TRUE(pings(phone) && pings(other));
  auto idle = r.server->resident_bytes();

  Bytes request{static_cast<std::uint8_t>(stream::wire_value(stream::StreamKind::Conversation))};
  auto attach = messages::encode_conversation(messages::Attach{.conversation = id});
  request.insert(request.end(), attach.begin(), attach.end());
  constexpr std::size_t kStreams = 90;
  for (std::size_t i = 0; i < kStreams; ++i) {
    asio::co_spawn(r.rt.executor(), write_stream(phone.client->connection(), request), asio::detached);
  }
  const std::string warning = "has read nothing of its Conversation stream for 60000 ms, resetting the stream";
  auto reset = std::async(std::launch::async, [&] { return r.server->wait_for_count(warning, kStreams, 300s); });
  auto peak = peak_while(*r.server, reset, 310s, [&] { EXPECT_TRUE(pings(other)); });
  EXPECT_EQ(reset.get(), kStreams) << r.server->output();
  EXPECT_LE(peak, idle + 128 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
  EXPECT_TRUE(pings(phone));
  EXPECT_EQ(r.server->count("closing the connection"), 0u);
}

// Writes `data` on a new stream and counts itself in `answered` once the
// first bytes of the answer came; reads nothing more.
asio::awaitable<void> ask_and_stall(quic::Connection connection, Bytes data, std::shared_ptr<std::atomic<int>> answered) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return;
  auto written = co_await opened->send.write_all(data);
  if (!written) co_return;
  std::array<std::uint8_t, 1> first;
  auto read = co_await opened->recv.read_some(first);
  if (read && *read > 0) ++*answered;
  co_await rt::sleep(600s);  // kept open; the test ends before
}

// The same for the live events of a turn: 90 streams of one connection
// attached to the Conversation, none of them read, while the Agent writes
// 12 MB. Each stream holds up to its queue's bound (4 MiB) of them before
// it is reset; the frames are held once for all of them (a copy for each
// stream took over 500 MiB).
TEST(HostilePeer, ManyStreamsOnUnreadLiveEventsDoNotMultiplyThem) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  quic::TransportSettings small;
  small.stream_receive_window = 64 * 1024;
  small.connection_receive_window = 2 * kMiB;
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()), small);
  auto conversation = ConversationChannel::open(r.rt, *phone.client).value();
  ASSERT_TRUE(conversation.send(messages::Attach{}));
  std::optional<messages::ConversationId> id;
  for (;;) {
    auto attached = conversation.recv();
    ASSERT_TRUE(attached && *attached);
    if (auto* a = std::get_if<messages::Attached>(&**attached)) {
      id = a->conversation;
      break;
    }
  }
  Bytes request{static_cast<std::uint8_t>(stream::wire_value(stream::StreamKind::Conversation))};
  auto attach = messages::encode_conversation(messages::Attach{.conversation = id});
  request.insert(request.end(), attach.begin(), attach.end());
  constexpr int kStreams = 89;
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(r.rt.executor(), ask_and_stall(phone.client->connection(), request, answered), asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return *answered == kStreams; }, 120s)) << *answered << " streams attached";
  ASSERT_TRUE(pings(other) && pings(phone));
  auto idle = r.server->resident_bytes();
  ASSERT_TRUE(conversation.send(messages::Prompt{.text = "texts:12000:1000", .request_id = 1}));
  const std::string warning =
      "does not read its Conversation stream: more than 4194304 B wait for it, resetting the stream";
  auto reset = std::async(std::launch::async, [&] { return r.server->wait_for_count(warning, kStreams + 1, 300s); });
  auto peak = peak_while(*r.server, reset, 310s, [&] { EXPECT_TRUE(pings(other)); });
  EXPECT_EQ(reset.get(), kStreams + 1u) << r.server->output();
  EXPECT_LE(peak, idle + 128 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
  EXPECT_TRUE(pings(phone));
  EXPECT_EQ(r.server->count("closing the connection"), 0u);
}

// A local server that writes for as long as it can and reads nothing.
asio::awaitable<void> flood_one_client(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto [accepted, socket] = co_await acceptor->async_accept(kTuple);
  if (accepted) co_return;
  Bytes data(64 * 1024, 'z');
  for (;;) {
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(data), kTuple);
    (void)n;
    if (written) co_return;
  }
}

// Writes `data` on the stream, however long the peer takes.
asio::awaitable<void> write_raw(std::shared_ptr<TestStream> stream, Bytes data) {
  (void)co_await stream->send_raw(data);
}

// A turn on the phone's new Conversation stream, read to its end.
bool turn_finishes(Running& r, Phone& phone) {
  auto conversation = start_turn(r, phone, "say:3");
  for (int i = 0; i < 1000; ++i) {
    auto next = conversation.recv();
    if (!next || !*next) return false;
    auto* event = std::get_if<messages::Event>(&**next);
    if (event && std::holds_alternative<messages::TurnFinished>(event->kind)) return true;
  }
  return false;
}

// One stream of a phone that is never read (its other end stalled too,
// where it has one): the phone's Control stream still answers, the other
// phone is served and follows the Agent's turns, and the Server's memory
// does not follow what waits on the stalled stream.
TEST(HostilePeer, AStalledStreamHoldsUpNoOtherStreamOrPhone) {
  use_git_options_here();
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()));
  const auto project = r.dir / "project";
  GitRepo repo(project);
  repo.write("README.md", "# project\n");
  repo.commit_all("first");
  std::string lines;
  for (int i = 0; i < 20'000; ++i) lines += fmt::format("line {} of a file git shows whole\n", i);
  repo.write("big.txt", lines);
  const std::string big(4 * kMiB, 'x');
  fs::write_file(project / "big.md", big).value();
  const auto hash = blake3::hash(as_bytes(big));
  {
    auto docs = DocumentsChannel::open(r.rt, *other.client).value();
    ASSERT_TRUE(eventually([&] { return downloads(docs, "big.md", hash, big.size()); }, 60s)) << r.server->output();
  }
  ASSERT_TRUE(turn_finishes(r, other));

  // Each starts its stall and returns what keeps it going.
  auto second_control = [&](std::vector<messages::ControlMessage> sent) {
    auto control = std::make_shared<ControlChannel>(ControlChannel::open(r.rt, *phone.client).value());
    for (const auto& message : sent) EXPECT_TRUE(control->send(message));
    return std::shared_ptr<void>(control);
  };
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> stall;
  };
  std::vector<Case> cases{
      {"a download",
       [&] {
         auto docs = std::make_shared<DocumentsChannel>(DocumentsChannel::open(r.rt, *phone.client).value());
         EXPECT_TRUE(docs->send(messages::DocRequest{"big.md", hash, 0}));
         return std::shared_ptr<void>(docs);
       }},
      {"a Preview tunnel whose local server writes and reads nothing",
       [&] {
         // A port of the allowed range with nobody on either loopback
         // address: the Server tries ::1 first.
         auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(r.rt.executor());
         std::random_device random;
         for (int i = 0; i < 200 && !acceptor->is_open(); ++i) {
           const auto port = static_cast<std::uint16_t>(8000 + random() % 1000);
           asio::error_code ec;
           asio::ip::tcp::acceptor v6(r.rt.executor());
           asio::ip::tcp::endpoint at_v6(asio::ip::make_address("::1"), port);
           v6.open(at_v6.protocol(), ec);
           if (!ec) v6.bind(at_v6, ec);
           if (ec) continue;
           v6.close(ec);
           asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
           acceptor->open(at.protocol(), ec);
           if (!ec) acceptor->bind(at, ec);
           if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
           if (ec) acceptor->close(ec);
         }
         EXPECT_TRUE(acceptor->is_open());
         asio::co_spawn(r.rt.executor(), flood_one_client(acceptor), asio::detached);
         auto tunnel = std::make_shared<TestStream>(
             r.rt.block_on(phone.client->open_stream(stream::StreamKind::Preview)).value());
         auto open = messages::encode_preview(messages::PreviewOpen{acceptor->local_endpoint().port()});
         EXPECT_TRUE(r.rt.block_on(tunnel->send_raw(open)));
         auto opened = r.rt.block_on(rt::timeout(60s, tunnel->recv()));
         const bool answered = opened && *opened && **opened;
         auto answer = answered ? messages::decode_preview((**opened)->type, (**opened)->body)
                                : fail("no answer to PreviewOpen");
         EXPECT_TRUE(answer && std::holds_alternative<messages::PreviewOpened>(*answer))
             << (answer ? messages::describe(*answer) : answer.error().joined());
         asio::co_spawn(r.rt.executor(), write_raw(tunnel, Bytes(16 * kMiB, 'p')), asio::detached);
         using Held = std::pair<decltype(acceptor), decltype(tunnel)>;
         return std::shared_ptr<void>(std::make_shared<Held>(acceptor, tunnel));
       }},
      {"a terminal", [&] {
         return second_control({messages::TerminalOpen{1, 80, 24}, messages::TerminalInput{1, to_bytes("yes\r")}});
       }},
      {"a command's output", [&] { return second_control({messages::CommandRun{1, "yes"}}); }},
      {"git's answers", [&] {
         std::vector<messages::ControlMessage> asked{messages::GitLogRequest{500}};
         for (int i = 0; i < 4; ++i) asked.push_back(messages::GitDiffRequest{"", "big.txt", ""});
         return second_control(asked);
       }},
  };
  // Every stall holds to the end: the later ones come on top.
  std::vector<std::shared_ptr<void>> held;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pings(phone) && pings(other));
    auto idle = r.server->resident_bytes();
    held.push_back(c.stall());
    std::size_t peak = idle;
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(pings(phone));
      EXPECT_TRUE(pings(other));
      EXPECT_TRUE(turn_finishes(r, other));
      peak = std::max(peak, r.server->resident_bytes());
    }
    EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";
  }
  EXPECT_EQ(r.server->count("closing the connection"), 0u) << r.server->output();
  EXPECT_EQ(r.server->count("resetting the stream"), 0u) << r.server->output();
}

// A phone that reads nothing of its Control stream while the Server's
// messages for every Client pile up for it (the schedules list, sent whole
// to every phone as a schedule runs): once it has left them unread for the
// Server's patience, it is not kept on a connection that silently hears
// nothing more. Once it reads again it either gets what changed since, or
// finds its connection closed (and comes back with a new Hello). The other
// phone is served throughout and the Server's memory stays bounded.
TEST(HostilePeer, AControlStreamNobodyReadsIsNotLeftDeafToServerMessages) {
  Running r(std::map<std::string, std::optional<std::string>>{{"VEMOR_TEST_SCHEDULE_TICK_MS", "200"}});
  auto other = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  quic::TransportSettings small;
  small.stream_receive_window = 64 * 1024;
  small.connection_receive_window = 2 * kMiB;
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.pair()), small);
  ASSERT_TRUE(phone.control && other.control);
  ASSERT_TRUE(pings(phone) && pings(other));
  auto idle = r.server->resident_bytes();

  // The other phone's answers; the ids of the schedules in the last one.
  std::string answer;
  auto ask = [&](std::string request) {
    if (!other.control->send(messages::Schedules{std::move(request)})) return false;
    auto state = other.control->recv_until(
        [](const messages::ControlMessage& next) { return std::holds_alternative<messages::SchedulesState>(next); },
        60s);
    if (state) answer = std::get<messages::SchedulesState>(*state).json;
    return state.has_value();
  };
  auto ids = [&] {
    std::vector<std::string> found;
    const std::string key = R"("id":")";
    for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
      found.push_back(answer.substr(at + key.size(), 16));
    }
    return found;
  };
  // Commands that do nothing, 90 KB each: every list is some 900 KB.
  auto save = [&](const std::string& name) {
    return ask(fmt::format(R"({{"op":"save","item":{{"name":"{}","kind":"command","text":": {}","enabled":false,)"
                           R"("when":{{"minutes":90,"type":"interval"}},"history":[]}}}})",
                           name, std::string(90'000, 'x')));
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(save(fmt::format("s{}", i)));
  auto saved = ids();
  ASSERT_EQ(saved.size(), 10u) << answer.substr(0, 300);
  // Each run sends every phone the list: far more than the phone's window
  // and half its queue's bound together.
  for (const auto& id : saved) ASSERT_TRUE(ask(fmt::format(R"({{"op":"run","id":"{}"}})", id)));
  // Well past the minute the Server waits for a reader.
  auto waited = std::async(std::launch::async, [] { std::this_thread::sleep_for(90s); });
  auto peak = peak_while(*r.server, waited, 120s, [&] { EXPECT_TRUE(pings(other)); });
  EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle << " B, peak " << peak << " B";

  ASSERT_TRUE(save("last"));
  auto last = ids().back();
  ASSERT_TRUE(ask(fmt::format(R"({{"op":"run","id":"{}"}})", last)));
  auto heard = phone.control->recv_until(
      [](const messages::ControlMessage& next) {
        auto* state = std::get_if<messages::SchedulesState>(&next);
        return state && state->json.find(R"("name":"last")") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(heard || phone.client->connection().is_closed())
      << "the phone reads again and hears nothing of what changed, on a connection left open";
  EXPECT_TRUE(pings(other));
}

// 256 handshakes from 127.0.0.2 to 127.0.0.9 whose answers never arrive:
// a paired phone on 127.0.0.1 still connects and is welcomed while they
// hold. The Server gives such a handshake up only after six minutes here and
// the attempts keep at it for five, so the flood outlasts the three minutes
// the Server is given to answer them all (256 handshakes of a sanitizer build
// on a busy machine) and the minute the phone is given: a Server that let the
// flood take every handshake's place would keep the phone out until the end.
asio::awaitable<void> attempt(asio::any_io_executor executor, asio::ip::udp::endpoint via, std::string fingerprint,
                              identity::ServerIdentity identity, std::shared_ptr<std::atomic<int>> ended) {
  TestClient::Options options;
  options.identity = std::move(identity);
  options.transport.handshake_timeout = 300s;
  options.transport.idle_timeout = 330s;
  auto client = co_await TestClient::connect(executor, via, fingerprint, std::move(options));
  (void)client;
  ++*ended;
}

TEST(HostilePeer, AFloodOfHandshakesThatNeverAnswerKeepsNoPhoneOut) {
  std::map<std::string, std::optional<std::string>> env{{"VEMOR_TEST_HANDSHAKE_TIMEOUT_MS", "360000"}};
  Running r(env);
  auto phone_id = identity::generate("phone").value();
  { auto first = connect_phone(r, phone_id, token_of(r.server->pairing_code().value())); }
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), r.port);
  std::vector<std::unique_ptr<UdpForwarder>> forged;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto forger = identity::generate("forger").value();
  for (int host = 2; host <= 9; ++host) {
    forged.push_back(std::make_unique<UdpForwarder>(r.rt.executor(), server,
                                                    asio::ip::make_address(fmt::format("127.0.0.{}", host))));
    forged.back()->set_deaf(true);
    for (int i = 0; i < 32; ++i) {
      asio::co_spawn(r.rt.executor(),
                     attempt(r.rt.executor(), forged.back()->front_address(), r.fingerprint, forger, ended),
                     asio::detached);
    }
  }
  // The Server has answered (into the void) every address's attempts.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(forged.begin(), forged.end(), [](const auto& f) { return f->answers() >= 32; });
  }, 180s));

  auto phone = connect_phone(r, phone_id, std::nullopt);
  ASSERT_TRUE(phone.control);
  EXPECT_EQ(ended->load(), 0) << "the flood ended before the phone got in";
  EXPECT_TRUE(pings(phone));
  // The attempts still under way end with the test.
  forged.clear();
}

// One phone, two connections that overlap: the older one's end leaves the
// newer one's session in place. A connection that ends while its Hello is
// under way leaves no session behind. The stand-in host's texts keep the
// Server sending to every Client meanwhile.
TEST(HostilePeer, OverlappingConnectionsKeepTheNewerSession) {
  Running r({}, agent_texts(1000, 300, 60));
  auto phone_id = identity::generate("phone").value();
  { auto first = connect_phone(r, phone_id, token_of(r.server->pairing_code().value())); }
  ASSERT_TRUE(eventually([&] { return r.sessions_listed() == 0; })) << r.run({"status"}).out;

  // Hello and the end of the connection race each other.
  for (int i = 0; i < 20; ++i) {
    auto client = connect_client(r.rt, r.port, r.fingerprint, phone_id).value();
    auto control = ControlChannel::open(r.rt, *client).value();
    ASSERT_TRUE(control.hello(std::nullopt));
    client->close(0, "");
  }
  auto closed_lines = [&] { return r.server->count("session: the Channel closed"); };
  ASSERT_TRUE(eventually([&] { return closed_lines() >= 21; })) << r.server->output();
  EXPECT_TRUE(eventually([&] { return r.sessions_listed() == 0; })) << r.run({"status"}).out;

  auto older = connect_phone(r, phone_id, std::nullopt);
  auto newer = connect_phone(r, phone_id, std::nullopt);
  EXPECT_EQ(r.sessions_listed(), 1u);
  older.client->close(0, "");
  ASSERT_TRUE(eventually([&] { return closed_lines() >= 22; })) << r.server->output();
  EXPECT_EQ(r.sessions_listed(), 1u) << r.run({"status"}).out;
  EXPECT_TRUE(pings(newer));

  // What is sent to every live session still reaches the newer connection:
  // the ServerState that a Prompt's recording sends to every Client.
  auto conversation = start_turn(r, newer, "say:1");
  EXPECT_TRUE(receives<messages::ServerState>(newer));

  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_TRUE(receives<messages::Shutdown>(newer));
  newer.client->close(0, "");
  EXPECT_EQ(r.server->wait_exit(), 0);
}

// A phone that comes and goes a thousand times, each visit with its Control
// and Conversation streams and now and then a Documents or a second Control
// stream, leaves nothing behind: the Server's descriptors and threads stay
// as they were after the first hundred visits, its memory nearly so, and
// only the phone that stayed is listed.
TEST(HostilePeer, AThousandVisitsLeaveNothingBehind) {
  Running r;
  auto phone_id = identity::generate("phone").value();
  auto stays = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  { auto paired = connect_phone(r, phone_id, token_of(r.pair())); }
  auto threads = [&] {
    auto tasks = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", r.server->pid()));
    return std::distance(begin(tasks), end(tasks));
  };
  auto closed_lines = [&] { return r.server->count("session: the Channel closed"); };
  std::size_t descriptors = 0, memory = 0;
  std::ptrdiff_t thread_count = 0;
  for (int visit = 1; visit <= 1000; ++visit) {
    auto phone = testing::connect_phone(r.rt, r.port, r.fingerprint, phone_id, std::nullopt);
    ASSERT_TRUE(phone.control);
    ASSERT_TRUE(phone.open_conversation());
    ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
    if (visit % 2 == 0) {
      ASSERT_TRUE(phone.next<messages::Attached>());
    }
    if (visit % 3 == 0) {
      ASSERT_TRUE(r.rt.block_on(phone.client->open_stream(stream::StreamKind::Documents)));
    }
    if (visit % 5 == 0) {
      ASSERT_TRUE(ControlChannel::open(r.rt, *phone.client));
    }
    phone.client->close(0, "");
    if (visit == 100) {
      ASSERT_TRUE(eventually([&] { return closed_lines() >= 101; }, 180s)) << closed_lines();
      descriptors = open_fds(r.server->pid()).size();
      memory = r.server->resident_bytes();
      thread_count = threads();
    }
  }
  ASSERT_TRUE(eventually([&] { return closed_lines() >= 1001; }, 180s)) << closed_lines();
  EXPECT_TRUE(eventually([&] { return open_fds(r.server->pid()).size() <= descriptors; }))
      << descriptors << " descriptors after 100 visits, " << open_fds(r.server->pid()).size() << " now";
  EXPECT_EQ(threads(), thread_count);
  EXPECT_LE(r.server->resident_bytes(), memory + 8 * kMiB) << "after 100 visits " << memory << " B";
  EXPECT_EQ(r.sessions_listed(), 1u) << r.run({"status"}).out;
  EXPECT_TRUE(pings(stays));
}

// A device admitted only because pairing is open sees nothing of the Server's
// messages for every Client; a paired phone does.
TEST(HostilePeer, AnUnpairedDeviceGetsNoServerMessages) {
  Running r({}, {"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string()});
  auto phone = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  r.pair();
  Phone stranger;
  stranger.client = connect_client(r.rt, r.port, r.fingerprint).value();
  stranger.control.emplace(ControlChannel::open(r.rt, *stranger.client).value());
  ASSERT_TRUE(pings(stranger));
  // The turn's events are recorded, each sending ServerState to every Client.
  auto conversation = start_turn(r, phone, "say:3");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receives<messages::ServerState>(phone));
  // Whatever was sent to the stranger came before this Pong.
  ASSERT_TRUE(stranger.control->send(messages::Ping{}));
  auto next = stranger.control->recv();
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(as<messages::Pong>(*next)) << messages::describe(**next);
}

// The renames onto clients.json under the state directory while `body` runs.
template <class Body>
int clients_file_writes(const std::filesystem::path& state, Body body) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Both halves of each rename: inotify merges repeats of one event unread.
  EXPECT_GE(::inotify_add_watch(fd, state.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  body();
  int writes = 0;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->mask & IN_MOVED_TO && event->len > 0 && std::string_view(event->name) == "clients.json") ++writes;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return writes;
}

// Hello after Hello from one phone, on one connection and on new ones, costs
// the Server no write of clients.json each time.
TEST(HostilePeer, RepeatedHellosRewriteNoFile) {
  Running r;
  auto phone_id = identity::generate("phone").value();
  auto phone = connect_phone(r, phone_id, token_of(r.server->pairing_code().value()));
  auto writes = clients_file_writes(r.dir / "state", [&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(phone.control->hello(std::nullopt));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(receives<messages::AgentLogin>(phone));
    for (int i = 0; i < 20; ++i) connect_phone(r, phone_id, std::nullopt);
    EXPECT_TRUE(pings(phone));
  });
  EXPECT_LE(writes, 2);
}

// `pair` racing a Hello that pairs with the previous code: afterwards the
// offer in memory, pairing.json and the endpoint's pairing switch agree, and
// the newest code pairs.
TEST(HostilePeer, PairRacingAPairingLeavesOneOffer) {
  Running r;
  auto first = connect_phone(r, identity::generate("phone").value(), token_of(r.server->pairing_code().value()));
  auto offer_file = r.dir / "state" / "pairing.json";
  auto pair_now = [&] {
    control::Command pair = control::command::Pair{0};
    auto answer = r.rt.block_on(control::request(r.dir / "state", pair));
    EXPECT_TRUE(answer) << answer.error().joined();
    return answer ? std::get<control::response::Pairing>(*answer).code : std::string();
  };
  auto code = pair_now();
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // The Hello goes out, and `pair` a moment later: the two meet in the
    // Server at a different point each round.
    auto client = connect_client(r.rt, r.port, r.fingerprint).value();
    auto control = ControlChannel::open(r.rt, *client).value();
    ASSERT_TRUE(control.hello(token_of(code)));
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    auto newest = pair_now();
    (void)control.recv();
    // The file holds the newest offer, and it opens the endpoint to a new device.
    auto stored = session::load_pairing_offer(r.dir / "state");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->code, newest);
    auto fresh = connect_phone(r, identity::generate("phone").value(), token_of(newest));
    ASSERT_TRUE(fresh.control);
    // Used: gone everywhere.
    EXPECT_FALSE(fs::exists(offer_file));
    EXPECT_FALSE(connect_client(r.rt, r.port, r.fingerprint));
    code = pair_now();
  }
  // What survives a restart is the one offer still open.
  EXPECT_EQ(r.run({"stop"}).status, 0);
  first.client->close(0, "");
  EXPECT_EQ(r.server->wait_exit(), 0);
  r.start();
  auto last = connect_phone(r, identity::generate("phone").value(), token_of(code));
  EXPECT_TRUE(last.control);
  EXPECT_FALSE(r.server->pairing_code(0ms));
}

// An append that fails (here: the file-size limit of the process) and one
// that succeeds after it leave a log that loads without a gap.
TEST(HostilePeer, AFailedAppendLeavesNoGap) {
  TempDir words_dir;
  auto big = words_dir / "big.line";
  {
    std::ofstream(big) << R"({"type":"text","conversation":")" << kConversation << R"(","text":")"
                       << std::string(100'000, 'b') << "\"}\n";
  }
  auto text = [](std::string_view t) {
    return fmt::format(R"(emit={{"type":"text","conversation":"{}","text":"{}"}})", kConversation, t);
  };
  // Each text waits for the test's word, so that the Server never merges two
  // of them into one event however late it reads them.
  auto after_one = words_dir / "after-one";
  auto after_big = words_dir / "after-big";
  std::vector<std::string> host{"--agent", "node", (source_dir() / "tests/fixtures/agent_host.mjs").string(),
                                "sleep=500", text("one"), "wait-file=" + after_one.string(),
                                "emit-file=" + big.string(), "wait-file=" + after_big.string(), text("three")};
  Running r({}, host);
  // Started again under a limit of 64 KiB per file, writes beyond it fail
  // (EFBIG, the signal ignored).
  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0);
  auto log = r.dir / "state" / "conversations" / std::string(kConversation) / "events.frames";
  std::filesystem::remove(log);
  r.start("trap '' XFSZ; ulimit -f 128");
  auto log_holds = [&](std::string_view what) {
    return eventually([&] { return fs::read_file(log).value_or("").find(what) != std::string::npos; });
  };
  EXPECT_TRUE(log_holds("one")) << r.server->output();
  fs::write_file(after_one, "").value();
  EXPECT_TRUE(r.server->wait_for("text se nepodařilo zapsat")) << r.server->output();
  fs::write_file(after_big, "").value();
  EXPECT_TRUE(log_holds("three")) << r.server->output();
  EXPECT_EQ(r.run({"stop"}).status, 0);
  EXPECT_EQ(r.server->wait_exit(), 0);

  // Loaded again with a host that cannot start: one that crashed would have
  // its note recorded in this Conversation while the log is read.
  r.extra = {"--agent", "/nonexistent/agent-host"};
  r.start();
  EXPECT_EQ(r.server->count("is damaged"), 0u);
  auto bytes = fs::read_file(log).value();
  ByteView view = as_bytes(bytes);
  std::vector<std::string> texts;
  for (std::uint64_t seq = 1; !view.empty(); ++seq) {
    auto parsed = frame::parse(view);
    ASSERT_TRUE(parsed && *parsed);
    auto message = messages::decode_conversation((*parsed)->frame.type, (*parsed)->frame.body).value();
    const auto* event = std::get_if<messages::Event>(&message);
    ASSERT_TRUE(event) << messages::describe(message);
    EXPECT_EQ(event->seq, seq);
    const auto* delta = std::get_if<messages::TextDelta>(&event->kind);
    ASSERT_TRUE(delta) << messages::describe(message) << "\n" << r.server->output();
    texts.push_back(delta->text);
    view = view.subspan((*parsed)->size);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"}));
}

}  // namespace
}  // namespace vemor::testing::hostile_peer_test
