#include "server/src/cli/control_output.h"

#include <gtest/gtest.h>

namespace vemor::main {
namespace {

const catalogue::MessageTable* cs() { return catalogue::catalogue_for_language("cs"); }

const std::string kFingerprint = "0123456789abcdef" + std::string(48, 'e');

TEST(ControlOutput, DurationsAndRelativeTimes) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  } cases[] = {{0, "0 s"},          {59, "59 s"},         {60, "1 min"},       {90, "1 min"},
               {600, "10 min"},     {3599, "59 min"},     {3600, "1 h 0 min"}, {7325, "2 h 2 min"},
               {90061, "25 h 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;

  EXPECT_EQ(format_ago(1000, nullptr, 1000), "0 s ago");
  EXPECT_EQ(format_ago(940, nullptr, 1000), "1 min ago");
  EXPECT_EQ(format_ago(1001, nullptr, 1000), "in the future");
  EXPECT_EQ(format_ago(940, cs(), 1000), "před 1 min");
  EXPECT_EQ(format_ago(1001, cs(), 1000), "v budoucnosti");
}

TEST(ControlOutput, StatusTableLinesUpInEachLanguage) {
  control::response::Status s;
  s.working_dir = "/home/jana/projekt";
  s.server_fingerprint = kFingerprint;
  s.uptime_s = 7325;
  s.agent_state = "Unavailable";
  s.unavailable_reason = "Claude Code is not signed in";
  s.sessions = {{"telefon", kFingerprint, "Direct", 1}, {"tablet", "abc", "Relay", 2}};
  s.conversations = 3;
  s.mirror_hash = "fedcba9876543210" + std::string(48, '0');
  s.free_space_b = 1048575;

  auto english = status_output(s, nullptr);
  ASSERT_TRUE(english);
  EXPECT_EQ(*english,
            "Working directory  : /home/jana/projekt\n"
            "Server fingerprint : " + kFingerprint + "\n"
            "Uptime             : 2 h 2 min\n"
            "Agent state        : Unavailable\n"
            "                     (Claude Code is not signed in)\n"
            "Session            : telefon (0123456789abcdef), Direct link\n"
            "Session            : tablet (abc), Relay link\n"
            "Service            : not configured\n"
            "Conversations      : 3\n"
            "Mirror fingerprint : fedcba9876543210\n"
            "Free space         : 0 MB\n");

  // The Czech labels are at most 16 characters (more bytes); the column
  // counts characters, and "Free space" counts though its row is left out.
  s.unavailable_reason.reset();
  s.sessions.clear();
  s.service = "relay.example:443";
  s.free_space_b.reset();
  auto czech = status_output(s, cs());
  ASSERT_TRUE(czech);
  EXPECT_EQ(*czech,
            "Pracovní adresář : /home/jana/projekt\n"
            "Otisk Serveru    : " + kFingerprint + "\n"
            "Doba běhu        : 2 h 2 min\n"
            "Stav Agenta      : Unavailable\n"
            "Relace           : žádná\n"
            "Služba           : relay.example:443\n"
            "Konverzace       : 3\n"
            "Otisk zrcadla    : fedcba9876543210\n");

  s.free_space_b = 5368709120;
  EXPECT_NE(status_output(s, nullptr)->find("Free space         : 5120 MB\n"), std::string::npos);
}

TEST(ControlOutput, PairingAnswer) {
  control::response::Pairing p{"vmpair:1:abc", "\u2588\u2580\n\u2584\u2588", 600};
  const std::string warnings =
      "\n\nCAUTION: the code is a secret. It carries access to the Service and to this Server.\n"
      "Do not photograph it and do not share it outside your own devices.\n";
  EXPECT_EQ(*status_output(p, nullptr),
            "\u2588\u2580\n\u2584\u2588\nvmpair:1:abc\n\nValid for 10 min — the code can be used once." + warnings);
  p.expires_in_s = 90;
  EXPECT_NE(status_output(p, nullptr)->find("Valid for 1 min — "), std::string::npos);
  p.expires_in_s = 0;
  EXPECT_EQ(*status_output(p, nullptr),
            "\u2588\u2580\n\u2584\u2588\nvmpair:1:abc\n\nThe code has no expiry — it waits until it is used once." +
                warnings);
  EXPECT_NE(status_output(p, cs())->find("Kód nemá omezenou platnost"), std::string::npos);
}

TEST(ControlOutput, ClientList) {
  EXPECT_EQ(*status_output(control::response::Clients{}, nullptr), "No authorized Client.\n");
  EXPECT_EQ(*status_output(control::response::Clients{}, cs()), "Žádný autorizovaný Klient.\n");

  control::response::Clients list;
  list.clients = {{kFingerprint, "Jana", 10000 - 7325, 10000 - 59, "", 0},
                  {"short", "a very long name 20c", 20000, std::nullopt, "", 0}};
  EXPECT_EQ(*status_output(list, nullptr, 10000),
            "0123456789abcdef  Jana             paired 2 h 2 min ago, last seen 59 s ago\n"
            "short  a very long name 20c paired in the future, last seen never\n");
  list.clients[0].name = "Jiří";
  EXPECT_EQ(*status_output(list, cs(), 10000),
            "0123456789abcdef  Jiří             spárován před 2 h 2 min, naposledy viděn před 59 s\n"
            "short  a very long name 20c spárován v budoucnosti, naposledy viděn nikdy\n");
}

TEST(ControlOutput, DoneAndError) {
  EXPECT_EQ(*status_output(control::response::Done{"The Server is shutting down"}, nullptr),
            "The Server is shutting down\n");
  auto error = status_output(control::response::Error{"no such Client among the authorized ones"}, nullptr);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().chain(), std::vector<std::string>{"no such Client among the authorized ones"});
}

}  // namespace
}  // namespace vemor::main
