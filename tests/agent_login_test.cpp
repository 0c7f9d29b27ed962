// Signing the Agent in from the phone, driven as a person does: two paired
// phones, one starting the sign-in and typing codes and keys, the other
// watching. The vendors' programs are stand-ins (tests/fixtures/claude,
// codex, agy); their services are a real HTTPS server on 127.0.0.1 with a
// test CA (tests/fixtures/https_standin.py) that node and curl trust through
// their own variables.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "kernel/src/frame.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/state/store.h"
#include "tests/support/children.h"
#include "tests/support/paired_phones.h"

namespace vemor::testing::agent_login_test {
namespace {

using namespace std::chrono_literals;
using messages::AgentLogin;

std::string sha256(const std::string& text) {
  auto run = run_program({"/bin/sh", "-c", "printf %s \"$0\" | sha256sum | cut -c1-64", text});
  return run.out.substr(0, 64);
}

std::string read(const std::filesystem::path& path) { return fs::read_file(path).value_or(""); }
unsigned mode_of(const std::filesystem::path& path) { return fs::file_mode(path).value_or(0) & 0777; }
std::string fixture(std::string_view name) { return (source_dir() / "tests/fixtures" / name).string(); }

using Env = std::map<std::string, std::optional<std::string>>;

const std::string kStandInToken = "sk-ant-oat01-" + std::string(95, 'T');

// The vendors' HTTPS side.
struct Vendors {
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string base;

  Vendors() {
    RunOptions python;
    python.program = "/usr/bin/python3";
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{fixture("https_standin.py"), dir.path().string(), fixture("agy")}, python);
    EXPECT_TRUE(server->wait_for("\n")) << server->output();
    auto out = server->output();
    base = "https://127.0.0.1:" + out.substr(0, out.find('\n'));
  }
  std::filesystem::path ca() const { return dir / "ca.pem"; }
  std::string requests() const { return read(dir / "requests.log"); }
};

// The command lines of a process's descendants, looked at every 20 ms until
// the watch ends: what every user of the computer can read.
class CommandLineWatch {
 public:
  explicit CommandLineWatch(pid_t root) : root_(root), thread_([this] { watch(); }) {}
  CommandLineWatch(const CommandLineWatch&) = delete;
  CommandLineWatch& operator=(const CommandLineWatch&) = delete;
  ~CommandLineWatch() {
    stop_.store(true);
    thread_.join();
  }
  std::set<std::string> seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  void watch() {
    while (!stop_.load()) {
      for (auto pid : descendants(root_)) {
        auto line = command_line(pid);
        std::lock_guard lock(lock_);
        if (!line.empty()) seen_.insert(std::move(line));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t root_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::set<std::string> seen_;
  // Last: it starts once the members it uses are there.
  std::thread thread_;
};

// A computer of the test's own: home, Claude Code stand-in signed out, the
// agent host stand-in, the vendors; and two phones on the Server.
struct SignIn {
  Vendors vendors;
  PairedPhones phones;
  std::filesystem::path home = phones.r.dir / "home";
  std::filesystem::path claude_state = phones.r.dir / "claude-state";
  std::filesystem::path claude_log = phones.r.dir / "claude.log";
  std::filesystem::path host_log = phones.r.dir / "host.log";
  std::filesystem::path user_dir = home / ".config" / "vemor";
  std::optional<CommandLineWatch> commands;

  explicit SignIn(std::map<std::string, std::optional<std::string>> more = {},
                  std::vector<std::string> agent = {}, std::optional<std::filesystem::path> program = {}) {
    std::filesystem::create_directories(home);
    fs::write_file(claude_state, "false").value();
    RunOptions o;
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"CLAUDE_STANDIN_STATE", claude_state.string()},
             {"CLAUDE_STANDIN_LOG", claude_log.string()},
             {"ANTHROPIC_API_KEY", std::nullopt},
             {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
             {"SPDLOG_LEVEL", "debug"},
             // The vendors' stand-in answers a key check at once on a quiet
             // machine; on a loaded one it may take longer than the 20 s a
             // vendor is given.
             {"VEMOR_TEST_KEY_CHECK_MS", "120000"},
             {"VEMOR_TEST_MODEL_LIST_BASE", vendors.base},
             {"NODE_EXTRA_CA_CERTS", vendors.ca().string()},
             {"CURL_CA_BUNDLE", vendors.ca().string()},
             {"TMPDIR", (phones.r.dir / "tmp").string()}};
    std::filesystem::create_directories(phones.r.dir / "tmp");
    // "{base}" stands for the vendors' address, "{vendors}" for their folder.
    for (auto& [name, value] : more) {
      if (value) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"{base}", vendors.base},
                                {"{vendors}", vendors.dir.path().string()},
                                {"{http}", "http://" + vendors.base.substr(8)}}) {
          if (auto at = value->find(from); at != std::string::npos) value->replace(at, from.size(), to);
        }
      }
      o.env[name] = value;
    }
    if (agent.empty()) agent = {"--agent", "node", fixture("agent_host.mjs"), "log=" + host_log.string()};
    if (program) o.program = *program;
    phones.r.start(agent, o);
    commands.emplace(server().pid());
    phones.connect(true);
  }

  ServerProcess& server() { return *phones.r.server; }
  Phone& first() { return phones.first; }
  Phone& second() { return phones.second; }

  // Both phones see the phase (and the message when one is given).
  void both_see(std::uint64_t phase, std::optional<std::string> message = std::nullopt,
                std::chrono::milliseconds limit = 120s) {
    for (Phone* phone : {&first(), &second()}) {
      auto login = phone->wait_control<AgentLogin>([&](const AgentLogin& l) { return l.phase == phase; }, limit);
      ASSERT_TRUE(login) << "phase " << phase << ": " << login.error().joined() << "\n" << server().output();
      if (message) {
        EXPECT_EQ(login->message, *message);
      }
    }
  }
  // The AgentLogin a phone coming back now is shown after Welcome.
  AgentLogin later_login() {
    auto client = connect_client(phones.r.rt, phones.r.port, phones.r.fingerprint, phones.first_id);
    EXPECT_TRUE(client);
    if (!client) return {};
    auto control = ControlChannel::open(phones.r.rt, **client);
    EXPECT_TRUE(control);
    if (!control) return {};
    EXPECT_TRUE(control->hello(std::nullopt, 1, "cs"));
    for (int i = 0; i < 3; ++i) {
      auto message = control->recv();
      if (!message || !*message) break;
      if (auto* login = std::get_if<AgentLogin>(&**message)) return *login;
    }
    ADD_FAILURE() << "no AgentLogin after Welcome";
    return {};
  }
  void start() { ASSERT_TRUE(first().control->send(messages::AgentLoginStart{})); }
  void type(std::string code) { ASSERT_TRUE(first().control->send(messages::AgentLoginCode{std::move(code)})); }

  std::vector<std::string> claude_calls() const {
    std::vector<std::string> lines;
    std::ifstream in(claude_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The process id the newest dialog logged.
  pid_t dialog_pid() const {
    pid_t pid = 0;
    for (const auto& line : claude_calls()) {
      if (line.starts_with("dialog pid=")) pid = std::stoi(line.substr(11));
    }
    return pid;
  }

  // No secret in the log, in any readable file, on a child's command line.
  void keeps_secret(const std::string& secret) {
    EXPECT_EQ(server().output().find(secret), std::string::npos) << "the log holds it";
    for (const auto& line : commands->seen()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& root : {phones.r.state(), home, phones.r.dir / "tmp"}) {
      if (!std::filesystem::exists(root)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (read(entry.path()).find(secret) == std::string::npos) continue;
        EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
      }
    }
  }
};

// The Server's processes whose command line holds `part`.
std::vector<pid_t> running(SignIn& s, std::string_view part) {
  std::vector<pid_t> found;
  for (auto pid : descendants(s.server().pid())) {
    if (command_line(pid).find(part) != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool process_gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = read("/proc/" + std::to_string(pid) + "/stat");
    if (status.empty() || status.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ClaudeSignIn, LinkCodeTokenAndThePromptGoesToTheAgent) {
  SignIn s;
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  s.start();
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto login = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 1; }, 120s);
    ASSERT_TRUE(login) << s.server().output();
    EXPECT_EQ(login->url, "https://claude.ai/oauth/authorize?code=true&client_id=standin&code_challenge=c&state=s");
  }
  s.type("abc#def");
  s.both_see(2);
  s.both_see(3);
  // The dialog got the code as typed; the token went into the per-user file.
  EXPECT_NE(read(s.claude_log).find("code=" + sha256("abc#def")), std::string::npos) << read(s.claude_log);
  auto agent_json = s.user_dir / "agent.json";
  EXPECT_EQ(read(agent_json), "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"" + kStandInToken + "\"\n}");
  EXPECT_EQ(mode_of(agent_json), 0600u);
  // The running host got it as credentials.
  EXPECT_TRUE(eventually(
      [&] { return read(s.host_log).find("\"oauth_token\":\"sha256:" + sha256(kStandInToken) + "\"") != std::string::npos; }))
      << read(s.host_log);
  // Demo mode is lifted: the Prompt reaches the host.
  ASSERT_TRUE(s.first().conversation->send(messages::Attach{}));
  ASSERT_TRUE(s.first().conversation->send(messages::Prompt{.text = "text:after-sign-in", .request_id = 1}));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read(s.host_log).find("text:after-sign-in") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(read(s.host_log).find("text:after-sign-in"), std::string::npos);
  s.keeps_secret(kStandInToken);
  s.keeps_secret("abc#def");
  auto lines = s.commands->seen();
  auto dialog = [](const std::string& line) { return line.find(" setup-token") != std::string::npos; };
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), dialog))
      << "the watch never saw the dialog";
  EXPECT_NE(s.server().output().find("agent: přihlášení: kód odeslán (7 znaků, s „#“: true)"), std::string::npos);
}

TEST(ClaudeSignIn, ASecondStartEndsTheWaitingDialog) {
  SignIn s;
  s.start();
  s.both_see(1);
  auto first_dialog = s.dialog_pid();
  ASSERT_NE(first_dialog, 0);
  s.start();
  s.both_see(1);
  auto second_dialog = s.dialog_pid();
  EXPECT_NE(second_dialog, first_dialog);
  EXPECT_TRUE(process_gone(first_dialog));
  s.type("second-code");
  s.both_see(2);
  s.both_see(3);
  // Nothing of the first dialog came after: no failure.
  for (const auto& login : s.first().seen<AgentLogin>()) EXPECT_NE(login.phase, 4u) << login.message;
}

// A dialog that is done with the code before its Enter was typed: the time
// allowed for the code belongs to that dialog's job, and its end must not
// turn the finished sign-in into a failure afterwards.
TEST(ClaudeSignIn, ADialogDoneBeforeItsEnterStaysSignedIn) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "eager"}, {"VEMOR_TEST_LOGIN_CODE_MS", "1000"}});
  s.start();
  s.both_see(1);
  s.type("eager-code");
  s.both_see(3);
  auto failed = s.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 4; }, 20s);
  EXPECT_FALSE(failed) << failed->message << "\n" << s.server().output();
  EXPECT_EQ(s.later_login(), (AgentLogin{3, "", ""}));
}

TEST(ClaudeSignIn, FailuresReachThePhoneAsTheirTexts) {
  struct Case {
    std::string mode;
    bool type_code;
    std::string message;
  } cases[] = {
      {"oauth-error", true, "OAuth error: Invalid code"},
      {"no-token", true, "Login did not complete, something went wrong"},
      {"silent", false, "Claude Code neukázal odkaz na přihlášení. Naposledy napsal: Přihlášení skončilo bez tokenu"},
  };
  for (const auto& c : cases) {
    SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", c.mode}, {"VEMOR_TEST_LOGIN_LINK_MS", "2000"}});
    if (c.type_code) {
      // A code before any dialog runs.
      s.type("too-early");
      s.both_see(4, "Přihlášení neběží — začni znovu.");
    }
    s.start();
    if (c.type_code) {
      s.both_see(1);
      s.type("some-code");
      s.both_see(2);
    }
    s.both_see(4, c.message);
    // A phone that comes later still sees the fresh failure.
    auto later = s.later_login();
    EXPECT_EQ(later, (AgentLogin{4, "", c.message})) << c.mode;
  }
}

// A dialog that draws its own input line shows the code after its prompt
// and redraws that line in place as its OAuth error: no line feed parts the
// two, so the code stands in the error line that every phone is shown and
// the log keeps.
TEST(ClaudeSignIn, ACodeRedrawnIntoTheErrorLineStaysSecret) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "redraw"}});
  s.start();
  s.both_see(1);
  const std::string code = "redrawnSecretCode#state";
  s.type(code);
  s.both_see(2);
  auto failed = s.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 4; }, 120s);
  ASSERT_TRUE(failed) << s.server().output();
  EXPECT_NE(failed->message.find("OAuth error: Invalid code"), std::string::npos) << failed->message;
  EXPECT_EQ(failed->message.find("redrawnSecretCode"), std::string::npos) << failed->message;
  EXPECT_EQ(s.later_login().message, failed->message);
  s.keeps_secret("redrawnSecretCode");
}

// A code pasted with control characters in it would reach the dialog's
// terminal as keys: Ctrl-Z or Ctrl-C throw away what came before, a carriage
// return ends the line early, an escape sequence moves the cursor. The
// dialog then reads and shows only a piece of the code, which no masking of
// the whole code finds. Such a code never reaches the dialog; the dialog
// waits on, and the code pasted again goes in as it is.
TEST(ClaudeSignIn, ACodeWithControlCharactersNeverReachesTheDialog) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "redraw"}});
  s.start();
  s.both_see(1);
  const std::string pieces[] = {"firstPieceSecret", "secondPieceSecret"};
  const std::string between[] = {"\x1a", "\x03", "\r", "\n", "\x1b[2K", std::string(1, '\0'), "\x7f", "\xc2\x9b"};
  for (const auto& control : between) {
    SCOPED_TRACE(text::quoted(control));
    s.type(pieces[0] + control + pieces[1]);
    s.both_see(4, "Kód obsahuje řídicí znaky — zkopíruj ho a vlož znovu.");
  }
  EXPECT_EQ(read(s.claude_log).find("code="), std::string::npos) << read(s.claude_log);
  s.type("abc#def");
  s.both_see(2);
  s.both_see(4);
  EXPECT_NE(read(s.claude_log).find("code=" + sha256("abc#def")), std::string::npos) << read(s.claude_log);
  for (const auto& piece : pieces) s.keeps_secret(piece);
}

// Claude Code missing: npm installs it (globally, refused here, then under
// $HOME/.local) and the dialog follows; a failing install ends with npm's
// last line worth showing.
TEST(ClaudeSignIn, AMissingClaudeCodeIsInstalledFirst) {
  struct Case {
    std::string mode;
    std::optional<std::string> failure;
  } cases[] = {
      {"", std::nullopt},
      {"fail", "Instalace Claude Code selhala: npm error The operation was rejected by your operating system."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto npm_log = dir / "npm.log";
    const char* path = std::getenv("PATH");
    SignIn s(Env{{"VEMOR_CLAUDE", std::nullopt},
                 {"PATH", fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
                 {"NPM_STANDIN_MODE", c.mode},
                 {"NPM_STANDIN_LOG", npm_log.string()}});
    s.start();
    s.both_see(5);
    auto installed = s.home / ".local" / "bin" / "claude";
    if (c.failure) {
      s.both_see(4, *c.failure);
      EXPECT_FALSE(std::filesystem::exists(installed));
    } else {
      s.both_see(1);
      EXPECT_TRUE(std::filesystem::exists(installed));
      EXPECT_NE(s.dialog_pid(), 0);
    }
    EXPECT_EQ(read(npm_log), "install -g @anthropic-ai/claude-code\ninstall -g @anthropic-ai/claude-code --prefix " +
                                 (s.home / ".local").string() + "\n")
        << c.mode;
  }
}

// Starts pressed again and again while Claude Code is being installed run
// one installer, not one more npm for each (each lives up to ten minutes);
// the phones hear how that one install ended.
TEST(ClaudeSignIn, StartsWhileClaudeCodeInstallsRunOneInstaller) {
  TempDir dir;
  auto npm_log = dir / "npm.log";
  auto release = dir / "release";
  const char* path = std::getenv("PATH");
  SignIn s(Env{{"VEMOR_CLAUDE", std::nullopt},
               {"PATH", fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
               {"NPM_STANDIN_MODE", "hold"},
               {"NPM_STANDIN_RELEASE", release.string()},
               {"NPM_STANDIN_LOG", npm_log.string()}});
  for (int i = 0; i < 10; ++i) s.start();
  ASSERT_TRUE(s.first().control->send(messages::Ping{}));
  ASSERT_TRUE(s.first().wait_control<messages::Pong>()) << s.server().output();
  ASSERT_TRUE(eventually([&] { return !read(npm_log).empty(); }));
  { std::ofstream(release.string()) << ""; }
  s.both_see(4, "Instalace Claude Code selhala: npm error The operation was rejected by your operating system.");
  EXPECT_EQ(read(npm_log), "install -g @anthropic-ai/claude-code\ninstall -g @anthropic-ai/claude-code --prefix " +
                               (s.home / ".local").string() + "\n");
}

// Frames of the code's type that do not decode (no CBOR, a map cut short, an
// array for the map) are passed over: the Control stream goes on, and so
// does the sign-in.
TEST(ClaudeSignIn, AMalformedCodeIsSkipped) {
  SignIn s;
  std::vector<Bytes> frames{frame::encode(42, as_bytes("\xff\xff")).value(),
                            frame::encode(42, as_bytes("\xa1\x01")).value(),
                            frame::encode(42, as_bytes("\x81\x61\x61")).value()};
  for (const auto& bad : frames) {
    ASSERT_TRUE(s.phones.r.rt.block_on(s.first().control->stream().send_raw(bad)));
    ASSERT_TRUE(s.first().control->send(messages::Ping{}));
    ASSERT_TRUE(s.first().wait_control<messages::Pong>()) << s.server().output();
  }
  s.start();
  s.both_see(1);
  s.type("abc");
  s.both_see(2);
  s.both_see(3);
  // Nothing of the bad frames reached the sign-in.
  for (const auto& login : s.first().seen<AgentLogin>()) EXPECT_NE(login.phase, 4u) << login.message;
}

TEST(ClaudeSignIn, AnEndlessDialogIsEndedInTime) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "endless"}, {"VEMOR_TEST_LOGIN_LINK_MS", "20000"}});
  auto idle = s.server().resident_bytes();
  s.start();
  s.both_see(4);
  EXPECT_LE(s.server().resident_bytes(), idle + (64u << 20));
  EXPECT_TRUE(process_gone(s.dialog_pid()));
  // The other phone is served throughout.
  ASSERT_TRUE(s.second().control->send(messages::Ping{}));
  EXPECT_TRUE(s.second().wait_control<messages::Pong>());
}

// A dialog that shows the link and then stops reading its terminal: a code
// it never takes fails in time, the sign-in is not held, and a new start
// replaces the dialog.
TEST(ClaudeSignIn, ADialogThatStopsReadingDoesNotHoldTheSignIn) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "deaf"}});
  s.start();
  s.both_see(1);
  auto deaf = s.dialog_pid();
  ASSERT_NE(deaf, 0);
  // Far more than the terminal keeps for a program that does not read.
  s.type(std::string(512 * 1024, 'c'));
  s.both_see(4, "the program took no input for 10 s");
  s.start();
  s.both_see(1);
  EXPECT_NE(s.dialog_pid(), deaf);
  EXPECT_TRUE(process_gone(deaf));
}

// A dialog that takes the code and never answers: the time allowed for the
// code ends the sign-in with what the dialog showed last (its link masked),
// and the dialog goes.
TEST(ClaudeSignIn, ACodeNeverAnsweredTimesOut) {
  SignIn s(Env{{"CLAUDE_STANDIN_LOGIN", "hang"}, {"VEMOR_TEST_LOGIN_CODE_MS", "3000"}});
  s.start();
  s.both_see(1);
  auto dialog = s.dialog_pid();
  ASSERT_NE(dialog, 0);
  s.type("unanswered-code");
  s.both_see(2);
  s.both_see(4,
             "Claude Code na kód neodpověděl. Naposledy napsal: Welcome to Claude Code | Browser did not open? Use "
             "the url below to sign in: | <odkaz> | Paste code here if prompted >");
  EXPECT_TRUE(process_gone(dialog));
  // The dialog is gone: a code now has nothing to go to.
  s.type("late-code");
  s.both_see(4, "Přihlášení neběží — začni znovu.");
  s.keeps_secret("unanswered-code");
}

// An install that never ends is ended at its time limit, with everything it
// started; so is one running when the Server stops.
TEST(ClaudeSignIn, AnInstallThatNeverEndsLeavesNothingBehind) {
  auto installer_left = [](pid_t server) {
    for (auto pid : descendants(server)) {
      if (command_line(pid).find("npm_standin") != std::string::npos) return true;
    }
    return false;
  };
  const char* path = std::getenv("PATH");
  Env env{{"VEMOR_CLAUDE", std::nullopt},
          {"PATH", fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
          {"NPM_STANDIN_MODE", "hold"},
          {"NPM_STANDIN_RELEASE", "/nonexistent"}};
  {
    auto limited = env;
    limited["VEMOR_TEST_INSTALL_MS"] = "3000";
    SignIn s(limited);
    s.start();
    s.both_see(5);
    s.both_see(4, "Instalace Claude Code nedoběhla ani za 10 minut. Zkus to znovu.");
    EXPECT_TRUE(eventually([&] { return !installer_left(s.server().pid()); })) << "the installer is left";
  }
  SignIn s(env);
  s.start();
  s.both_see(5);
  ASSERT_TRUE(eventually([&] { return installer_left(s.server().pid()); }));
  std::vector<pid_t> installer;
  for (auto pid : descendants(s.server().pid())) installer.push_back(pid);
  s.server().signal(SIGTERM);
  ASSERT_TRUE(s.server().wait_exit(120s)) << s.server().output();
  for (auto pid : installer) EXPECT_TRUE(process_gone(pid)) << command_line(pid);
}

TEST(ApiKeys, AnthropicKeyIsCheckedKeptAndHandedOver) {
  SignIn s;
  const std::string bad = "sk-ant-api03-wrong-one";
  s.type(" " + bad + "\n");
  s.both_see(2);
  s.both_see(4, "Anthropic klíč odmítl — zkontroluj, že je celý a platný.");
  const std::string key = "sk-ant-api03-good-key";
  s.type(key);
  s.both_see(2);
  s.both_see(3);
  auto requests = s.vendors.requests();
  EXPECT_NE(requests.find("\"x-api-key\": \"" + key + "\""), std::string::npos) << requests;
  EXPECT_NE(requests.find("\"anthropic-version\": \"2023-06-01\""), std::string::npos) << requests;
  EXPECT_EQ(read(s.user_dir / "agent.json"), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + key + "\"\n}");
  EXPECT_EQ(mode_of(s.user_dir / "agent.json"), 0600u);
  // As credentials to the running host (or in the environment of a new one).
  EXPECT_TRUE(eventually([&] { return read(s.host_log).find("sha256:" + sha256(key)) != std::string::npos; }))
      << read(s.host_log);
  s.keeps_secret(key);
  s.keeps_secret(bad);

  // Killed right after: the next start finds the file whole and uses the key.
  s.server().signal(SIGKILL);
  s.server().wait_exit();
  RunOptions o;
  o.env = {{"HOME", s.home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"CLAUDE_STANDIN_STATE", "/nonexistent"},
           {"CLAUDE_STANDIN_LOG", s.claude_log.string()}};
  fs::write_file(s.claude_state, "api-key").value();
  o.env["CLAUDE_STANDIN_STATE"] = s.claude_state.string();
  ServerProcess again(start_args(s.phones.r.project(), s.phones.r.state(),
                                 {"--agent", "node", fixture("agent_host.mjs"), "log=" + s.host_log.string()}),
                      o);
  ASSERT_TRUE(again.wait_for("agent: the host is ready", 60s)) << again.output();
  EXPECT_EQ(again.output().find("Prompts are answered by the guide"), std::string::npos) << again.output();
  EXPECT_EQ(s.claude_calls().back(), "auth status --json key=" + sha256(key) + " token=-");
}

TEST(ApiKeys, ADownEndpointAndGoogleKeys) {
  // The model lists on a port nobody listens on.
  SignIn down(Env{{"VEMOR_TEST_MODEL_LIST_BASE", "https://127.0.0.1:1"}});
  down.type("sk-ant-api03-good-key");
  down.both_see(2);
  auto failed = down.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 4; }, 120s);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->message.starts_with("Spojení s Anthropicem selhalo (chyba ")) << failed->message;

  // Gemini with the Antigravity CLI at hand: the key is kept per user, the CLI
  // switched to it, the host restarted; 3 when it is ready again.
  auto gemini_dir = down.phones.r.dir / "hosts";
  std::filesystem::create_directories(gemini_dir);
  std::filesystem::copy_file(fixture("agent_host.mjs"), gemini_dir / "gemini.mjs");
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}},
           {"--agent", "node", (gemini_dir / "gemini.mjs").string(), "log=" + (gemini_dir / "host.log").string()});
  const std::string key = "AIza-good-google-key";
  s.type(key);
  s.both_see(2);
  s.both_see(3);
  auto keys = s.user_dir / "agent-keys.json";
  EXPECT_EQ(read(keys), "{\n  \"gemini_api_key\": \"" + key + "\"\n}");
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(read(s.home / ".gemini" / "antigravity-cli" / "settings.json"), "{\n  \"modelProvider\": \"gemini\"\n}");
  EXPECT_NE(read(gemini_dir / "host.log").find("\"GEMINI_API_KEY\":\"sha256:" + sha256(key) + "\""), std::string::npos);
  EXPECT_NE(s.vendors.requests().find("\"x-goog-api-key\": \"" + key + "\""), std::string::npos);
  s.keeps_secret(key);
}

// A Google key while the Antigravity CLI is missing: the key is kept, the
// CLI installed, and the Agent started with the key; an install that fails
// ends the sign-in with its text.
TEST(ApiKeys, AGoogleKeyInstallsTheMissingCli) {
  struct Case {
    std::string script;
    std::vector<std::uint64_t> phases;
    std::string message;
  } cases[] = {
      {"{base}/agy/ok", {2, 5, 2, 3}, ""},
      {"{base}/agy/html", {2, 5, 4}, "Antigravity CLI se nepodařilo nainstalovat: stažený soubor není instalační skript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir hosts;
    auto host = hosts / "gemini.mjs";
    std::filesystem::copy_file(fixture("agent_host.mjs"), host);
    auto host_log = hosts / "host.log";
    SignIn s(Env{{"VEMOR_GEMINI", std::nullopt},
                 {"VEMOR_TEST_AGY_SCRIPT_URL", c.script},
                 {"AGY_INSTALL_MARKER", (hosts / "marker").string()}},
             {"--agent", "node", host.string(), "log=" + host_log.string()});
    ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
    const std::string key = "AIza-good-google-key";
    s.type(key);
    for (Phone* phone : {&s.first(), &s.second()}) {
      std::vector<std::uint64_t> phases;
      auto end = phone->wait_control<AgentLogin>(
          [&](const AgentLogin& l) {
            phases.push_back(l.phase);
            return l.phase == 3 || l.phase == 4;
          },
          120s);
      ASSERT_TRUE(end) << s.server().output();
      EXPECT_EQ(phases, c.phases) << end->message;
      EXPECT_EQ(end->message, c.message);
    }
    EXPECT_EQ(read(s.user_dir / "agent-keys.json"), "{\n  \"gemini_api_key\": \"" + key + "\"\n}");
    if (c.phases.back() == 3) {
      EXPECT_TRUE(std::filesystem::exists(s.home / ".local" / "bin" / "agy"));
      EXPECT_NE(read(host_log).find("\"GEMINI_API_KEY\":\"sha256:" + sha256(key) + "\""), std::string::npos);
    }
    s.keeps_secret(key);
  }
}

// A good Google key whose host cannot be started again (the program that
// ran it is gone): no host is there to say it is ready or unavailable, and
// the phones must not wait in phase 2 for ever (nor an update's restart,
// which waits for a running sign-in).
TEST(ApiKeys, AHostThatCannotStartEndsTheKeysSignIn) {
  TempDir hosts;
  auto node = hosts / "node";
  auto found = run_program({"/bin/sh", "-c", "command -v node"}).out;
  std::filesystem::create_symlink(found.substr(0, found.find('\n')), node);
  std::filesystem::copy_file(fixture("agent_host.mjs"), hosts / "gemini.mjs");
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}}, {"--agent", node.string(), (hosts / "gemini.mjs").string()});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  std::filesystem::remove(node);
  s.type("AIza-good-google-key");
  s.both_see(2);
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto failed = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase >= 3; }, 60s);
    ASSERT_TRUE(failed) << "the sign-in never ended\n" << s.server().output();
    EXPECT_EQ(failed->phase, 4u) << failed->message;
    // Why: the start of the program that is gone failed.
    EXPECT_NE(failed->message.find(node.string()), std::string::npos) << failed->message;
  }
}

// A key typed while the Agent works restarts the host under the turn: the
// old host can no longer finish it, so the turn ends there and the Prompt
// waiting behind it goes to the new host.
TEST(ApiKeys, ARestartForAKeyEndsTheRunningTurnAndTheNextPromptRuns) {
  TempDir dir;
  auto gemini = dir / "gemini.mjs";
  std::filesystem::copy_file(fixture("agent_host.mjs"), gemini);
  auto host_log = dir / "host.log";
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}, {"CLAUDE_STANDIN_STATE", std::nullopt}},
           {"--agent", "node", gemini.string(), "log=" + host_log.string()});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  auto& phone = s.first();
  ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "hang", .request_id = 1}));
  ASSERT_TRUE(eventually([&] { return read(host_log).find("hang") != std::string::npos; }, 60s))
      << read(host_log);
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "text:after", .request_id = 2}));
  s.type("AIza-good-google-key");
  s.both_see(3);

  std::vector<messages::AgentEvent> seen;
  while (true) {
    auto message = phone.conversation->recv(120s);
    ASSERT_TRUE(message && *message) << "the waiting Prompt never ran\n" << s.server().output();
    auto* event = std::get_if<messages::Event>(&**message);
    if (!event) continue;
    seen.push_back(event->kind);
    auto* text = std::get_if<messages::TextDelta>(&event->kind);
    if (text && text->text == "after") break;
  }
  auto error =
      std::find(seen.begin(), seen.end(), messages::AgentEvent(messages::AgentError{11, "hostitel Agenta skončil"}));
  auto next = std::find(seen.begin(), seen.end(), messages::AgentEvent(messages::PromptAccepted{"text:after", 2, 0}));
  ASSERT_NE(error, seen.end());
  EXPECT_LT(error, next);
  EXPECT_TRUE(phone.wait_control<messages::ServerState>(
      [](const messages::ServerState& state) { return state.working_conversation.empty(); }));
}

TEST(CodexSignIn, DeviceCodeThenTheHostAndAKeyOnStdinOnly) {
  TempDir dir;
  auto codex_host = dir / "codex.mjs";
  std::filesystem::copy_file(fixture("agent_host.mjs"), codex_host);
  auto codex_log = dir / "codex.log";
  SignIn s(Env{{"VEMOR_CODEX", fixture("codex")}, {"CODEX_STANDIN_LOG", codex_log.string()}},
           {"--agent", "node", codex_host.string(), "log=" + (dir / "host.log").string()});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  s.start();
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto login = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 1; }, 120s);
    ASSERT_TRUE(login) << s.server().output();
    EXPECT_EQ(login->url, "https://auth.openai.test/codex/device");
    EXPECT_EQ(login->message, "ABCD-1234");
  }
  s.both_see(2);
  s.both_see(3);

  // An OpenAI key: checked with the vendor, then on the app server's input.
  const std::string key = "sk-proj-good-openai";
  s.type(key);
  s.both_see(2);
  s.both_see(3);
  EXPECT_NE(read(codex_log).find("\"apiKey\":\"sha256:" + sha256(key) + "\""), std::string::npos) << read(codex_log);
  EXPECT_NE(s.vendors.requests().find("\"authorization\": \"Bearer " + key + "\""), std::string::npos);
  s.keeps_secret(key);
  auto lines = s.commands->seen();
  auto app_server = [](const std::string& line) { return line.find(" app-server") != std::string::npos; };
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), app_server))
      << "the watch never saw the app server";
}

TEST(CodexSignIn, HostileAndRefusingAppServers) {
  struct Case {
    std::string mode;
    std::string message;
  } cases[] = {
      {"refuse", "Codex přihlášení odmítl: sign-in refused"},
      {"early-exit", "Codex skončil dřív, než přihlášení doběhlo."},
      {"endless", "Přihlášení Codexu vypršelo — začni znovu."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto codex_host = dir / "codex.mjs";
    std::filesystem::copy_file(fixture("agent_host.mjs"), codex_host);
    SignIn s(Env{{"VEMOR_CODEX", fixture("codex")}, {"CODEX_STANDIN_MODE", c.mode}, {"VEMOR_TEST_CODEX_LOGIN_MS", "15000"}},
             {"--agent", "node", codex_host.string()});
    auto idle = s.server().resident_bytes();
    s.start();
    s.both_see(4, c.message);
    EXPECT_LE(s.server().resident_bytes(), idle + (64u << 20)) << c.mode;
  }
}

// One Server meets app servers that misbehave in turn: each sign-in ends
// with its text on the phones, leaves no app server behind, keeps the Server's memory bounded and the key out of the log, and
// a sign-in after them all goes through.
TEST(CodexSignIn, MisbehavingAppServersOneAfterAnother) {
  TempDir dir;
  auto codex_host = dir / "codex.mjs";
  std::filesystem::copy_file(fixture("agent_host.mjs"), codex_host);
  auto mode_file = dir / "mode";
  SignIn s(Env{{"VEMOR_CODEX", fixture("codex")},
               {"CODEX_STANDIN_MODE_FILE", mode_file.string()},
               {"VEMOR_TEST_CODEX_LOGIN_MS", "20000"}},
           {"--agent", "node", codex_host.string()});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  const std::string key = "sk-proj-good-openai-" + std::string(40, 'E');
  const std::string early = "Codex skončil dřív, než přihlášení doběhlo.";
  const std::string late = "Přihlášení Codexu vypršelo — začni znovu.";
  struct Case {
    std::string mode;
    bool with_key;
    std::string message;
  } cases[] = {
      {"exit-1", false, early},
      {"exit-3", false, early},
      {"silent", false, late},
      {"flood", false, late},
      {"orphan", false, early},
      {"echo-key", true, "Codex přihlášení odmítl: invalid api key: <kód>"},
  };
  // The phones' broadcast keeps its last 64 messages, and a flood of sign-in
  // links of nearly a MiB each fills it; each phone's Control stream goes on
  // taking them up to its queue's bound, and the allocator keeps blocks that
  // large per thread once freed. The flood goes on until the sign-in's time
  // limit: memory that grew with what it sent would pass this bound.
  auto idle = s.server().resident_bytes();
  const std::size_t bound = idle + (384u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::write_file(mode_file, c.mode).value();
    if (c.with_key) {
      s.type(key);
    } else {
      s.start();
    }
    s.both_see(4, c.message);
    EXPECT_LE(s.server().resident_bytes(), bound);
    EXPECT_TRUE(eventually([&] {
      auto pids = descendants(s.server().pid());
      return std::none_of(pids.begin(), pids.end(),
                          [](pid_t pid) { return command_line(pid).find(" app-server") != std::string::npos; });
    })) << "an app server is left";
  }
  s.keeps_secret(key);

  // Both answers to the start, and all that is no answer between them: the
  // phones show the second code, and the sign-in completes.
  fs::write_file(mode_file, "noise").value();
  s.start();
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto login = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 1 && l.message == "ABCD-1234"; }, 120s);
    ASSERT_TRUE(login) << s.server().output();
  }
  s.both_see(2);
  s.both_see(3);
  EXPECT_LE(s.server().resident_bytes(), bound);
}

TEST(Takeover, AnotherServersSignInIsTakenOverOnce) {
  SignIn s;
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  auto write_key = [&](const std::string& key) {
    std::filesystem::create_directories(s.user_dir);
    std::filesystem::permissions(s.user_dir, std::filesystem::perms::owner_all);
    fs::write_file(s.user_dir / "agent.json.new", "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + key + "\"\n}", 0600)
        .value();
    std::filesystem::rename(s.user_dir / "agent.json.new", s.user_dir / "agent.json");
  };
  const std::string first = "sk-ant-api03-from-the-other-server";
  write_key(first);
  ASSERT_TRUE(s.server().wait_for("agent: přihlášení převzato od jiného Serveru na tomhle zařízení", 60s));
  s.both_see(3);
  EXPECT_TRUE(eventually([&] { return read(s.host_log).find("\"api_key\":\"sha256:" + sha256(first) + "\"") != std::string::npos; }));
  // The same content again, then another key: one more takeover, not two.
  write_key(first);
  const std::string second = "sk-ant-api03-and-another-one";
  write_key(second);
  ASSERT_TRUE(eventually([&] { return read(s.host_log).find(sha256(second)) != std::string::npos; }, 60s));
  EXPECT_EQ(s.server().count("agent: přihlášení převzato od jiného Serveru"), 2u) << s.server().output();
  s.keeps_secret(first);
}

TEST(AgentChoice, SwitchingEndsTheRunningTurn) {
  SignIn s(Env{{"CLAUDE_STANDIN_STATE", std::nullopt}});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  ASSERT_TRUE(s.first().conversation->send(messages::Attach{}));
  ASSERT_TRUE(s.first().conversation->send(messages::Prompt{.text = "hang", .request_id = 1}));
  ASSERT_TRUE(eventually([&] { return read(s.host_log).find("hang") != std::string::npos; }, 60s));
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"codex"}));
  while (true) {
    auto message = s.first().conversation->recv(60s);
    ASSERT_TRUE(message && *message) << "the switch did not end the turn\n" << s.server().output();
    auto* event = std::get_if<messages::Event>(&**message);
    auto* error = event ? std::get_if<messages::AgentError>(&event->kind) : nullptr;
    if (!error) continue;
    EXPECT_EQ(*error, (messages::AgentError{11, "Agent byl přepnut"}));
    break;
  }
  // The turn is over: no Conversation is working any more.
  auto idle = s.first().wait_control<messages::ServerState>(
      [](const messages::ServerState& state) { return state.working_conversation.empty(); });
  EXPECT_TRUE(idle);
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto info = phone->wait_control<messages::AgentInfo>([](const messages::AgentInfo& i) { return i.agent == "codex"; });
    ASSERT_TRUE(info);
  }
  auto choice = s.phones.r.state() / "agent-choice.json";
  EXPECT_EQ(read(choice), "{\n  \"agent\": \"codex\"\n}");
  EXPECT_EQ(mode_of(choice), 0600u);
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"Gemini"}));
  EXPECT_TRUE(s.server().wait_for("agent: neznámý Agent „Gemini“"));
  EXPECT_EQ(read(choice), "{\n  \"agent\": \"codex\"\n}");
}

// Choosing the Agent already chosen answers every phone with the Agent and
// the Server's state, and changes nothing: no file, no new host.
TEST(AgentChoice, TheAgentAlreadyChosenChangesNothing) {
  SignIn s(Env{{"CLAUDE_STANDIN_STATE", std::nullopt}});
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  auto starts = [&] { return s.server().count("agent: the host is ready"); };
  auto before = starts();
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"claude"}));
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto info = phone->wait_control<messages::AgentInfo>([](const messages::AgentInfo& i) { return i.agent == "claude"; });
    ASSERT_TRUE(info) << s.server().output();
    EXPECT_EQ(info->models.size(), 4u);
    EXPECT_EQ(info->efforts.size(), 5u);
    EXPECT_TRUE(phone->wait_control<messages::ServerState>());
  }
  ASSERT_TRUE(s.first().control->send(messages::Ping{}));
  ASSERT_TRUE(s.first().wait_control<messages::Pong>());
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(std::filesystem::exists(s.phones.r.state() / "agent-choice.json"));
  EXPECT_EQ(starts(), before);
  EXPECT_EQ(s.server().count("agent: přepnuto"), 0u);
}

// A copy of the Server beside the stand-in host under the names of both
// Agents' hosts, so that a switch starts one.
std::filesystem::path program_with_two_agents(const TempDir& bin) {
  auto program = bin / "vemor-server";
  std::filesystem::copy_file(server_binary(), program);
  std::filesystem::create_directories(bin / "agent-host");
  for (const char* name : {"index.mjs", "codex.mjs"}) {
    std::filesystem::copy_file(fixture("agent_host.mjs"), bin / "agent-host" / name);
  }
  return program;
}

// New Conversations on the first phone, each with a turn that hangs at the
// host (requests 10, 11, ...) and the Prompt `waiting(i)` queued behind it
// (requests 20, 21, ...).
void hang_with_one_waiting(SignIn& s, std::uint32_t conversations,
                           const std::function<std::string(std::uint32_t)>& waiting) {
  auto& phone = s.first();
  for (std::uint32_t i = 0; i < conversations; ++i) {
    ASSERT_TRUE(phone.conversation->send(messages::NewConversation{}));
    // The events of the Conversation before may come first.
    while (true) {
      auto message = phone.conversation->recv(60s);
      ASSERT_TRUE(message && *message);
      if (std::holds_alternative<messages::Attached>(**message)) break;
    }
    auto hanging = fmt::format("text:h{} hang", i);
    ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = hanging, .request_id = 10 + i}));
    ASSERT_TRUE(eventually([&] { return read(s.host_log).find(hanging) != std::string::npos; }, 60s));
    ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = waiting(i), .request_id = 20 + i}));
  }
}

// The Prompts that wait behind the turns a switch ends go to the new Agent,
// never to the one being stopped, where they would be lost and their turns
// would run for good.
TEST(AgentChoice, PromptsWaitingBehindTheEndedTurnsGoToTheNewAgent) {
  TempDir bin;
  SignIn s(Env{{"CLAUDE_STANDIN_STATE", std::nullopt}}, {}, program_with_two_agents(bin));
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  auto& phone = s.first();
  // Long enough that an answer of the stopped host would come too late.
  ASSERT_NO_FATAL_FAILURE(
      hang_with_one_waiting(s, 4, [](std::uint32_t i) { return fmt::format("wait:1000 text:after{}", i); }));
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"codex"}));
  // What comes after this is about the new Agent.
  ASSERT_TRUE(phone.wait_control<messages::AgentInfo>([](const messages::AgentInfo& i) { return i.agent == "codex"; }));
  auto idle = phone.wait_control<messages::ServerState>(
      [](const messages::ServerState& state) { return state.working_conversation.empty(); }, 60s);
  EXPECT_TRUE(idle) << "a Prompt went to the Agent that was stopped\n" << s.server().output();
  EXPECT_EQ(read(s.host_log).find("text:after"), std::string::npos);
}

// The turn a switch ends keeps no plan: the first turn with the new Agent
// makes tasks from its own plan.
TEST(AgentChoice, TheEndedTurnsPlanDoesNotOutliveTheSwitch) {
  TempDir bin;
  SignIn s(Env{{"CLAUDE_STANDIN_STATE", std::nullopt}}, {}, program_with_two_agents(bin));
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  auto& phone = s.first();
  ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
  // Reads the Conversation until an event for which `last` holds.
  auto until = [&](const std::function<bool(const messages::AgentEvent&)>& last) {
    while (true) {
      auto message = phone.conversation->recv(60s);
      if (!message || !*message) return false;
      auto* event = std::get_if<messages::Event>(&**message);
      if (event && last(event->kind)) return true;
    }
  };
  messages::Prompt first{.text = "plan:stary-1,stary-2 text:working hang", .request_id = 1};
  ASSERT_TRUE(phone.conversation->send(first));
  ASSERT_TRUE(until([](const messages::AgentEvent& e) { return std::holds_alternative<messages::TextDelta>(e); }));
  ASSERT_TRUE(phone.control->send(messages::AgentChoose{"codex"}));
  ASSERT_TRUE(until([](const messages::AgentEvent& e) { return std::holds_alternative<messages::AgentError>(e); }))
      << s.server().output();
  ASSERT_EQ(s.server().wait_for_count("agent: the host is ready", 2), 2u) << s.server().output();

  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "plan:novy-1,novy-2", .request_id = 2}));
  ASSERT_TRUE(until([](const messages::AgentEvent& e) { return std::holds_alternative<messages::TurnFinished>(e); }))
      << s.server().output();
  // The task database is made by the plan's tasks; the phones hear of them.
  ASSERT_TRUE(phone.wait_control<messages::TasksChanged>()) << s.server().output();
  auto tasks = run_program({"sqlite3", "-cmd", ".timeout 5000", (s.phones.r.project() / ".vemor" / "tasks.db").string(),
                            "SELECT text || ',' || origin FROM task ORDER BY id"});
  EXPECT_EQ(tasks.out, "novy-1,plan\nnovy-2,plan\n") << tasks.err;
}

// Two phones switching at the same moment while several Conversations work,
// each with a Prompt waiting: each switch ends the turns running when it
// replaces the host, so every turn ends once, and no turn hears its Agent
// after its end.
TEST(AgentChoice, TwoSwitchesAtOnceEndEachTurnOnce) {
  TempDir bin;
  auto program = program_with_two_agents(bin);
  std::filesystem::copy_file(fixture("agent_host.mjs"), bin / "agent-host" / "gemini.mjs");
  SignIn s(Env{{"CLAUDE_STANDIN_STATE", std::nullopt}}, {}, program);
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  constexpr std::uint32_t kConversations = 6;
  // The Prompts that wait go to the Agent of the first switch, whose turns
  // the second one ends while that Agent is talking: what it said before the
  // end is recorded before it, and nothing of it after.
  ASSERT_NO_FATAL_FAILURE(hang_with_one_waiting(
      s, kConversations, [](std::uint32_t i) { return fmt::format("text:a{} wait:1500 text:b{}", i, i); }));
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"codex"}));
  ASSERT_TRUE(s.second().control->send(messages::AgentChoose{"gemini"}));
  auto idle = [&] {
    std::this_thread::sleep_for(500ms);
    auto later = connect_phone(s.phones.r.rt, s.phones.r.port, s.phones.r.fingerprint, s.phones.first_id, {});
    if (!later.control || later.control_seen.empty()) return false;
    const auto* welcome = std::get_if<messages::Welcome>(&later.control_seen[0]);
    return welcome && welcome->agent_state == messages::AgentState::Idle;
  };
  EXPECT_TRUE(eventually(idle, 60s)) << s.server().output();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(s.phones.r.run({"stop"}).status, 0);
  auto store = store::load_server_state(s.phones.r.state());
  ASSERT_TRUE(store);
  for (const auto& [id, c] : store->conversations()) {
    std::string trace;
    bool over = true;
    for (const auto& e : c.events) {
      trace += messages::describe(messages::ConversationMessage{e}) + "\n";
      if (std::holds_alternative<messages::PromptAccepted>(e.kind)) {
        over = false;
      } else if (std::holds_alternative<messages::AgentError>(e.kind) ||
                 std::holds_alternative<messages::TurnFinished>(e.kind)) {
        EXPECT_FALSE(over) << "a turn ended twice\n" << trace;
        over = true;
      } else {
        EXPECT_FALSE(over) << "the Agent was heard after its turn ended\n" << trace;
      }
    }
  }
}

TEST(RestartOnUpdate, ARunningSignInHoldsTheRestart) {
  TempDir bin;
  auto program = bin / "vemor-server";
  std::filesystem::copy_file(server_binary(), program);
  SignIn s(Env{{"VEMOR_RESTART_ON_UPDATE", "1"}}, {}, program);
  s.start();
  s.both_see(1);
  std::filesystem::copy_file(server_binary(), bin / "next");
  std::filesystem::rename(bin / "next", program);
  ASSERT_TRUE(s.server().wait_for("server: the program was updated; the restart waits for the sign-in to end"))
      << s.server().output();
  EXPECT_EQ(s.server().count("restartuji se do nové verze"), 0u);
  s.type("code");
  s.both_see(2);
  s.both_see(3);
  ASSERT_TRUE(s.server().wait_for("server: program byl aktualizován, restartuji se do nové verze"));
  // The new process serves on; `stop` ends it.
  EXPECT_TRUE(eventually([&] { return s.server().count("server: listening on") >= 2; }));
  EXPECT_EQ(s.phones.r.run({"stop"}).status, 0);
}

// The new program is tried before the restart, and trying it takes a while:
// a sign-in begun meanwhile holds the restart as one begun before.
TEST(RestartOnUpdate, ASignInBegunWhileTheNewProgramIsTriedHoldsTheRestart) {
  TempDir bin;
  auto program = bin / "vemor-server";
  std::filesystem::copy_file(server_binary(), program);
  SignIn s(Env{{"VEMOR_RESTART_ON_UPDATE", "1"}}, {}, program);
  // The new program answers --version once the test lets it.
  auto tried = bin / "tried";
  auto answer = bin / "answer";
  auto script = "#!/bin/sh\nif [ \"$1\" = --version ]; then\n  : >'" + tried.string() + "'\n  while [ ! -e '" +
                answer.string() + "' ]; do sleep 0.1; done\nfi\nexec '" + server_binary().string() + "' \"$@\"\n";
  ASSERT_TRUE(fs::write_file(bin / "next", script, 0755));
  std::filesystem::rename(bin / "next", program);
  struct StopOnExit {
    PairedPhones& phones;
    ~StopOnExit() { (void)phones.r.run({"stop"}); }
  } stop_on_exit{s.phones};
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(tried); }, 120s)) << s.server().output();
  s.start();
  s.both_see(1);
  ASSERT_TRUE(fs::write_file(answer, ""));
  ASSERT_TRUE(s.server().wait_for("server: the program was updated; the restart waits for the sign-in to end"))
      << s.server().output();
  EXPECT_EQ(s.server().count("restartuji se do nové verze"), 0u) << s.server().output();
  s.type("code");
  s.both_see(2);
  s.both_see(3);
  ASSERT_TRUE(s.server().wait_for("server: program byl aktualizován, restartuji se do nové verze"))
      << s.server().output();
  EXPECT_TRUE(eventually([&] { return s.server().count("server: listening on") >= 2; })) << s.server().output();
}

// A Gemini agent host: the stand-in under the name the Server tells Agents by.
std::vector<std::string> gemini_host(const TempDir& dir) {
  auto path = dir / "gemini.mjs";
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(fixture("agent_host.mjs"), path);
  return {"--agent", "node", path.string()};
}

TEST(GeminiSignIn, TheGoogleCodeIsTypedIntoTheDialog) {
  TempDir hosts;
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}}, gemini_host(hosts));
  s.start();
  auto login = s.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 1; }, 120s);
  ASSERT_TRUE(login) << s.server().output();
  EXPECT_EQ(login->url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=agy&state=g1");
  s.type("wrong-code");
  s.both_see(2);
  s.both_see(4, "Google kód nepřijal — začni přihlášení znovu.");
  s.start();
  s.both_see(1);
  s.type("good-google-code");
  s.both_see(2);
  s.both_see(3);
}

// The terminal echoes what is typed into the dialog: a Google code that the
// CLI takes and never answers is the last thing it shows when the sign-in
// is given up, and that code must reach neither the log nor the phones.
TEST(GeminiSignIn, ACodeLeftUnansweredStaysSecret) {
  TempDir hosts;
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}, {"VEMOR_TEST_AGY_LOGIN_MS", "20000"}}, gemini_host(hosts));
  s.start();
  s.both_see(1);
  const std::string code = "hang-4/0AeaYSHBq7secretGoogleCode";
  s.type(code);
  s.both_see(2);
  auto failed = s.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 4; }, 120s);
  ASSERT_TRUE(failed) << s.server().output();
  EXPECT_TRUE(failed->message.starts_with("Antigravity CLI přihlášení nedokončilo. Naposledy napsalo: "))
      << failed->message;
  EXPECT_EQ(failed->message.find("secretGoogleCode"), std::string::npos) << failed->message;
  s.keeps_secret("secretGoogleCode");
}

// A Google key in use, then the Google account: the key is forgotten
// wherever it was kept, the CLI goes back to the account, and the Agent
// that starts after the sign-in runs without the key.
TEST(GeminiSignIn, TheAccountReplacesAKey) {
  TempDir hosts;
  auto host = hosts / "gemini.mjs";
  std::filesystem::copy_file(fixture("agent_host.mjs"), host);
  auto host_log = hosts / "host.log";
  SignIn s(Env{{"VEMOR_GEMINI", fixture("agy")}}, {"--agent", "node", host.string(), "log=" + host_log.string()});
  const std::string key = "AIza-good-google-key";
  s.type(key);
  s.both_see(3);
  auto keys = s.user_dir / "agent-keys.json";
  auto settings = s.home / ".gemini" / "antigravity-cli" / "settings.json";
  ASSERT_EQ(read(keys), "{\n  \"gemini_api_key\": \"" + key + "\"\n}");
  s.start();
  s.both_see(1);
  EXPECT_EQ(read(keys), "{}");
  EXPECT_EQ(read(settings), "{}");
  EXPECT_EQ(read(s.phones.r.state() / "agent-choice.json").find(key), std::string::npos);
  s.type("good-google-code");
  s.both_see(2);
  s.both_see(3);
  // The newest start of the host, by its environment.
  auto log = read(host_log);
  auto last = log.rfind("\"env\"");
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_EQ(log.find("GEMINI_API_KEY", last), std::string::npos) << log.substr(last, 400);
  s.keeps_secret(key);
}

// The stand-in host, under the file name by which the Server tells which
// Agent it runs ("agent_host.mjs" for Claude Code, "<agent>.mjs" else).
std::filesystem::path host_of_agent(const TempDir& hosts, const std::string& agent) {
  auto host = hosts / (agent == "claude" ? "agent_host.mjs" : agent + ".mjs");
  std::filesystem::copy_file(fixture("agent_host.mjs"), host);
  return host;
}

// Both phones press the sign-in again and again at the same time: one
// vendor program is left, and it is the one the phones follow to the end.
TEST(SignInRace, StartsFromBothPhonesLeaveOneVendorProgram) {
  struct Case {
    std::string agent;
    Env env;
    std::string command;
    std::string code;
  } cases[] = {
      {"claude", {}, " setup-token", "abc"},
      {"gemini", {{"VEMOR_GEMINI", fixture("agy")}}, "acp --login", "good-google-code"},
      {"codex", {{"VEMOR_CODEX", fixture("codex")}, {"CODEX_STANDIN_HOLD", "{vendors}/confirmed"}}, " app-server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir hosts;
    SignIn s(c.env, {"--agent", "node", host_of_agent(hosts, c.agent).string()});
    ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(s.first().control->send(messages::AgentLoginStart{}));
      ASSERT_TRUE(s.second().control->send(messages::AgentLoginStart{}));
    }
    for (Phone* phone : {&s.first(), &s.second()}) {
      ASSERT_TRUE(phone->control->send(messages::Ping{}));
      ASSERT_TRUE(phone->wait_control<messages::Pong>()) << s.server().output();
    }
    auto vendors = [&] { return running(s, c.command).size(); };
    EXPECT_TRUE(eventually([&] { return vendors() == 1; }, 60s)) << vendors();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(vendors(), 1u);
    if (c.code.empty()) {
      fs::write_file(s.vendors.dir / "confirmed", "").value();
    } else {
      s.type(c.code);
    }
    for (Phone* phone : {&s.first(), &s.second()}) {
      auto end = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 3 || l.phase == 4; }, 120s);
      ASSERT_TRUE(end) << s.server().output();
      EXPECT_EQ(end->phase, 3u) << end->message << "\n" << s.server().output();
    }
  }
}

// A sign-in waiting for the user when the Server is told to stop: the
// vendor's program it runs goes with the Server.
TEST(SignInEnd, TheVendorProgramEndsWithTheServer) {
  struct Case {
    std::string agent;
    Env env;
    std::string command;  // part of the vendor program's command line
  } cases[] = {
      {"claude", {}, " setup-token"},
      {"gemini", {{"VEMOR_GEMINI", fixture("agy")}}, "acp --login"},
      {"codex", {{"VEMOR_CODEX", fixture("codex")}, {"CODEX_STANDIN_HOLD", "/nonexistent"}}, " app-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir hosts;
    SignIn s(c.env, {"--agent", "node", host_of_agent(hosts, c.agent).string()});
    s.start();
    s.both_see(1);
    pid_t vendor = 0;
    ASSERT_TRUE(eventually([&] {
      auto found = running(s, c.command);
      if (!found.empty()) vendor = found.back();
      return vendor != 0;
    }));
    s.server().signal(SIGTERM);
    ASSERT_TRUE(s.server().wait_exit(120s)) << s.server().output();
    EXPECT_TRUE(process_gone(vendor)) << command_line(vendor);
  }
}

// A sign-in waiting for the user when a phone chooses another Agent signs
// in the Agent being left. Finished after the switch it would start the new
// Agent's host again for nothing and show every phone that Agent as signed
// in (a Claude token after a switch to Codex; a Google account after a
// switch to Claude): the switch ends it, its vendor program goes, the phones
// learn the sign-in does not run, and what the user finishes afterwards
// changes nothing.
TEST(AgentChoice, ASwitchEndsTheSignInWaitingForTheUser) {
  struct Case {
    std::string agent;
    Env env;
    std::string command;  // part of the vendor program's command line
    std::string chosen;
    std::string code;  // empty: the device code confirmed on the vendor's page
  } cases[] = {
      {"claude", {}, " setup-token", "codex", "abc#def"},
      {"gemini", {{"VEMOR_GEMINI", fixture("agy")}}, "acp --login", "claude", "good-google-code"},
      {"codex", {{"VEMOR_CODEX", fixture("codex")}, {"CODEX_STANDIN_HOLD", "{vendors}/confirmed"}}, " app-server",
       "claude", ""},
  };
  const std::string not_running = "Přihlášení neběží — začni znovu.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir bin;
    auto program = program_with_two_agents(bin);
    std::filesystem::copy_file(fixture("agent_host.mjs"), bin / "agent-host" / "gemini.mjs");
    auto script = bin / "agent-host" / (c.agent == "claude" ? "index.mjs" : c.agent + ".mjs");
    SignIn s(c.env, {"--agent", "node", script.string()}, program);
    ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
    s.start();
    s.both_see(1);
    pid_t vendor = 0;
    ASSERT_TRUE(eventually([&] {
      auto found = running(s, c.command);
      if (!found.empty()) vendor = found.back();
      return vendor != 0;
    }));
    ASSERT_TRUE(s.second().control->send(messages::AgentChoose{c.chosen}));
    s.both_see(4, not_running, 60s);
    EXPECT_TRUE(process_gone(vendor)) << command_line(vendor);
    ASSERT_EQ(s.server().wait_for_count("agent: the host is ready", 2), 2u) << s.server().output();
    if (c.code.empty()) {
      fs::write_file(s.vendors.dir / "confirmed", "").value();
    } else {
      s.type(c.code);
      s.both_see(4, not_running);
    }
    ASSERT_TRUE(s.first().control->send(messages::Ping{}));
    ASSERT_TRUE(s.first().wait_control<messages::Pong>());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(s.server().count("agent: the host is ready"), 2u) << s.server().output();
    EXPECT_EQ(s.server().count("agent: Agent přihlášený z aplikace"), 0u) << s.server().output();
    EXPECT_FALSE(std::filesystem::exists(s.user_dir / "agent.json"));
    auto later = s.later_login();
    EXPECT_EQ(later.phase, 4u);
    EXPECT_EQ(later.message, not_running);
  }
}

// A Codex sign-in waiting for the user is overtaken by another sign-in: a
// key typed on the phone, or a sign-in another Server on this computer
// finished. Its app server ends with it rather than at its own time limit,
// still holding the device code the user might confirm; the phones show the
// sign-in that won, and the next Codex sign-in runs to its end.
TEST(CodexSignIn, AnOvertakenSignInEndsItsAppServer) {
  struct Case {
    std::string name;
    std::string key;    // typed on the phone; empty: another Server's sign-in
  } cases[] = {
      {"anthropic key", "sk-ant-api03-good-key"},
      {"google key", "AIza-good-google-key"},
      {"takeover", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir hosts;
    auto confirmed = hosts / "confirmed";
    SignIn s(Env{{"VEMOR_CODEX", fixture("codex")}, {"VEMOR_GEMINI", fixture("agy")},
                 {"CODEX_STANDIN_HOLD", confirmed.string()}},
             {"--agent", "node", host_of_agent(hosts, "codex").string()});
    ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
    auto app_servers = [&] { return running(s, " app-server"); };
    s.start();
    s.both_see(1);
    std::vector<pid_t> first;
    ASSERT_TRUE(eventually([&] { return !(first = app_servers()).empty(); })) << s.server().output();
    if (c.key.empty()) {
      std::filesystem::create_directories(s.user_dir);
      fs::write_file(s.user_dir / "agent.json.new",
                     "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"sk-ant-api03-from-the-other-server\"\n}", 0600)
          .value();
      std::filesystem::rename(s.user_dir / "agent.json.new", s.user_dir / "agent.json");
    } else {
      s.type(c.key);
    }
    s.both_see(3);
    for (auto pid : first) EXPECT_TRUE(process_gone(pid)) << command_line(pid);

    s.start();
    s.both_see(1);
    std::vector<pid_t> next;
    ASSERT_TRUE(eventually([&] { return !(next = app_servers()).empty(); })) << s.server().output();
    EXPECT_EQ(next.size(), 1u);
    fs::write_file(confirmed, "").value();
    s.both_see(2);
    s.both_see(3);
  }
}

// A CLI whose first `--version` probe (the first start's) waits until the
// test lets it go on, and then fails when `fails`; every other call goes to
// the stand-in.
std::filesystem::path cli_with_a_held_first_probe(const std::filesystem::path& dir, const std::string& stand_in,
                                                  bool fails) {
  auto cli = dir / "cli";
  fs::write_file(cli,
                 std::string("#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "if [ \"$1\" = --version ] && rm \"$dir/slow\" 2>/dev/null; then\n"
                             "  : > \"$dir/probing\"\n"
                             "  while [ ! -e \"$dir/go\" ]; do sleep 0.1; done\n") +
                     (fails ? "  exit 1\n" : "") + "fi\nexec " + fixture(stand_in) + " \"$@\"\n",
                 0700)
      .value();
  fs::write_file(dir / "slow", "").value();
  return cli;
}

// The first phone starts the sign-in and its probe of the CLI is held; the
// second phone starts one too, both see it begin, and the held probe goes on.
void start_twice_the_first_held(SignIn& s, const std::filesystem::path& dir) {
  ASSERT_TRUE(s.first().control->send(messages::AgentLoginStart{}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "probing"); }, 60s));
  ASSERT_TRUE(s.second().control->send(messages::AgentLoginStart{}));
  s.both_see(1);
  fs::write_file(dir / "go", "").value();
}

// Two phones start the sign-in at nearly the same time, and the older start
// is the slower to find the CLI: the newer sign-in, whose link the phones
// show, must be the one that goes on and ends signed in.
TEST(SignInRace, AnOlderStartFinishingLateLeavesTheNewerSignIn) {
  struct Case {
    std::string agent;
    std::string variable;
    std::string cli;
    std::string started;
    // The user's last step: the code typed on the phone, or (empty) the
    // device code confirmed on the vendor's page.
    std::string code;
  } cases[] = {
      {"gemini", "VEMOR_GEMINI", "agy", "agent: přihlášení Gemini z aplikace začalo", "good-google-code"},
      {"codex", "VEMOR_CODEX", "codex", "agent: přihlášení Codexu z aplikace začalo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir hosts;
    // The first probe of the CLI waits until the test lets it go on.
    auto cli = cli_with_a_held_first_probe(hosts.path(), c.cli, false);
    auto host = hosts / (c.agent + ".mjs");
    std::filesystem::copy_file(fixture("agent_host.mjs"), host);
    auto confirmed = hosts / "confirmed";
    SignIn s(Env{{c.variable, cli.string()}, {"CODEX_STANDIN_HOLD", confirmed.string()}},
             {"--agent", "node", host.string()});
    ASSERT_NO_FATAL_FAILURE(start_twice_the_first_held(s, hosts.path()));
    // The older start either starts a sign-in of its own (logged) or, being
    // stale, starts none; give it the time to do the first.
    (void)eventually([&] { return s.server().count(c.started) == 2; }, 10s);
    if (c.code.empty()) {
      fs::write_file(confirmed, "").value();
    } else {
      ASSERT_TRUE(s.second().control->send(messages::AgentLoginCode{c.code}));
    }
    for (Phone* phone : {&s.first(), &s.second()}) {
      auto end = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase >= 3; }, 120s);
      ASSERT_TRUE(end) << s.server().output();
      EXPECT_EQ(end->phase, 3u) << end->message;
    }
  }
}

// The same race, the older start's probe getting no answer: the CLI is not
// missing for the newer sign-in, whose link and code the phones show, and
// no install may take its place on their screens.
TEST(SignInRace, AnOlderStartWhoseProbeFailsLateInstallsNothing) {
  struct Case {
    std::string agent;
    std::string variable;
    std::string cli;
    std::string installing;
    std::string code;
  } cases[] = {
      {"gemini", "VEMOR_GEMINI", "agy", "agent: Antigravity CLI chybí, instaluji ho", "good-google-code"},
      {"codex", "VEMOR_CODEX", "codex", "agent: Codex CLI chybí, instaluji ho", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir hosts;
    // The first probe waits until the test lets it go on, then fails.
    auto cli = cli_with_a_held_first_probe(hosts.path(), c.cli, true);
    auto host = hosts / (c.agent + ".mjs");
    std::filesystem::copy_file(fixture("agent_host.mjs"), host);
    auto confirmed = hosts / "confirmed";
    const char* path = std::getenv("PATH");
    // Installs, should one start, reach only the stand-ins and refuse.
    SignIn s(Env{{c.variable, cli.string()},
                 {"CODEX_STANDIN_HOLD", confirmed.string()},
                 {"PATH", fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
                 {"VEMOR_TEST_AGY_SCRIPT_URL", "{base}/agy/html"}},
             {"--agent", "node", host.string()});
    ASSERT_NO_FATAL_FAILURE(start_twice_the_first_held(s, hosts.path()));
    // Give the older start the time to begin an install.
    (void)eventually([&] { return s.server().count(c.installing) > 0; }, 10s);
    EXPECT_EQ(s.server().count(c.installing), 0u) << s.server().output();
    if (c.code.empty()) {
      fs::write_file(confirmed, "").value();
    } else {
      ASSERT_TRUE(s.second().control->send(messages::AgentLoginCode{c.code}));
    }
    for (Phone* phone : {&s.first(), &s.second()}) {
      std::vector<std::uint64_t> phases;
      auto end = phone->wait_control<AgentLogin>(
          [&](const AgentLogin& l) {
            phases.push_back(l.phase);
            return l.phase >= 3 && l.phase != 5;
          },
          120s);
      ASSERT_TRUE(end) << s.server().output();
      EXPECT_EQ(end->phase, 3u) << end->message;
      EXPECT_EQ(std::count(phases.begin(), phases.end(), 5u), 0) << s.server().output();
    }
  }
}

// A Codex sign-in started while the other phone chooses Claude: the start
// read Codex as the Agent and was still asking the CLI for its version when
// the switch went through, finding nothing to end. An app server started
// then would show the phones a device code for an Agent no longer chosen,
// and once confirmed start Claude's host again and show it signed in.
TEST(SignInRace, ACodexStartOvertakenByASwitchStartsNoAppServer) {
  TempDir bin;
  auto program = program_with_two_agents(bin);
  auto cli = cli_with_a_held_first_probe(bin.path(), "codex", false);
  auto confirmed = bin / "confirmed";
  fs::write_file(confirmed, "").value();
  SignIn s(Env{{"VEMOR_CODEX", cli.string()}, {"CODEX_STANDIN_HOLD", confirmed.string()}},
           {"--agent", "node", (bin / "agent-host" / "codex.mjs").string()}, program);
  ASSERT_TRUE(s.server().wait_for("agent: the host is ready", 60s)) << s.server().output();
  s.start();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "probing"); }, 60s));
  ASSERT_TRUE(s.second().control->send(messages::AgentChoose{"claude"}));
  ASSERT_EQ(s.server().wait_for_count("agent: the host is ready", 2), 2u) << s.server().output();
  fs::write_file(bin / "go", "").value();
  // The start goes on past its probe; a sign-in it started would end at
  // once (the code is confirmed), restarting the host.
  std::this_thread::sleep_for(3s);
  for (Phone* phone : {&s.first(), &s.second()}) {
    ASSERT_TRUE(phone->control->send(messages::Ping{}));
    ASSERT_TRUE(phone->wait_control<messages::Pong>()) << s.server().output();
  }
  for (auto pid : descendants(s.server().pid())) {
    EXPECT_EQ(command_line(pid).find(" app-server"), std::string::npos) << command_line(pid);
  }
  EXPECT_EQ(s.server().count("agent: přihlášení Codexu z aplikace začalo"), 0u) << s.server().output();
  EXPECT_EQ(s.server().count("agent: Agent přihlášený z aplikace"), 0u) << s.server().output();
  EXPECT_EQ(s.server().count("agent: the host is ready"), 2u) << s.server().output();
  EXPECT_NE(s.later_login().phase, 1u);
}

// Claude Code is being installed when the phone chooses another Agent: once
// that install ends, the sign-in goes on with the Agent now chosen, whose
// CLI nobody has installed yet. It is installed in turn (here the install
// is refused), never reported as installed and still not found.
TEST(SignInRace, AnInstallEndingAfterASwitchInstallsTheChosenAgentsCli) {
  struct Case {
    std::string agent;
    std::string failure;
  } cases[] = {
      {"codex", "Codex CLI se nepodařilo nainstalovat: "},
      {"gemini", "Antigravity CLI se nepodařilo nainstalovat: stažený soubor není instalační skript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir dir;
    auto npm_log = dir / "npm.log";
    auto release = dir / "release";
    const char* path = std::getenv("PATH");
    SignIn s(Env{{"VEMOR_CLAUDE", std::nullopt},
                 {"VEMOR_CODEX", std::nullopt},
                 {"VEMOR_GEMINI", std::nullopt},
                 {"PATH", fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
                 {"NPM_STANDIN_MODE", "hold-install"},
                 {"NPM_STANDIN_RELEASE", release.string()},
                 {"NPM_STANDIN_LOG", npm_log.string()},
                 {"VEMOR_TEST_AGY_SCRIPT_URL", "{base}/agy/html"}});
    s.start();
    s.both_see(5);
    ASSERT_TRUE(s.first().control->send(messages::AgentChoose{c.agent}));
    for (Phone* phone : {&s.first(), &s.second()}) {
      auto info = phone->wait_control<messages::AgentInfo>(
          [&](const messages::AgentInfo& i) { return i.agent == c.agent; }, 120s);
      ASSERT_TRUE(info) << s.server().output();
    }
    fs::write_file(release, "").value();
    for (Phone* phone : {&s.first(), &s.second()}) {
      std::vector<std::uint64_t> phases;
      auto end = phone->wait_control<AgentLogin>(
          [&](const AgentLogin& l) {
            phases.push_back(l.phase);
            return l.phase == 4;
          },
          120s);
      ASSERT_TRUE(end) << s.server().output();
      EXPECT_TRUE(end->message.starts_with(c.failure)) << end->message;
      EXPECT_EQ(std::count(phases.begin(), phases.end(), 5u), 1) << s.server().output();
    }
    EXPECT_TRUE(std::filesystem::exists(s.home / ".local" / "bin" / "claude"));
  }
}

// The other way round: the Antigravity CLI is being installed when the phone
// chooses Claude, whose CLI is missing too. Once that install ends, Claude
// Code is installed in turn and its sign-in starts; it was not the CLI just
// installed, so not finding it is no failure.
TEST(SignInRace, AnInstallEndingAfterASwitchToClaudeInstallsClaudeCode) {
  TempDir hosts;
  // The download of the install script waits until the test lets it go on.
  auto held = hosts / "held";
  std::filesystem::create_directories(held);
  fs::write_file(held / "curl",
                 "#!/bin/sh\n"
                 "dir=$(dirname \"$0\")\n"
                 "waited=0\n"
                 "while [ ! -e \"$dir/release\" ] && [ \"$waited\" -lt 6000 ]; do sleep 0.1; waited=$((waited + 1)); done\n"
                 "PATH=${PATH#\"$dir:\"} exec curl \"$@\"\n",
                 0700)
      .value();
  auto marker = hosts / "marker";
  const char* path = std::getenv("PATH");
  SignIn s(Env{{"VEMOR_CLAUDE", std::nullopt},
               {"VEMOR_GEMINI", std::nullopt},
               {"PATH", held.string() + ":" + fixture("npm_standin") + ":" + (path ? path : "/usr/bin:/bin")},
               {"VEMOR_TEST_AGY_SCRIPT_URL", "{base}/agy/ok"},
               {"AGY_INSTALL_MARKER", marker.string()}},
           gemini_host(hosts));
  s.start();
  s.both_see(5);
  ASSERT_TRUE(s.first().control->send(messages::AgentChoose{"claude"}));
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto info = phone->wait_control<messages::AgentInfo>(
        [](const messages::AgentInfo& i) { return i.agent == "claude"; }, 120s);
    ASSERT_TRUE(info) << s.server().output();
  }
  fs::write_file(held / "release", "").value();
  for (Phone* phone : {&s.first(), &s.second()}) {
    auto next = phone->wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase != 5; }, 120s);
    ASSERT_TRUE(next) << s.server().output();
    EXPECT_EQ(next->phase, 1u) << next->message;
  }
  EXPECT_EQ(read(marker), "installed\n");
  EXPECT_TRUE(std::filesystem::exists(s.home / ".local" / "bin" / "claude"));
}

TEST(GeminiSignIn, TheInstallerRunsOnlyATrustedShellScript) {
  struct Case {
    std::string url;
    std::string ca = "{vendors}/ca.pem";
    std::string message;
  } refused[] = {
      {"{base}/agy/ok", "{vendors}/untrusted.pem"},
      {"{http}/agy/ok"},
      {"{base}/agy/cut"},
      {"{base}/agy/html", "{vendors}/ca.pem", "Antigravity CLI se nepodařilo nainstalovat: stažený soubor není instalační skript"},
      {"{base}/agy/redirect-http"},
      // A server that sends without end and names no length: curl's own
      // bound on the size does not hold there.
      {"{base}/agy/endless", "{vendors}/ca.pem",
       "Antigravity CLI se nepodařilo nainstalovat: stažený soubor není instalační skript"},
  };
  for (const auto& c : refused) {
    TempDir hosts;
    auto marker = hosts / "marker";
    SignIn s(Env{{"VEMOR_TEST_AGY_SCRIPT_URL", c.url}, {"CURL_CA_BUNDLE", c.ca}, {"AGY_INSTALL_MARKER", marker.string()},
              {"VEMOR_GEMINI", std::nullopt}},
             gemini_host(hosts));
    s.start();
    s.both_see(5);
    auto failed = s.first().wait_control<AgentLogin>([](const AgentLogin& l) { return l.phase == 4; }, 120s);
    ASSERT_TRUE(failed) << c.url;
    EXPECT_TRUE(failed->message.starts_with("Antigravity CLI se nepodařilo nainstalovat: ")) << failed->message;
    if (!c.message.empty()) {
      EXPECT_EQ(failed->message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.url;
    // Nothing of the download is left in the Server's temporary folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(s.phones.r.dir / "tmp")) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
  }
  {
    // A script that installs no CLI: one download, then the failure.
    TempDir hosts;
    auto marker = hosts / "marker";
    SignIn s(Env{{"VEMOR_TEST_AGY_SCRIPT_URL", "{base}/agy/empty"}, {"AGY_INSTALL_MARKER", marker.string()},
              {"VEMOR_GEMINI", std::nullopt}},
             gemini_host(hosts));
    s.start();
    s.both_see(5);
    s.both_see(4, "Antigravity CLI se nainstalovalo, ale Server ho nenašel.");
    EXPECT_EQ(read(marker), "ran\n");
    auto requests = s.vendors.requests();
    EXPECT_EQ(requests.find("/agy/empty"), requests.rfind("/agy/empty"));
  }
  // The real script: installed, then the dialog shows its link.
  TempDir hosts;
  auto marker = hosts / "marker";
  SignIn s(Env{{"VEMOR_TEST_AGY_SCRIPT_URL", "{base}/agy/ok"}, {"AGY_INSTALL_MARKER", marker.string()},
            {"VEMOR_GEMINI", std::nullopt}},
           gemini_host(hosts));
  s.start();
  s.both_see(5);
  s.both_see(1);
  EXPECT_EQ(read(marker), "installed\n");
}

}  // namespace
}  // namespace vemor::testing::agent_login_test
