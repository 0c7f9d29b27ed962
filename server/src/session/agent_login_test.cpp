#include "server/src/session/agent_login.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "kernel/src/messages/fit.h"
#include "platform/fs.h"
#include "server/src/login/agent_choice.h"
#include "server/src/login/credentials.h"
#include "server/src/session/agent_handler.h"
#include "server/src/session/agent_login_vendors.h"
#include "server/src/session/server_state.h"
#include "tests/support/children.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

using namespace std::chrono_literals;
using messages::AgentLogin;
using testing::ServerMessages;
using testing::SessionFixture;

// The next AgentLogin every Client is sent.
std::optional<AgentLogin> next_login(ServerMessages& sent) {
  while (auto message = sent.next()) {
    if (auto* login = std::get_if<AgentLogin>(&*message)) return *login;
  }
  return std::nullopt;
}

TEST(SignInLoop, OnlyTheCurrentJobsReportsCount) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  ServerMessages sent(f);
  const auto& notices = sign_in_state(f.shared).notices;
  auto job = next_login_job(f.shared);
  ASSERT_EQ(notices.try_send(InternalNotice{job - 1, login::Link{"https://old.test/oauth/authorize?state=1"}}),
            rt::TrySend::sent);
  ASSERT_EQ(notices.try_send(InternalNotice{job, login::LinkAndCode{"https://new.test/device", "AB-12"}}),
            rt::TrySend::sent);
  EXPECT_EQ(next_login(sent), (AgentLogin{1, "https://new.test/device", "AB-12"}));
  // A failure ends the job: its later reports change nothing.
  (void)notices.try_send(InternalNotice{job, login::Failed{"Google kód nepřijal — začni přihlášení znovu."}});
  (void)notices.try_send(InternalNotice{job, login::Link{"https://late.test/oauth/authorize?state=2"}});
  (void)notices.try_send(InternalNotice{job, TimedOut{}});
  EXPECT_EQ(next_login(sent), (AgentLogin{4, "", "Google kód nepřijal — začni přihlášení znovu."}));
  // The failure took the next number; a time-out with no dialog quotes nothing.
  (void)notices.try_send(InternalNotice{job + 1, TimedOut{}});
  EXPECT_EQ(next_login(sent), (AgentLogin{4, "", "Claude Code na kód neodpověděl. Naposledy napsal: "}));
  // An install's end does not take a number of its own.
  (void)notices.try_send(InternalNotice{job + 2, Ended{"Instalace Claude Code selhala: npm ERR! 404"}});
  (void)notices.try_send(InternalNotice{job + 2, Ended{"only once"}});
  EXPECT_EQ(next_login(sent), (AgentLogin{4, "", "Instalace Claude Code selhala: npm ERR! 404"}));
  EXPECT_EQ(next_login(sent), (AgentLogin{4, "", "only once"}));
}

// A vendor CLI decides how long its link, its code and its last line are:
// the phones still get the state, its texts cut to one frame.
TEST(SignInLoop, AStateLongerThanAFrameReachesThePhonesCut) {
  const std::string huge(frame::kMaxBody, 'x');
  const std::string half(frame::kMaxBody / 2 + 10, 'y');
  struct Case {
    std::string name;
    NoticeKind kind;
    std::uint64_t phase;
    std::string begins;  // of the link and the message together
  } cases[] = {
      {"a failure line", login::Failed{"Codex přihlášení odmítl: " + huge}, 4, "Codex přihlášení odmítl: xxx"},
      {"an install's last line", Ended{"Instalace Claude Code selhala: " + huge}, 4,
       "Instalace Claude Code selhala: xxx"},
      {"a link", login::Link{"https://claude.test/oauth/authorize?state=" + huge}, 1,
       "https://claude.test/oauth/authorize?state=xxx"},
      {"a link and a code", login::LinkAndCode{"https://codex.test/device?" + half, half}, 1,
       "https://codex.test/device?yyy"},
  };
  for (auto& c : cases) {
    SessionFixture f(testing::stand_in_command({"silent"}));
    ServerMessages sent(f);
    auto job = next_login_job(f.shared);
    ASSERT_EQ(sign_in_state(f.shared).notices.try_send(InternalNotice{job, std::move(c.kind)}), rt::TrySend::sent);
    auto login = next_login(sent);
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(login->phase, c.phase) << c.name;
    auto shown = login->url + login->message;
    EXPECT_TRUE(shown.starts_with(c.begins)) << c.name;
    EXPECT_TRUE(shown.ends_with("…")) << c.name;
    EXPECT_GT(shown.size(), frame::kMaxBody - 1024) << c.name;
    // A phone that connects later is shown the same, in a frame it reads.
    auto welcome = messages::encode_control(messages::ControlMessage(agent_login_snapshot(*f.shared)));
    EXPECT_TRUE(messages::frame_fits(welcome)) << c.name;
  }
}

// A sign-in that started the Agent again ends when the new host says it is
// ready (or unavailable). A newer sign-in started meanwhile, its link on
// the phones, is what they must go on seeing: the older one's end is not
// its end.
TEST(SignInLoop, TheHostsAnswerAfterANewerSignInLeavesItsLink) {
  struct Case {
    std::string name;
    agent::FromAgent event;
  } cases[] = {
      {"ready", agent::from_agent::Ready{"2", {}, {}}},
      {"unavailable", agent::from_agent::Unavailable{"no credits"}},
  };
  const std::string link = "https://newer.test/oauth/authorize?state=2";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f(testing::stand_in_command({"silent"}));
    ServerMessages sent(f);
    const auto& notices = sign_in_state(f.shared).notices;
    auto job = next_login_job(f.shared);
    ASSERT_EQ(notices.try_send(InternalNotice{job, login::SignInComplete{}}), rt::TrySend::sent);
    EXPECT_EQ(next_login(sent), (AgentLogin{2, "", ""}));
    auto newer = next_login_job(f.shared);
    ASSERT_EQ(notices.try_send(InternalNotice{newer, login::Link{link}}), rt::TrySend::sent);
    EXPECT_EQ(next_login(sent), (AgentLogin{1, link, ""}));
    ASSERT_TRUE(f.run(handle_agent_event(f.shared, std::move(c.event))));
    EXPECT_EQ(agent_login_snapshot(*f.shared), (AgentLogin{1, link, ""}));
  }
}

TEST(SignInLoop, ACodeWithoutADialogIsRefused) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  ServerMessages sent(f);
  f.run(handle_agent_login_code(f.shared, "  some-code  "));
  EXPECT_EQ(next_login(sent), (AgentLogin{4, "", "Přihlášení neběží — začni znovu."}));
}

TEST(SignInLoop, ALaterClientSeesAFinishedStateForTenMinutes) {
  SessionFixture f(testing::stand_in_command({"silent"}));
  auto aged = [&](std::uint64_t phase, std::chrono::seconds age) {
    set_agent_login_state(*f.shared, phase, phase == 1 ? "https://x.test" : "", phase == 4 ? "failed" : "");
    std::lock_guard lock(f.shared->login_state_lock);
    f.shared->login_state.set_at = std::chrono::steady_clock::now() - age;
  };
  aged(4, 599s);
  EXPECT_EQ(agent_login_snapshot(*f.shared), (AgentLogin{4, "", "failed"}));
  aged(4, 600s);
  EXPECT_EQ(agent_login_snapshot(*f.shared), AgentLogin{});
  aged(3, 601s);
  EXPECT_EQ(agent_login_snapshot(*f.shared), AgentLogin{});
  aged(1, 100000s);
  EXPECT_EQ(agent_login_snapshot(*f.shared), (AgentLogin{1, "https://x.test", ""}));
  EXPECT_TRUE(sign_in_running(*f.shared));
  aged(4, 1s);
  EXPECT_FALSE(sign_in_running(*f.shared));
}

// A key's check asks the vendor, which may take seconds, and a Google key
// may wait for the Antigravity CLI's install; the other phone may start a
// newer sign-in meanwhile, and that one is what counts: the key, once its
// check or install is over, must keep nothing, switch nothing and tell the
// phones nothing.
TEST(SignInRace, AKeyOvertakenWhileCheckedIsNotKept) {
  struct Case {
    std::string name;
    std::string slow_key;
    // The program that waits: "node" (the check) or "curl" (the install).
    std::string held;
    // What the other phone does while the key is checked.
    std::function<asio::awaitable<void>(std::shared_ptr<SessionShared>)> newer;
    std::function<void(SessionFixture&, const std::filesystem::path& home)> expect;
  } cases[] = {
      {"an Anthropic key, then another", "sk-ant-api03-slow-older-key", "node",
       [](std::shared_ptr<SessionShared> shared) { return handle_agent_login_code(shared, "sk-ant-api03-newer-key"); },
       [](SessionFixture& f, const std::filesystem::path&) {
         auto setup = login::load_agent_setup(f.state_dir());
         ASSERT_TRUE(setup);
         EXPECT_EQ(setup->auth, login::Prihlaseni(login::Klic{"sk-ant-api03-newer-key"}));
       }},
      {"a Google key, then a Gemini sign-in with the account", "AIza-slow-older-key", "node",
       // The account's sign-in is Gemini's, started while Gemini is chosen.
       [](std::shared_ptr<SessionShared> shared) -> asio::awaitable<void> {
         {
           auto info = co_await shared->agent_info.lock();
           info->agent = "gemini";
         }
         co_await gemini_login_from_app(shared, false);
       },
       [](SessionFixture& f, const std::filesystem::path& home) {
         EXPECT_EQ(login::load_choice(f.state_dir()).gemini_api_key, std::nullopt);
         EXPECT_EQ(login::gemini_key(), std::nullopt);
         auto settings = fs::read_file(home / ".gemini" / "antigravity-cli" / "settings.json").value_or("");
         EXPECT_EQ(settings.find("modelProvider"), std::string::npos) << settings;
         auto slot = f.run(sign_in_state(f.shared).login_dialog.lock());
         EXPECT_TRUE(slot->has_value()) << "the account's dialog was ended";
       }},
      {"a Google key installing the CLI, then an Anthropic key", "AIza-older-key", "curl",
       [](std::shared_ptr<SessionShared> shared) { return handle_agent_login_code(shared, "sk-ant-api03-newer-key"); },
       [](SessionFixture& f, const std::filesystem::path&) {
         // The install's failure is the older key's, not the phones' news.
         EXPECT_EQ(agent_login_snapshot(*f.shared), (AgentLogin{3, "", ""}));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const auto node_dir = home / "node";
    ASSERT_TRUE(fs::create_dir_all(node_dir, 0700));
    // The check of a key that says "slow" waits until the test lets it go on.
    ASSERT_TRUE(fs::write_file(node_dir / "node",
                               "#!/bin/sh\n"
                               "case \"$VEMOR_KLIC\" in *slow*)\n"
                               "  : > \"$0.checking\"\n"
                               "  while [ ! -e \"$0.go\" ]; do sleep 0.05; done;;\n"
                               "esac\n"
                               "echo 200\n",
                               0700));
    // The install's download waits until the test lets it go on, and fails.
    ASSERT_TRUE(fs::write_file(node_dir / "curl",
                               "#!/bin/sh\n"
                               ": > \"$0.checking\"\n"
                               "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\n"
                               "echo 'curl: (7) no route' >&2\n"
                               "exit 7\n",
                               0700));
    // An Antigravity CLI that answers (except in the install's case) and
    // whose sign-in waits for a code.
    ASSERT_TRUE(fs::write_file(home / "agy", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexec sleep 600\n", 0700));
    testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("VEMOR_GEMINI", c.held == "curl" ? "/bin/false" : (home / "agy").string());
    const char* path = std::getenv("PATH");
    env.set("PATH", node_dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("VEMOR_TEST_KEY_CHECK_MS", "120000");
    SessionFixture f(testing::stand_in_command({"silent"}), [&](main::Settings& settings) { settings.node = node_dir; });

    auto older = asio::co_spawn(f.runtime.context(), handle_agent_login_code(f.shared, c.slow_key), asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(node_dir / (c.held + ".checking")); }));
    f.run(c.newer(f.shared));
    ASSERT_TRUE(fs::write_file(node_dir / (c.held + ".go"), "", 0600));
    older.get();
    c.expect(f, home.path());
    login::set_gemini_key(std::nullopt);
  }
}

TEST(LoginRecord, KindAndDigestOnly) {
  EXPECT_EQ(login_record(login::Predplatne{}), (LoginRecord{"subscription", ""}));
  EXPECT_EQ(login_record(login::Klic{"abc"}),
            (LoginRecord{"api-key", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  EXPECT_NE(login_record(login::Klic{"abc"}), login_record(login::Token{"abc"}));
}

}  // namespace
}  // namespace vemor::session
