#include "server/src/session/connection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kernel/src/channel.h"
#include "platform/fs.h"
#include "server/src/service/local_address.h"
#include "server/src/session/control_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_client.h"

namespace vemor::session {
namespace {

TEST(OwnAddress, LoopbackAndBindableAddressesAreOwnOthersNot) {
  struct Case {
    const char* address;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      // Documentation ranges: never one of this computer's.
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"2001:db8::1", false},
      {"::ffff:203.0.113.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_address(asio::ip::make_address(c.address)), c.own) << c.address;
  }
  // The address outside traffic would leave from, when there is one, is
  // found by binding rather than by its kind.
  if (auto outward = service::local_address()) {
    EXPECT_TRUE(is_own_address(asio::ip::make_address(*outward))) << *outward;
  }
}

// The console names where a phone connects from so that it can be read
// back: an IPv6 address stands in brackets, apart from its port.
TEST(Connection, TheLineOfANewConnectionSetsAnIpv6AddressApartFromItsPort) {
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("::1"), 0);
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    if (probe.open(asio::ip::udp::v6(), ec); !ec) (void)probe.bind(loopback, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  testing::SessionFixture state{std::vector<std::string>{}};
  channel::set_pairing_open(*state.shared->paired, true);
  auto endpoint = channel::open_endpoint(state.runtime.executor(), loopback, state.shared->identity,
                                         state.shared->paired)
                      .value()
                      .endpoint;
  auto at = channel::local_addr(endpoint).value();
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  state.serve(endpoint);
  rt::Runtime phone_runtime;
  testing::TestClient::Options options;
  options.local = asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0);
  auto phone = phone_runtime.block_on(testing::TestClient::connect(
      phone_runtime.executor(), at, identity::fingerprint_hex(state.shared->identity), options));
  ASSERT_TRUE(phone) << phone.error().joined();
  EXPECT_TRUE(log.wait_for_count("session: a connection from [::1]:", 1)) << log.text();
  phone->reset();
  endpoint.close(0, "");
  phone_runtime.shutdown();
}

// The proof a Welcome carries to a device on this computer is always the
// content of the proof file, however the file changed between Hellos.
TEST(LocalProject, ProofFollowsTheFile) {
  testing::SessionFixture state(std::vector<std::string>{});
  const auto proof_path = std::filesystem::canonical(state.state_dir()) / "local-proof";
  auto file_proof = [&] { return to_bytes(fs::read_file(proof_path).value()); };

  // The cache answers only for a proof file it has read.
  EXPECT_FALSE(cached_local_project(*state.shared));
  auto first = local_project(*state.shared);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dir, std::filesystem::canonical(state.project_dir()).string());
  EXPECT_EQ(first->proof_path, proof_path.string());
  ASSERT_EQ(first->proof.size(), 32u);
  EXPECT_EQ(first->proof, file_proof());
  struct stat st {};
  ASSERT_EQ(::stat(proof_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = local_project(*state.shared);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->proof, first->proof);
  // Most Hellos are answered from the cache, with what the file holds.
  auto cached = cached_local_project(*state.shared);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->dir, again->dir);
  EXPECT_EQ(cached->proof_path, again->proof_path);
  EXPECT_EQ(cached->proof, file_proof());
  {
    // Never waited for while local_project() holds it.
    std::lock_guard busy(state.shared->local_project_cache.lock);
    EXPECT_FALSE(cached_local_project(*state.shared));
  }

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"rewritten with other bytes",
       [&] { ASSERT_TRUE(fs::write_file_atomic(proof_path, std::string(32, 'x'), {.mode = 0600})); }},
      {"removed", [&] { std::filesystem::remove(proof_path); }},
      {"cut short", [&] { ASSERT_TRUE(fs::write_file_atomic(proof_path, std::string(31, 'y'), {.mode = 0600})); }},
      {"grown", [&] { ASSERT_TRUE(fs::write_file_atomic(proof_path, std::string(33, 'z'), {.mode = 0600})); }},
  };
  Bytes previous = first->proof;
  for (const auto& change : changes) {
    change.apply();
    // A file other than the one read is never answered from the cache.
    EXPECT_FALSE(cached_local_project(*state.shared)) << change.what;
    auto project = local_project(*state.shared);
    ASSERT_TRUE(project) << change.what;
    ASSERT_EQ(project->proof.size(), 32u) << change.what;
    EXPECT_NE(project->proof, previous) << change.what;
    EXPECT_EQ(project->proof, file_proof()) << change.what;
    // And the next Hello, with the file as it is now, says the same.
    auto next = local_project(*state.shared);
    ASSERT_TRUE(next) << change.what;
    EXPECT_EQ(next->proof, project->proof) << change.what;
    auto from_cache = cached_local_project(*state.shared);
    ASSERT_TRUE(from_cache) << change.what;
    EXPECT_EQ(from_cache->proof, file_proof()) << change.what;
    previous = project->proof;
  }
}

// A path that is not UTF-8 cannot travel as text: a Welcome carrying one
// would be refused whole by the phone's decoder, so it goes without `local`.
TEST(LocalProject, NoneWhenAPathIsNotUtf8) {
  struct Case {
    const char* what;
    std::function<void(main::Settings&)> adjust;
  };
  const std::string latin1 = "caf\xe9";
  const Case cases[] = {
      {"working directory",
       [&](main::Settings& s) {
         s.working_dir /= latin1;
         std::filesystem::create_directory(s.working_dir);
       }},
      {"state directory",
       [&](main::Settings& s) { s.state_dir /= latin1; }},
  };
  for (const auto& c : cases) {
    testing::SessionFixture state(std::vector<std::string>{}, c.adjust);
    auto project = local_project(*state.shared);
    EXPECT_FALSE(project) << c.what << ": " << (project ? project->dir + " " + project->proof_path : "");
  }
}

// A revoked phone keeps nothing the Server would still send it through: its
// live session goes, and so does the lock-screen activity it follows, which
// would otherwise go on carrying the turn's titles and tool texts until the
// turn ends. The other phone keeps both. The console says once that the
// phone is gone, as it does when a phone disconnects.
TEST(Revocation, TheDeviceLosesItsSessionAndItsLiveActivityOthersKeepTheirs) {
  testing::SessionFixture state{std::vector<std::string>{}};
  auto conversation = state.create_conversation();
  const std::string revoked(64, 'a'), kept(64, 'b');
  std::vector<OutgoingReceiver> queues;
  for (const auto* fingerprint : {&revoked, &kept}) {
    queues.push_back(state.add_live_session(*fingerprint));
    auto entries = state.shared->live_activities.try_lock();
    LiveActivityEntry entry;
    entry.key = *fingerprint;
    entry.token = "token-" + fingerprint->substr(0, 1);
    entry.platform = 1;
    entry.conversation = conversation;
    (**entries)[*fingerprint] = entry;
  }

  testing::LogCapture log({"server::session"}, spdlog::level::info);
  state.run(forget_revoked(state.shared, revoked));
  // Its connections, closed now, find no session left to take along: the
  // line is said here, and a second revocation has nothing to say.
  state.run(forget_revoked(state.shared, revoked));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info session: the Client disconnected, 1 device(s) left"});

  auto sessions = state.shared->live_sessions.try_lock();
  ASSERT_EQ((*sessions)->size(), 1u);
  EXPECT_EQ((*sessions)->front().fingerprint, kept);
  auto entries = state.shared->live_activities.try_lock();
  EXPECT_FALSE((*entries)->contains(revoked));
  EXPECT_TRUE((*entries)->contains(kept));
}

}  // namespace
}  // namespace vemor::session
