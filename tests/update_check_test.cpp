// The daily update check of the built Server, against a release feed over
// HTTPS on 127.0.0.1 with real curl and a pause of about a second: the log
// line, `nova_verze` in what the phones receive, a feed that fails in every
// way, and a Server that keeps serving throughout.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "tests/support/paired_phones.h"
#include "tests/support/release_feed.h"

namespace vemor::testing::update_check_test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string stand_in() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// curl through a wrapper that keeps the environment it was given. The text
// is renamed into place whole: the test may read while a curl just starts.
struct CurlWrapper {
  TempDir dir;
  CurlWrapper() {
    stdfs::create_directories(dir / "bin");
    EXPECT_TRUE(fs::write_file(dir / "bin" / "curl",
                               fmt::format("#!/bin/sh\nenv > '{0}/partial.'$$ && mv '{0}/partial.'$$ '{0}/env.'$$\n"
                                           "exec /usr/bin/curl \"$@\"\n",
                                           dir.path().string()),
                               0755));
  }
  std::string path() const {
    const char* path = std::getenv("PATH");
    return (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // The environments of every start, one text each.
  std::vector<std::string> environments() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("env.")) out.push_back(fs::read_file(entry.path()).value_or(""));
    }
    return out;
  }
};

RunOptions checked_against(const ReleaseFeed& feed, const CurlWrapper& curl) {
  RunOptions options;
  options.env["VEMOR_TEST_UPDATE_FEED"] = feed.url("/vydani.json");
  options.env["VEMOR_TEST_UPDATE_PAUSE_MS"] = "1000";
  options.env["CURL_CA_BUNDLE"] = feed.ca().string();
  options.env["PATH"] = curl.path();
  options.env["VEMOR_SERVICE_SECRET"] = "the-service-secret-value";
  return options;
}

std::string nova_verze(const Phone& phone) {
  auto welcome = phone.seen<messages::Welcome>();
  return welcome.empty() ? "<no Welcome>" : welcome.front().nova_verze;
}

TEST(DailyUpdateCheck, TellsThePhonesOfANewerServerWhateverTheFeedDoes) {
  ReleaseFeed feed;
  CurlWrapper curl;
  feed.put("vydani.json", R"({"verze":"1.5.1"})");
  PairedPhones p;
  p.r.update_check = true;
  p.r.start({"--agent", "node", stand_in(), "--log", "info,server::aktualizace=debug"}, checked_against(feed, curl));
  ASSERT_TRUE(feed.wait_request("/vydani.json"));

  // The first phone is connected before a newer Server is known.
  auto code = p.r.server->pairing_code();
  ASSERT_TRUE(code);
  p.first = connect_phone(p.r.rt, p.r.port, p.r.fingerprint, p.first_id, pairing_token(*code));
  ASSERT_TRUE(p.first.control);
  EXPECT_EQ(nova_verze(p.first), "");

  feed.put("vydani.json", R"({"verze":"1.6.0","datum":"2026-12-01"})");
  ASSERT_TRUE(p.r.server->wait_for("a newer Server is available nase=1.5.1 nova=\"1.6.0\"", 60s))
      << p.r.server->output();
  EXPECT_NE(p.r.server->output().find("  INFO server::aktualizace: a newer Server is available"), std::string::npos)
      << p.r.server->output();

  // A phone pairing now is told in its Welcome; the connected one in its next state.
  p.second = connect_phone(p.r.rt, p.r.port, p.r.fingerprint, p.second_id, pairing_token(printed_code(p.r.run({"pair"}))));
  ASSERT_TRUE(p.second.control);
  EXPECT_EQ(nova_verze(p.second), "1.6.0");
  ASSERT_TRUE(p.first.open_conversation());
  ASSERT_TRUE(p.first.conversation->send(messages::Attach{}));
  ASSERT_TRUE(p.first.next<messages::Attached>());
  ASSERT_TRUE(p.first.conversation->send(messages::Prompt{.text = "text:hi", .request_id = 1}));
  // A ServerState queued before the check ended may come first.
  auto state = p.first.wait_control<messages::ServerState>(
      [](const messages::ServerState& s) { return s.nova_verze == "1.6.0"; }, 60s);
  ASSERT_TRUE(state) << state.error().joined();

  // The feed gone, malformed, endless: one DEBUG line each, the version
  // kept, and the Server no larger for them.
  auto idle = p.r.server->resident_bytes();
  auto failed = [&](const std::string& what) {
    return p.r.server->wait_for("DEBUG server::aktualizace: the version check did not get through: " +
                                    feed.url("/vydani.json") + what,
                                60s);
  };
  feed.stop();
  EXPECT_TRUE(failed(" is unreachable: curl: (7) Failed to connect to 127.0.0.1 port")) << p.r.server->output();
  feed.restart();
  feed.put("vydani.json", "{\"verze\":");
  EXPECT_TRUE(failed(" did not return the expected JSON: EOF while parsing a value")) << p.r.server->output();
  feed.endless("/vydani.json");
  EXPECT_TRUE(failed(" did not return the expected JSON: the answer is longer than 256 KiB")) << p.r.server->output();
  EXPECT_LE(p.r.server->resident_bytes(), idle + (16u << 20));

  // Serving all along: the control interface answers, a phone comes back.
  auto status = p.r.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  auto back = connect_phone(p.r.rt, p.r.port, p.r.fingerprint, p.second_id, std::nullopt);
  ASSERT_TRUE(back.control);
  EXPECT_EQ(nova_verze(back), "1.6.0");

  // The same version again: the value empties, no further INFO line.
  auto infos = p.r.server->count("a newer Server is available");
  feed.plain("/vydani.json");
  feed.put("vydani.json", R"({"verze":"1.5.1"})");
  auto seen = feed.requests("/vydani.json");
  ASSERT_TRUE(feed.wait_request("/vydani.json", seen + 2));
  EXPECT_EQ(p.r.server->count("a newer Server is available"), infos);
  auto later = connect_phone(p.r.rt, p.r.port, p.r.fingerprint, p.second_id, std::nullopt);
  ASSERT_TRUE(later.control);
  EXPECT_EQ(nova_verze(later), "");

  // curl never saw the Service secret the Server was started with.
  auto environments = curl.environments();
  EXPECT_FALSE(environments.empty());
  for (const auto& env : environments) {
    EXPECT_EQ(env.find("VEMOR_SERVICE_SECRET"), std::string::npos);
    EXPECT_NE(env.find("CURL_CA_BUNDLE="), std::string::npos);
  }

  // Ctrl-C while a check waits on a feed that never answers: an orderly end.
  // The phones that came back in place of the second one have left; the
  // others leave on the Server's Shutdown, as the app does.
  p.second.client->close(0, "");
  back.client->close(0, "");
  feed.stall("/vydani.json");
  seen = feed.requests("/vydani.json");
  ASSERT_TRUE(feed.wait_request("/vydani.json", seen + 1));
  p.r.server->signal(SIGINT);
  for (Phone* phone : {&p.first, &later}) {
    auto shutdown = phone->wait_control<messages::Shutdown>();
    EXPECT_TRUE(shutdown) << shutdown.error().joined();
    phone->client->close(0, "");
  }
  EXPECT_EQ(p.r.server->wait_exit(60s), 0) << p.r.server->output();
  EXPECT_NE(p.r.server->output().find("server: shutting down (Ctrl-C)"), std::string::npos);
  EXPECT_EQ(p.r.server->output().find("missed the"), std::string::npos) << p.r.server->output();
}

TEST(DailyUpdateCheck, NoCheckWhenTurnedOff) {
  ReleaseFeed feed;
  CurlWrapper curl;
  feed.put("vydani.json", R"({"verze":"1.6.0"})");
  RunningServer r;
  // start_args turns the check off.
  r.start({"--log", "debug"}, checked_against(feed, curl));
  auto code = r.server->pairing_code();
  ASSERT_TRUE(code);
  auto id = identity::generate("phone").value();
  auto phone = connect_phone(r.rt, r.port, r.fingerprint, id, pairing_token(*code));
  ASSERT_TRUE(phone.control);
  EXPECT_EQ(nova_verze(phone), "");
  EXPECT_EQ(r.run({"status"}).status, 0);
  r.server->signal(SIGINT);
  EXPECT_EQ(r.server->wait_exit(60s), 0) << r.server->output();
  EXPECT_EQ(feed.requests("/vydani.json"), 0u);
  EXPECT_TRUE(curl.environments().empty());
  EXPECT_EQ(r.server->output().find("server::aktualizace"), std::string::npos);
}

}  // namespace
}  // namespace vemor::testing::update_check_test
