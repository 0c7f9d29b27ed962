// Setting the Agent up, driven as a person does: `setup-agent` and `start`
// on a real pseudo-terminal or in the background, with the Claude Code
// stand-in (tests/fixtures/claude) signed in or not, the sign-in files in a
// home directory of the test's own, and demo mode when the Agent is not
// ready.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kernel/src/guide/guide.h"
#include "kernel/src/messages/event.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/console.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace vemor::testing::agent_setup_test {
namespace {

using namespace std::chrono_literals;
using messages::Event;

std::string agent_host() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

std::string sha256(const std::string& text) {
  auto run = run_program({"/bin/sh", "-c", "printf %s \"$0\" | sha256sum | cut -c1-64", text});
  return run.out.substr(0, 64);
}

std::string read(const std::filesystem::path& path) { return fs::read_file(path).value_or("<none>"); }

unsigned mode_of(const std::filesystem::path& path) { return fs::file_mode(path).value_or(0) & 0777; }

// A test's own home, state directory, project and Claude Code stand-in.
struct Computer {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path state = dir / "state";
  std::filesystem::path project = dir / "project";
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path claude_state = dir / "claude-state";
  std::filesystem::path claude_log = dir / "claude.log";
  std::filesystem::path host_log = dir / "host.log";
  std::filesystem::path user_agent_json = home / ".config" / "vemor" / "agent.json";

  Computer() {
    for (const auto& d : {home, project, bin}) std::filesystem::create_directories(d);
    // `claude` on PATH too: the wizard's sign-in runs the bare name.
    std::filesystem::create_symlink(claude_stand_in(), bin / "claude");
  }

  // The stand-in's answer to `auth status`.
  void claude_says(std::string_view state_text) { fs::write_file(claude_state, state_text).value(); }

  RunOptions options(std::map<std::string, std::optional<std::string>> more = {}) const {
    RunOptions o;
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
             {"CLAUDE_STANDIN_STATE", claude_state.string()},
             {"CLAUDE_STANDIN_LOG", claude_log.string()},
             {"ANTHROPIC_API_KEY", std::nullopt},
             {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}};
    for (auto& [name, value] : more) o.env[name] = value;
    return o;
  }

  std::vector<std::string> setup_agent(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--state-dir", state.string(), "setup-agent", "--dir", project.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // `start` with the stand-in agent host.
  std::vector<std::string> start(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"--agent", "node", agent_host(), "log=" + host_log.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return start_args(project, state, all);
  }

  std::vector<std::string> claude_calls() const {
    std::vector<std::string> lines;
    std::ifstream in(claude_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Where a secret must never stand: a line the Server logged (`log`, from
// after the secret was typed), the command line of the Server or of what it
// runs (the live ones, and every call the stand-ins recorded), a file under
// the state directory or the home that others may read.
void expect_kept_private(const Computer& c, std::string_view log, std::optional<pid_t> server,
                         const std::string& secret) {
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  if (server) {
    auto pids = descendants(*server);
    pids.push_back(*server);
    for (pid_t pid : pids) EXPECT_EQ(command_line(pid).find(secret), std::string::npos) << command_line(pid);
  }
  // The stand-ins record their arguments as they were, the secrets as digests.
  EXPECT_EQ(read(c.claude_log).find(secret), std::string::npos);
  EXPECT_EQ(read(c.host_log).find(secret), std::string::npos);
  for (const auto& root : {c.state, c.home}) {
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || read(entry.path()).find(secret) == std::string::npos) continue;
      EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
    }
  }
}

TEST(SetupAgent, SignedInPrintsTheReadyLineOnly) {
  Computer c;
  auto run = run_server(c.setup_agent(), c.options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.\n");
  EXPECT_EQ(c.claude_calls().size(), 1u);
  EXPECT_EQ(c.claude_calls()[0], "auth status --json key=- token=-");
  // The state directory is made as `start` makes it.
  EXPECT_EQ(mode_of(c.state), 0700u);
  EXPECT_EQ(read(c.state / ".gitignore"), "*\n");
}

// The command's console texts are all it writes: only `start` logs, so a
// damaged agent.json or the sign-in test adds no log line to the wizard's
// output, whatever the log-filter variable asks for.
TEST(SetupAgent, WritesNoLogLine) {
  Computer c;
  std::filesystem::create_directory(c.state);
  std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
  fs::write_file(c.state / "agent.json", "{\"auth\":").value();
  auto run = run_server(c.setup_agent(), c.options({{"SPDLOG_LEVEL", "trace"}}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.\n");
  EXPECT_EQ(run.err, "");
}

TEST(SetupAgent, WithoutATerminalNothingIsChanged) {
  Computer c;
  for (std::string_view answer : {"false", "not json at all"}) {
    c.claude_says(answer == "false" ? "false" : R"({"loggedIn": "true"})");
    auto run = run_server(c.setup_agent(), c.options());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Nothing was changed.\n") << answer;
  }
  // No Claude Code at all.
  auto run = run_server(c.setup_agent(), c.options({{"VEMOR_CLAUDE", (c.dir / "none" / "claude").string()}}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Nothing was changed.\n");
  EXPECT_FALSE(std::filesystem::exists(c.user_agent_json));
  EXPECT_FALSE(std::filesystem::exists(c.state / "agent.json"));
}

TEST(SetupAgent, SignInAgainOpensTheWizard) {
  Computer c;
  Console console(c.setup_agent({"--sign-in"}), c.options());
  ASSERT_TRUE(console.wait_for("Choose [1/2], or leave it empty to decide later: ")) << console.output();
  console.type("");
  ASSERT_EQ(console.wait_exit(), 0);
  EXPECT_EQ(console.text(),
            "\nThe saved sign-in does not work any more.\n\nHow is the Agent to sign in?\n"
            "  1) Claude subscription — the sign-in opens in a browser\n"
            "  2) API key from https://console.anthropic.com/settings/keys\n"
            "Choose [1/2], or leave it empty to decide later: \n"
            "Fine. The Agent stays unavailable and `vemor-server start` will ask again.\nNothing was changed.\n");
}

TEST(SetupAgent, APastedKeyIsKeptPrivatelyAndReachesTheCli) {
  Computer c;
  c.claude_says("false");
  const std::string key = "sk-ant-api03-pasted-key-0123456789";
  Console console(c.setup_agent(), c.options({{"SPDLOG_LEVEL", "debug"}}));
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type(" 2 ");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type("   " + key + "  ");
  ASSERT_EQ(console.wait_exit(), 0);
  auto out = console.text();
  // Present but not signed in: no install question.
  EXPECT_EQ(out.find("Install Claude Code"), std::string::npos);
  EXPECT_NE(out.find("The key is kept in " + c.user_agent_json.string() + " and is readable only by you.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Claude Code is still not ready: Claude Code on this computer is not signed in."),
            std::string::npos)
      << out;

  EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + key + "\"\n}");
  EXPECT_EQ(mode_of(c.user_agent_json), 0600u);
  EXPECT_EQ(mode_of(c.user_agent_json.parent_path()), 0700u);
  EXPECT_EQ(read(c.state / "agent.json"), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"\"\n}");
  EXPECT_EQ(mode_of(c.state / "agent.json"), 0600u);

  auto calls = c.claude_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "auth status --json key=- token=-");
  EXPECT_EQ(calls[1], "auth status --json key=" + sha256(key) + " token=-");
  // Nor anywhere after it was typed: not in a log line.
  expect_kept_private(c, out.substr(out.find("The key is kept")), std::nullopt, key);
}

// A pasted line that is not text (a byte no UTF-8 holds) is no key: the
// wizard says nothing was entered instead of telling of a key kept that the
// file could never hold.
TEST(SetupAgent, APastedLineThatIsNotTextIsNoKey) {
  Computer c;
  c.claude_says("api-key");
  Console console(c.setup_agent(), c.options());
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type("2");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type("sk-ant-api03-\xff-pasted");
  ASSERT_EQ(console.wait_exit(), 0);
  auto out = console.text();
  EXPECT_TRUE(
      out.ends_with("Paste the API key: \nNothing entered. The Agent stays unavailable.\nNothing was changed.\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(c.user_agent_json));
  EXPECT_FALSE(std::filesystem::exists(c.state / "agent.json"));
  EXPECT_EQ(c.claude_calls().size(), 1u);
}

// A key pasted at the prompt is read as a password is: never drawn on the
// terminal, and the terminal echoes again afterwards, also when the wizard
// is ended by Ctrl-C while it waits for the key.
TEST(SetupAgent, APastedKeyIsNotShownOnTheTerminal) {
  Computer c;
  c.claude_says("false");
  const std::string key = "sk-ant-api03-not-on-screen";
  {
    Console console(c.setup_agent(), c.options());
    ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
    console.type("2");
    ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
    console.type(key);
    ASSERT_EQ(console.wait_exit(), 0);
    auto out = console.text();
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    // The Enter still moves to the next line.
    EXPECT_NE(out.find("Paste the API key: \nThe key is kept in "), std::string::npos) << out;
    EXPECT_NE(read(c.user_agent_json).find(key), std::string::npos);
  }

  // The terminal's settings before and after a run ended at the key prompt;
  // the shell outlives the Ctrl-C that the terminal sends to both.
  auto options = c.options();
  options.program = "/bin/sh";
  std::vector<std::string> args{"-c", "stty -g; trap : INT; \"$0\" \"$@\"; echo \"ended $?\"; stty -g",
                                server_binary().string()};
  for (auto& a : c.setup_agent()) args.push_back(a);
  Console console(args, options);
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type("2");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type("sk-half\x03");
  ASSERT_EQ(console.wait_exit(), 0) << console.output();
  auto out = console.text();
  EXPECT_EQ(out.find("sk-half"), std::string::npos) << out;
  auto lines = text::split(text::trim(out), '\n');
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(text::trim(lines[lines.size() - 2]), "ended " + std::to_string(128 + SIGINT)) << out;
  EXPECT_EQ(text::trim(lines.back()), text::trim(lines.front())) << out;
}

// The sign-in runs Claude Code where the check found it: on PATH, in
// ~/.local/bin (where npm's per-user install puts it) or through VEMOR_CLAUDE.
TEST(SetupAgent, TheSubscriptionHandsTheConsoleToTheCli) {
  struct Case {
    const char* where;
    bool on_path;
    bool local_bin;
    bool variable;
  } cases[] = {
      {"on PATH", true, false, false},
      {"in ~/.local/bin", false, true, false},
      {"through VEMOR_CLAUDE", false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.where);
    Computer c;
    c.claude_says("false");
    std::map<std::string, std::optional<std::string>> env{{"VEMOR_CLAUDE", std::nullopt}};
    if (!k.on_path) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    if (k.local_bin) {
      std::filesystem::create_directories(c.home / ".local/bin");
      std::filesystem::create_symlink(claude_stand_in(), c.home / ".local/bin/claude");
    }
    if (k.variable) env["VEMOR_CLAUDE"] = claude_stand_in().string();
    Console console(c.setup_agent(), c.options(env));
    ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
    console.type("1");
    ASSERT_TRUE(console.wait_for("Opening the browser for the sign-in...")) << console.output();
    console.type("ok");
    ASSERT_EQ(console.wait_exit(), 0);
    auto out = console.text();
    EXPECT_NE(out.find("Claude Code takes over now — finish the sign-in and come back.\n"), std::string::npos);
    EXPECT_NE(out.find("Signed in.\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(
        "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.\n"))
        << out;
    EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"subscription\"\n}");
    auto calls = c.claude_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "auth login key=- token=-");
  }
}

// Signing in again keeps where Claude Code and node were found: the sign-in
// is what changed, and a Claude Code that only the stored setup names is
// still found at the next start. A path the wizard installed replaces it.
TEST(SetupAgent, SigningInAgainKeepsTheStoredPaths) {
  Computer c;
  auto other = c.dir / "elsewhere" / "claude";
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file(claude_stand_in(), other);
  auto node_dir = c.dir / "node" / "bin";
  std::filesystem::create_directories(node_dir);
  std::filesystem::remove(c.bin / "claude");
  auto env = c.options({{"VEMOR_CLAUDE", std::nullopt}, {"PATH", c.bin.string() + ":/usr/local/bin:/usr/bin:/bin"}});
  std::filesystem::create_directories(c.state);
  std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
  const std::string paths = ",\n  \"claude\": \"" + other.string() + "\",\n  \"node\": \"" + node_dir.string() + "\"\n}";
  fs::write_file(c.state / "agent.json", "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"sk-expired\"" + paths, 0600)
      .value();
  c.claude_says("false");
  {
    Console console(c.setup_agent(), env);
    ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
    console.type("2");
    ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
    console.type("sk-fresh");
    ASSERT_EQ(console.wait_exit(), 0);
    EXPECT_EQ(console.text().find("Claude Code is not on this computer"), std::string::npos) << console.text();
  }
  EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"sk-fresh\"" + paths);
  EXPECT_EQ(read(c.state / "agent.json"), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"\"" + paths);
  // The next run finds the stored Claude Code again and asks it.
  c.claude_says("true");
  auto calls = c.claude_calls().size();
  auto run = run_server(c.setup_agent(), env);
  EXPECT_EQ(run.out, "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.\n");
  ASSERT_EQ(c.claude_calls().size(), calls + 1);
  EXPECT_EQ(c.claude_calls().back(), "auth status --json key=" + sha256("sk-fresh") + " token=-");
}

// A key that could be saved nowhere (here a folder stands in each file's
// place, as a full disk would refuse it too) is gone when the Server starts
// again: the verdict says so instead of sending the user back to restart.
TEST(SetupAgent, ASignInThatCouldNotBeSavedIsNotReady) {
  Computer c;
  std::filesystem::create_directories(c.state / "agent.json");
  std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(c.user_agent_json);
  c.claude_says("api-key");
  Console console(c.setup_agent(), c.options());
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type("2");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type("sk-nowhere");
  ASSERT_EQ(console.wait_exit(), 0);
  EXPECT_TRUE(console.text().ends_with("Claude Code is still not ready: the sign-in could not be saved in " +
                                       c.user_agent_json.string() +
                                       ", and the Server would start without it.\n"))
      << console.text();
  // Saved, the same key is ready.
  std::filesystem::remove(c.user_agent_json);
  Console again(c.setup_agent(), c.options());
  ASSERT_TRUE(again.wait_for("Choose [1/2]")) << again.output();
  again.type("2");
  ASSERT_TRUE(again.wait_for("Paste the API key: ")) << again.output();
  again.type("sk-nowhere");
  ASSERT_EQ(again.wait_exit(), 0);
  EXPECT_TRUE(again.text().ends_with(
      "Claude Code is ready and signed in. Go back to the vemor window and restart the Server there.\n"))
      << again.text();
}

TEST(SetupAgent, ARefusedSignInSavesNothing) {
  Computer c;
  c.claude_says("false");
  Console console(c.setup_agent(), c.options());
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type("1");
  ASSERT_TRUE(console.wait_for("Opening the browser")) << console.output();
  console.type("no");
  ASSERT_EQ(console.wait_exit(), 0);
  EXPECT_NE(console.text().find("The sign-in did not go through (1).\nNothing was changed.\n"), std::string::npos)
      << console.text();
  EXPECT_FALSE(std::filesystem::exists(c.user_agent_json));
}

TEST(SetupAgent, WithoutAUsableNodeNothingIsInstalled) {
  struct Case {
    std::string node;  // what `node --version` does
    std::string has;   // how the wizard names it
  } cases[] = {
      {"echo v17.9.1", "node 17"},
      // Answers without end: cut off, it counts as no answer.
      {"exec yes v20.0.0", "none"},
  };
  for (const auto& k : cases) {
    Computer c;
    fs::write_file(c.bin / "node", "#!/bin/sh\n" + k.node + "\n", 0755).value();
    std::filesystem::remove(c.bin / "claude");
    Console console(c.setup_agent(), c.options({{"VEMOR_CLAUDE", std::nullopt}, {"PATH", c.bin.string() + ":/bin"}}));
    ASSERT_TRUE(console.wait_for("Download node into your home directory? [Y/n] ", 120s)) << console.output();
    console.type("");
    ASSERT_EQ(console.wait_exit(), 0);
    EXPECT_EQ(console.text(),
              "\nClaude Code is not on this computer — the Agent has nothing to work with.\n"
              "Installing it needs node 18 or newer, and this computer has " + k.has + ".\n"
              "Download node into your home directory? [Y/n] \nDownloading node…\n"
              "Downloading node did not go through (node is not downloaded for linux).\n"
              "Install node 18 or newer by hand and start the Server again.\nNothing was changed.\n");
    EXPECT_FALSE(std::filesystem::exists(c.home / ".local")) << k.node;
  }
}

// --- start -------------------------------------------------------------------

// A phone past Hello: what Welcome and AgentInfo said, and its streams.
struct Welcomed {
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
  std::optional<ConversationChannel> conversation;
  messages::Welcome welcome;
  messages::AgentInfo info;
};

Welcomed welcomed_phone(RunningServer& r, const identity::ServerIdentity& id) {
  Welcomed phone;
  auto client = connect_client(r.rt, r.port, r.fingerprint, id);
  EXPECT_TRUE(client) << client.error().joined();
  if (!client) return phone;
  phone.client = std::move(*client);
  auto control = ControlChannel::open(r.rt, *phone.client);
  EXPECT_TRUE(control);
  if (!control) return phone;
  phone.control.emplace(std::move(*control));
  EXPECT_TRUE(phone.control->hello(pairing_token(r.server->pairing_code().value()), 1, "en"));
  auto welcome = phone.control->recv();
  if (const auto* w = welcome ? as<messages::Welcome>(*welcome) : nullptr) phone.welcome = *w;
  auto info = phone.control->recv();
  if (const auto* i = info ? as<messages::AgentInfo>(*info) : nullptr) phone.info = *i;
  auto conversation = ConversationChannel::open(r.rt, *phone.client);
  EXPECT_TRUE(conversation);
  if (conversation) phone.conversation.emplace(std::move(*conversation));
  return phone;
}

// The events of a Conversation stream until one holds `last`.
std::vector<Event> events_until(ConversationChannel& stream, const std::function<bool(const Event&)>& last) {
  std::vector<Event> events;
  while (true) {
    auto message = stream.recv(60s);
    if (!message || !*message) {
      ADD_FAILURE() << "the awaited event did not come; " << events.size() << " came";
      return events;
    }
    if (auto* event = std::get_if<Event>(&**message)) {
      events.push_back(*event);
      if (last(*event)) return events;
    }
  }
}

bool turn_finished(const Event& e) { return std::holds_alternative<messages::TurnFinished>(e.kind); }

TEST(AgentAtStart, DemoModeWhenNotSignedIn) {
  Computer c;
  c.claude_says("false");
  RunningServer r;
  // The guide speaks the language of the Server's environment.
  r.start({"--agent", "node", agent_host(), "log=" + c.host_log.string()},
          c.options({{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}}));
  auto& server = *r.server;
  ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
  auto out = server.output();
  EXPECT_NE(out.find(" INFO vemor_server: server: the Agent asks for permission before writing and running"),
            std::string::npos);
  EXPECT_NE(out.find(" WARN vemor_server: server: the Agent is unavailable — Claude Code on this computer is not "
                     "signed in. Run `claude auth login` and restart the Server."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO vemor_server: server: Documents and Preview run over " +
                     std::filesystem::canonical(r.project()).string() + ", Prompts are answered by the guide"),
            std::string::npos)
      << out;

  auto phone = welcomed_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(phone.conversation);
  EXPECT_FALSE(phone.info.available);
  EXPECT_EQ(phone.info.reason, "Claude Code na počítači se Serverem není přihlášený.");
  auto status = r.run({"status"});
  EXPECT_NE(status.out.find("(Claude Code na počítači se Serverem není přihlášený.)"), std::string::npos) << status.out;

  // One welcome Conversation: prompt, reply and summary in the guide's language.
  ASSERT_EQ(phone.welcome.conversation.size(), 1u);
  auto id = phone.welcome.conversation[0].id;
  ASSERT_TRUE(phone.conversation->send(messages::Attach{id, 0, 0}));
  auto welcome_events = events_until(*phone.conversation, turn_finished);
  ASSERT_EQ(welcome_events.size(), 3u);
  EXPECT_EQ(welcome_events[0].kind,
            (messages::AgentEvent{messages::PromptAccepted{guide::welcome_prompt("en"), 0, 0}}));
  EXPECT_TRUE(std::holds_alternative<messages::TextDelta>(welcome_events[1].kind));
  EXPECT_EQ(std::get<messages::TurnFinished>(welcome_events[2].kind).summary, guide::welcome_summary("en"));

  // The guide answers a Prompt; the host never sees it.
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "hello guide", .request_id = 7, .conversation = id}));
  auto answer = events_until(*phone.conversation, turn_finished);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0].kind, (messages::AgentEvent{messages::PromptAccepted{"hello guide", 7, 0}}));
  EXPECT_EQ(read(c.host_log).find("hello guide"), std::string::npos);
}

// The paragraphs in which the guide's answer reaches the phone: split at
// every blank line, each but the last keeping it, the last trimmed at its end.
std::vector<std::string> guide_paragraphs(std::string_view answer) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (auto at = answer.find("\n\n"); at != std::string_view::npos; at = answer.find("\n\n", start)) {
    pieces.emplace_back(answer.substr(start, at - start + 2));
    start = at + 2;
  }
  std::string last(answer.substr(start));
  while (!last.empty() && std::string_view(" \t\r\n").find(last.back()) != std::string_view::npos) last.pop_back();
  pieces.push_back(std::move(last));
  return pieces;
}

std::string demo_file(std::string_view language, std::string_view path) {
  for (const auto& [name, content] : guide::demo_for_language(language).files) {
    if (name == path) return std::string(content);
  }
  ADD_FAILURE() << "no demo file " << path;
  return {};
}

// In demo mode the guide answers from the environment's language, whatever
// the start-up's language named the welcome Conversation in: a topic's answer
// when the Prompt holds one of its titles in any language (Czech titles
// first), else how to sign the Agent in; paragraph by paragraph, with the
// Prompt accepted without its attachments, and never an error to the phones.
TEST(AgentAtStart, TheGuideAnswersEachPromptInTheEnvironmentsLanguage) {
  Computer c;
  c.claude_says("false");
  RunningServer r;
  r.start({"--agent", "node", agent_host(), "log=" + c.host_log.string()},
          c.options({{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "fr_FR.UTF-8"}, {"VEMOR_LANG", "cs"}}));
  ASSERT_TRUE(r.server->wait_for("agent: the host is ready", 60s)) << r.server->output();
  auto phone = welcomed_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(phone.conversation);
  ASSERT_EQ(phone.welcome.conversation.size(), 1u);
  auto id = phone.welcome.conversation[0].id;
  ASSERT_TRUE(phone.conversation->send(messages::Attach{id, 0, 0}));
  auto welcome = events_until(*phone.conversation, turn_finished);
  ASSERT_FALSE(welcome.empty());
  EXPECT_EQ(welcome.front().kind, (messages::AgentEvent{messages::PromptAccepted{guide::welcome_prompt("cs"), 0, 0}}));
  std::uint64_t seq = welcome.back().seq;

  auto not_logged_in = guide::text(guide::language_table("de"), "not-logged-in");
  ASSERT_FALSE(not_logged_in.empty());
  struct Case {
    std::string prompt;
    std::string answer;
  };
  std::vector<Case> cases{
      {"Tell me: What data costs", std::string(guide::demo_for_language("de").topic_texts[1])},
      {"What data costs? Jak to celé funguje?", demo_file("de", "docs/explanations/how-it-all-works.md")},
      {"Vítej: Proč Agent běží na počítači", std::string(guide::demo_for_language("de").topic_texts[0])},
      {"what data costs", not_logged_in},
      {"", not_logged_in},
      {" \n\n ", not_logged_in},
  };
  std::uint32_t request = 40;
  for (const auto& k : cases) {
    ++request;
    ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = k.prompt, .request_id = request}));
    auto events = events_until(*phone.conversation, turn_finished);
    std::vector<Event> expected{Event{++seq, messages::PromptAccepted{k.prompt, request, 0}}};
    for (auto& piece : guide_paragraphs(k.answer)) expected.push_back(Event{++seq, messages::TextDelta{piece}});
    expected.push_back(Event{++seq, messages::TurnFinished{"Ukázkový režim", std::nullopt, std::nullopt}});
    EXPECT_EQ(events, expected) << k.prompt;
    seq = events.empty() ? seq : events.back().seq;
  }

  // A picture is taken and left where it lies; the guide counts no attachment.
  auto png = fs::read_file(source_dir() / "tests/fixtures/images/pixel.png").value();
  ASSERT_TRUE(phone.conversation->send(
      messages::Prompt{.text = "Co stojí data", .attachment_count = 1, .request_id = 60, .conversation = id}));
  ASSERT_TRUE(phone.conversation->send(messages::PromptChunk{60, 0, Bytes(png.begin(), png.end()), true}));
  auto events = events_until(*phone.conversation, turn_finished);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, (messages::AgentEvent{messages::PromptAccepted{"Co stojí data", 60, 0}}));
  EXPECT_EQ(std::get<messages::TextDelta>(events[1].kind).text,
            guide_paragraphs(guide::demo_for_language("de").topic_texts[1]).front());
  std::size_t pictures = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(r.state() / "attachments")) {
    pictures += entry.is_regular_file();
  }
  EXPECT_EQ(pictures, 1u);

  // No Prompt was refused, and none reached the host.
  ASSERT_TRUE(phone.control->send(messages::UsageRequest{60}));
  auto seen = phone.control->recv_until(
      [](const messages::ControlMessage& m) {
        EXPECT_FALSE(std::holds_alternative<messages::Error>(m)) << messages::describe(m);
        return std::holds_alternative<messages::UsageState>(m);
      },
      60s);
  EXPECT_TRUE(seen) << seen.error().joined();
  EXPECT_EQ(read(c.host_log).find("\"type\":\"prompt\""), std::string::npos);
}

TEST(AgentAtStart, SignedInRunsTheAgent) {
  Computer c;
  RunningServer r;
  r.start({"--agent", "node", agent_host(), "log=" + c.host_log.string()}, c.options());
  auto& server = *r.server;
  ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
  auto out = server.output();
  EXPECT_EQ(out.find("Prompts are answered by the guide"), std::string::npos) << out;
  EXPECT_EQ(out.find("the Agent is unavailable"), std::string::npos) << out;
  auto phone = welcomed_phone(r, identity::generate("phone").value());
  ASSERT_TRUE(phone.conversation);
  EXPECT_TRUE(phone.welcome.conversation.empty());
  EXPECT_TRUE(phone.info.available);
  ASSERT_TRUE(phone.conversation->send(messages::Attach{}));
  ASSERT_TRUE(phone.conversation->send(messages::Prompt{.text = "text:from-the-phone", .request_id = 1}));
  auto events = events_until(*phone.conversation, turn_finished);
  std::string text;
  for (const auto& e : events) {
    if (auto* delta = std::get_if<messages::TextDelta>(&e.kind)) text += delta->text;
  }
  EXPECT_EQ(text, "from-the-phone");
  EXPECT_NE(read(c.host_log).find("text:from-the-phone"), std::string::npos);
}

TEST(AgentAtStart, InATerminalTheWizardThenTheApprovalsQuestion) {
  Computer c;
  c.claude_says("api-key");
  const std::string key = "sk-ant-at-start-42";
  auto args = c.start();
  args.insert(args.begin(), {"--lang", "cs"});
  Console console(args, c.options({{"LC_ALL", "en_US.UTF-8"}, {"SPDLOG_LEVEL", "debug"}}));
  ASSERT_TRUE(console.wait_for("Vyber [1/2]")) << console.output();
  console.type("2");
  ASSERT_TRUE(console.wait_for("Vlož API klíč: ")) << console.output();
  auto before_key = console.size();
  console.type(key);
  // The hint follows the configured value: approvals on, so "no" is the default.
  ASSERT_TRUE(console.wait_for("[a/N]", 60s, before_key)) << console.output();
  auto before_answer = console.size();
  console.type("ano");
  ASSERT_TRUE(console.wait_for("server: approvals off — the Agent writes and runs without asking", 60s, before_answer))
      << console.output();
  ASSERT_TRUE(console.wait_for("agent: the host is ready")) << console.output();
  auto out = console.text();
  EXPECT_NE(out.find("server: the Agent is set up and signed in"), std::string::npos) << out;
  EXPECT_EQ(out.find("Prompts are answered by the guide"), std::string::npos) << out;
  // The second question reached the stand-in with the key.
  auto calls = c.claude_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "auth status --json key=" + sha256(key) + " token=-");
  // The host got the key and approvals off.
  auto host = read(c.host_log);
  EXPECT_NE(host.find("\"ANTHROPIC_API_KEY\":\"sha256:" + sha256(key) + "\""), std::string::npos) << host;
  EXPECT_NE(host.find("\"VEMOR_NO_APPROVALS\":\"1\""), std::string::npos);
  // Past its echo the key stands nowhere, the running host's command line included.
  auto typed = console.output();
  expect_kept_private(c, typed.substr(typed.find(key, before_key) + key.size()), console.pid(), key);
  kill(console.pid(), SIGTERM);
  EXPECT_EQ(console.wait_exit(), 0);
}

// A stored key or token that stopped working, replaced in the wizard by the
// subscription: Claude Code is asked again, and the Agent runs, without the
// old one, which would sign it in with what just failed.
TEST(AgentAtStart, TheSubscriptionChosenInTheWizardReplacesTheStoredSignIn) {
  struct Case {
    const char* tag;
    const char* field;
  } cases[] = {{"api-key", "api_key"}, {"oauth-token", "token"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    Computer c;
    const std::string old = std::string("sk-ant-revoked-") + k.field;
    std::filesystem::create_directories(c.state);
    std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
    fs::write_file(c.state / "agent.json",
                   std::string("{\"auth\": \"") + k.tag + "\", \"" + k.field + "\": \"" + old + "\"}", 0600)
        .value();
    c.claude_says("false");
    Console console(c.start(), c.options());
    ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
    console.type("1");
    ASSERT_TRUE(console.wait_for("Opening the browser for the sign-in...")) << console.output();
    console.type("ok");
    ASSERT_TRUE(console.wait_for("[y/N]")) << console.output();
    console.type("");
    ASSERT_TRUE(console.wait_for("agent: the host is ready")) << console.output();
    EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"subscription\"\n}");
    auto calls = c.claude_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "auth status --json key=- token=-");
    auto host = read(c.host_log);
    EXPECT_EQ(host.find(sha256(old)), std::string::npos) << host;
    kill(console.pid(), SIGTERM);
    EXPECT_EQ(console.wait_exit(), 0);
  }
}

TEST(AgentAtStart, AStoredPathAndTokenAreApplied) {
  Computer c;
  // Another stand-in, named only by the stored setup.
  auto other = c.dir / "elsewhere" / "claude";
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file(claude_stand_in(), other);
  const std::string token = "sk-ant-oat01-stored-token";
  // No other Claude Code to be found: only the stored one can answer.
  std::filesystem::remove(c.bin / "claude");
  auto nowhere = std::pair<const std::string, std::optional<std::string>>{"VEMOR_CLAUDE",
                                                                          (c.dir / "none" / "claude").string()};
  std::filesystem::create_directories(c.state);
  std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
  fs::write_file(c.state / "agent.json",
                 "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"" + token + "\",\n  \"claude\": \"" + other.string() +
                     "\"\n}",
                 0600)
      .value();
  ServerProcess server(c.start(), c.options({{"SPDLOG_LEVEL", "debug"}, nowhere}));
  ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
  auto calls = c.claude_calls();
  ASSERT_EQ(calls.size(), 1u) << server.output();
  EXPECT_EQ(calls[0], "auth status --json key=- token=" + sha256(token));
  auto host = read(c.host_log);
  // "--claude <path>" appended once; the token in the host's environment.
  EXPECT_NE(host.find("\"argv\":[\"log=" + c.host_log.string() + "\",\"--claude\",\"" + other.string() + "\"]"),
            std::string::npos)
      << host;
  EXPECT_NE(host.find("\"CLAUDE_CODE_OAUTH_TOKEN\":\"sha256:" + sha256(token) + "\""), std::string::npos) << host;
  // Moved on this first run: the token per user, the state copy emptied.
  EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"" + token +
                                         "\",\n  \"claude\": \"" + other.string() + "\"\n}");
  EXPECT_EQ(read(c.state / "agent.json"), "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"\",\n  \"claude\": \"" +
                                              other.string() + "\"\n}");
  EXPECT_EQ(mode_of(c.user_agent_json), 0600u);
  // Not logged, and not on the Server's, the host's or the stand-in's command line.
  expect_kept_private(c, server.output(), server.pid(), token);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);

  // The second run takes the token from the per-user copy.
  ServerProcess again(c.start(), c.options({nowhere}));
  ASSERT_TRUE(again.wait_for("agent: the host is ready", 60s)) << again.output();
  EXPECT_EQ(c.claude_calls().back(), "auth status --json key=- token=" + sha256(token));
}

TEST(AgentAtStart, TheGeminiKeyMovesToTheDevice) {
  Computer c;
  // A Gemini host: the stand-in under the script name the Server tells Agents by.
  auto gemini = c.dir / "hosts" / "gemini.mjs";
  std::filesystem::create_directories(gemini.parent_path());
  std::filesystem::copy_file(agent_host(), gemini);
  const std::string key = "AIza-gemini-device-key";
  std::filesystem::create_directories(c.state);
  std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
  fs::write_file(c.state / "agent-choice.json", "{\"agent\": \"gemini\", \"gemini_api_key\": \"" + key + "\"}").value();
  // The per-user directory exists already, open to others.
  std::filesystem::create_directories(c.user_agent_json.parent_path());
  std::filesystem::permissions(c.user_agent_json.parent_path(), std::filesystem::perms(0755));
  c.claude_says("false");
  ServerProcess server(start_args(c.project, c.state, {"--agent", "node", gemini.string(), "log=" + c.host_log.string()}),
                       c.options({{"SPDLOG_LEVEL", "debug"}}));
  ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
  auto keys = c.home / ".config" / "vemor" / "agent-keys.json";
  EXPECT_EQ(read(keys), "{\n  \"gemini_api_key\": \"" + key + "\"\n}");
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(mode_of(keys.parent_path()), 0700u);
  EXPECT_EQ(read(c.state / "agent-choice.json"), "{\n  \"agent\": \"gemini\"\n}");
  // Claude Code is not asked for another Agent; no demo mode.
  EXPECT_TRUE(c.claude_calls().empty());
  EXPECT_EQ(server.output().find("Prompts are answered by the guide"), std::string::npos);
  auto host = read(c.host_log);
  EXPECT_NE(host.find("\"GEMINI_API_KEY\":\"sha256:" + sha256(key) + "\""), std::string::npos) << host;
  expect_kept_private(c, server.output(), server.pid(), key);
}

// The most the process ever held, in bytes.
std::size_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(AgentAtStart, AnEndlessCliIsLeftBehind) {
  // Reading the endless output frees memory all the while, which the
  // sanitizer holds back up to its quarantine: at its default size that alone
  // reads as hundreds of megabytes. Both runs get a small one of their own,
  // whatever this process was started with.
  const std::string asan = asan_options_with_quarantine(4);
  // The same Server with a quiet CLI: the sanitizers' own memory is the floor.
  std::size_t floor = 0;
  {
    Computer c;
    ServerProcess server(c.start(), c.options({{"ASAN_OPTIONS", asan}}));
    ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
    floor = peak_resident(server.pid());
  }
  for (std::string_view hostile : {"endless", "hang"}) {
    Computer c;
    c.claude_says(hostile);
    ServerProcess server(c.start(), c.options({{"SPDLOG_LEVEL", "debug"}, {"ASAN_OPTIONS", asan}}));
    ASSERT_TRUE(server.wait_for("DEBUG server::login: login: `" + claude_stand_in().string() +
                                    " auth status` did not answer, treating it as fine",
                                120s))
        << server.output();
    ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
    EXPECT_EQ(server.output().find("Prompts are answered by the guide"), std::string::npos);
    auto peak = peak_resident(server.pid());
    EXPECT_LE(peak, floor + (64u << 20)) << hostile << ": " << peak / 1048576 << " MiB, the floor "
                                         << floor / 1048576 << " MiB";
  }
}

TEST(AgentSecrets, AKeyWhereTheTagGoesIsNotQuoted) {
  const std::string key = "sk-ant-api03-pasted-in-the-wrong-place";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"{\"auth\": \"" + key + "\"}", "unknown variant `***`"},
      // The key alone, pasted as the whole file.
      {"\"" + key + "\"\n", "invalid type: string `***`"},
  };
  for (const auto& k : cases) {
    Computer c;
    std::filesystem::create_directories(c.user_agent_json.parent_path());
    fs::write_file(c.user_agent_json, k.file, 0600).value();
    auto run = run_server(c.setup_agent(), c.options({{"SPDLOG_LEVEL", "debug"}, {"NO_COLOR", "1"}}));
    EXPECT_EQ(run.status, 0);
    auto all = run.out + run.err;
    EXPECT_EQ(all.find(key), std::string::npos) << all;

    // `start` logs why it asks again, with the key masked.
    ServerProcess server(c.start(), c.options({{"SPDLOG_LEVEL", "debug"}}));
    EXPECT_TRUE(server.wait_for(" WARN server::zprovozneni: agent: " + c.user_agent_json.string() +
                                " cannot be read (" + k.error))
        << server.output();
    ASSERT_TRUE(server.wait_for("server: listening on")) << server.output();
    EXPECT_EQ(server.output().find(key), std::string::npos) << server.output();
  }
}

// A setup-agent whose save dies part way: the file it replaces stays whole.
TEST(AgentSecrets, AKillWhileSavingLeavesTheOldSignIn) {
  Computer c;
  const std::string old_key = "sk-old";
  std::filesystem::create_directories(c.user_agent_json.parent_path());
  auto old_text = "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + old_key + "\"\n}";
  fs::write_file(c.user_agent_json, old_text, 0600).value();
  c.claude_says("false");
  const std::string new_key(600, 'k');
  auto options = c.options();
  options.program = "/usr/bin/prlimit";
  std::vector<std::string> args{"--fsize=300", server_binary().string()};
  for (auto& a : c.setup_agent()) args.push_back(a);
  Console console(args, options);
  ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
  console.type("2");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type(new_key);
  EXPECT_EQ(console.wait_exit(), 128 + SIGXFSZ) << console.output();
  EXPECT_EQ(read(c.user_agent_json), old_text);

  // The old sign-in is still read.
  c.claude_says("true");
  auto ready = run_server(c.setup_agent(), c.options());
  EXPECT_NE(ready.out.find("ready and signed in"), std::string::npos);
  EXPECT_EQ(c.claude_calls().back(), "auth status --json key=" + sha256(old_key) + " token=-");

  // The next save goes through.
  c.claude_says("false");
  Console again(c.setup_agent(), c.options());
  ASSERT_TRUE(again.wait_for("Choose [1/2]")) << again.output();
  again.type("2");
  ASSERT_TRUE(again.wait_for("Paste the API key: ")) << again.output();
  again.type(new_key);
  ASSERT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(read(c.user_agent_json), "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + new_key + "\"\n}");
}

// No group- or other-readable file under the state directory or the home,
// after the runs that save sign-ins.
TEST(AgentSecrets, NoReadableFileHoldsASecret) {
  Computer c;
  c.claude_says("false");
  const std::string key = "sk-ant-api03-private-check";
  {
    Console console(c.setup_agent(), c.options({{"SPDLOG_LEVEL", "debug"}}));
    ASSERT_TRUE(console.wait_for("Choose [1/2]")) << console.output();
    console.type("2");
    ASSERT_TRUE(console.wait_for("Paste the API key: "));
    console.type(key);
    ASSERT_EQ(console.wait_exit(), 0);
    auto out = console.text();
    expect_kept_private(c, out.substr(out.find("The key is kept")), std::nullopt, key);
  }
  ServerProcess server(c.start(), c.options({{"SPDLOG_LEVEL", "debug"}}));
  ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
  expect_kept_private(c, server.output(), server.pid(), key);
}

// The agent host's error output and the lines it writes that are no message
// go into the log; a host (or a tool of the Agent's) that fails quoting its
// environment must not carry the sign-in it was given there.
TEST(AgentSecrets, AHostQuotingItsEnvironmentLeavesNoSecretInTheLog) {
  struct Case {
    std::string variable;
    std::string secret;
    // Exported in the shell that starts the Server, which hands it on to
    // the host as it stands.
    bool inherited = false;
  } cases[] = {
      {"ANTHROPIC_API_KEY", "sk-ant-api03-SECRETechoedkey41d7"},
      {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-SECRETechoedtoken9c2e"},
      {"GEMINI_API_KEY", "AIza-SECRETechoedgeminikey5b8f"},
      {"ANTHROPIC_API_KEY", "sk-ant-api03-SECRETexportedkey7e30", true},
      {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-SECRETexportedtoken02af", true},
      {"GEMINI_API_KEY", "AIza-SECRETexportedgeminikey66c1", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.variable + (k.inherited ? " (exported)" : ""));
    Computer c;
    std::filesystem::path host = agent_host();
    std::map<std::string, std::optional<std::string>> environment{{"SPDLOG_LEVEL", "trace"}};
    if (k.inherited) {
      environment[k.variable] = k.secret;
    } else if (k.variable == "GEMINI_API_KEY") {
      // A Gemini host: the stand-in under the script name the Server tells Agents by.
      host = c.dir / "hosts" / "gemini.mjs";
      std::filesystem::create_directories(host.parent_path());
      std::filesystem::copy_file(agent_host(), host);
      std::filesystem::create_directories(c.state);
      std::filesystem::permissions(c.state, std::filesystem::perms::owner_all);
      fs::write_file(c.state / "agent-choice.json", "{\"agent\": \"gemini\", \"gemini_api_key\": \"" + k.secret + "\"}")
          .value();
    } else {
      std::filesystem::create_directories(c.user_agent_json.parent_path());
      auto setup = k.variable == "ANTHROPIC_API_KEY"
                       ? "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"" + k.secret + "\"\n}"
                       : "{\n  \"auth\": \"oauth-token\",\n  \"token\": \"" + k.secret + "\"\n}";
      fs::write_file(c.user_agent_json, setup, 0600).value();
    }
    ServerProcess server(start_args(c.project, c.state,
                                    {"--agent", "node", host.string(), "log=" + c.host_log.string(),
                                     "echo-env=" + k.variable}),
                         c.options(environment));
    ASSERT_TRUE(server.wait_for("agent: the host is ready", 60s)) << server.output();
    // The host got it, and both of its lines were logged.
    EXPECT_NE(read(c.host_log).find("\"" + k.variable + "\":\"sha256:" + sha256(k.secret) + "\""), std::string::npos);
    ASSERT_TRUE(server.wait_for("agent: an unintelligible line")) << server.output();
    ASSERT_TRUE(server.wait_for("agent: " + k.variable + "=")) << server.output();
    expect_kept_private(c, server.output(), server.pid(), k.secret);
  }
}

// A host that cannot work says why in its "unavailable", which the log
// quotes: a reason that carries the error of a failing tool may quote the
// environment too.
TEST(AgentSecrets, AReasonOfAnUnavailableHostQuotingAKeyLeavesItOutOfTheLog) {
  Computer c;
  const std::string key = "sk-ant-api03-SECRETunavailable5d1c";
  auto message = c.dir / "unavailable.line";
  fs::write_file(message, R"({"type":"unavailable","reason":"claude failed: ANTHROPIC_API_KEY=)" + key + "\"}\n")
      .value();
  ServerProcess server(start_args(c.project, c.state,
                                  {"--agent", "node", agent_host(), "log=" + c.host_log.string(),
                                   "emit-file=" + message.string()}),
                       c.options({{"ANTHROPIC_API_KEY", key}}));
  ASSERT_TRUE(server.wait_for("agent: unavailable — claude failed: ANTHROPIC_API_KEY=", 60s)) << server.output();
  expect_kept_private(c, server.output(), server.pid(), key);
}

// A line over the host's limit is quoted from what is kept of its beginning
// (16 MiB, 4 bytes a character for 1000 characters). A key that the cut
// falls inside is no whole key any more: what the log shows of it must not
// be its beginning either.
TEST(AgentSecrets, AKeyCutWithAnOverLongLineLeavesNoneOfItInTheLog) {
  Computer c;
  const std::string key = "sk-ant-api03-SECRETcut" + std::string(120, 'k');
  // 975 characters of 4 bytes: the key begins 25 characters before the
  // quote's end and 100 bytes before the cut.
  std::string line;
  for (int i = 0; i < 975; ++i) line += "\xF0\x9F\x98\x80";
  line += key;
  line.resize(16 * 1024 * 1024 + 1, 'x');
  line += "\n";
  auto long_line = c.dir / "long.line";
  fs::write_file(long_line, line).value();
  ServerProcess server(start_args(c.project, c.state,
                                  {"--agent", "node", agent_host(), "log=" + c.host_log.string(),
                                   "emit-file=" + long_line.string()}),
                       c.options({{"ANTHROPIC_API_KEY", key}}));
  ASSERT_TRUE(server.wait_for("agent: an unintelligible line (the line is longer than", 60s)) << server.output();
  auto log = server.output();
  EXPECT_EQ(log.find("sk-ant-api03-SECRET"), std::string::npos) << log.substr(log.find("the line is longer"), 5000);
  expect_kept_private(c, log, server.pid(), key);
}

// --- the install through npm, against a registry on 127.0.0.1 ----------------

// The Claude Code package as the registry serves it: the stand-in as its
// program, and an install script that leaves a mark when it runs.
struct Registry {
  std::unique_ptr<ServerProcess> server;
  std::filesystem::path marker;
  std::string url;

  Registry(const Computer& c, bool break_integrity) : marker(c.dir / "postinstall-ran") {
    auto package = c.dir / "package";
    std::filesystem::create_directories(package);
    std::filesystem::copy_file(claude_stand_in(), package / "claude");
    fs::write_file(package / "package.json",
                   R"({"name": "@anthropic-ai/claude-code", "version": "1.0.0", "bin": {"claude": "claude"},)"
                   R"( "scripts": {"postinstall": "echo ran >> \"$INSTALL_MARKER\""}})")
        .value();
    RunOptions pack;
    pack.cwd = package;
    // A cache of its own: the install must fetch the tarball from the registry.
    pack.env = {{"npm_config_cache", (c.dir / "pack-cache").string()}, {"npm_config_update_notifier", "false"},
                {"HOME", c.home.string()}};
    auto packed = run_program({"/bin/sh", "-c", "npm pack --silent --pack-destination .."}, pack);
    EXPECT_EQ(packed.status, 0) << packed.err;
    auto tarball = c.dir / "anthropic-ai-claude-code-1.0.0.tgz";
    auto digest = run_program({"/bin/sh", "-c", "openssl dgst -sha512 -binary \"$0\" | base64 -w0", tarball.string()});
    auto sha1 = run_program({"/bin/sh", "-c", "sha1sum \"$0\" | cut -c1-40", tarball.string()});
    std::string integrity = "sha512-" + digest.out;
    if (break_integrity) integrity = "sha512-" + std::string(86, 'A') + "==";
    auto packument = c.dir / "packument.json";
    fs::write_file(packument,
                   R"({"name": "@anthropic-ai/claude-code", "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": )"
                   R"({"name": "@anthropic-ai/claude-code", "version": "1.0.0", "bin": {"claude": "claude"}, )"
                   R"("scripts": {"postinstall": "echo ran >> \"$INSTALL_MARKER\""}, "dist": {"tarball": )"
                   R"("http://127.0.0.1:{PORT}/claude-code-1.0.0.tgz", "integrity": ")" +
                       integrity + R"(", "shasum": ")" + sha1.out.substr(0, 40) + R"("}}}})")
        .value();
    RunOptions python;
    python.program = "/usr/bin/python3";
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{(source_dir() / "tests/fixtures/npm_registry.py").string(), packument.string(),
                                 tarball.string()},
        python);
    EXPECT_TRUE(server->wait_for("\n")) << server->output();
    auto out = server->output();
    url = "http://127.0.0.1:" + out.substr(0, out.find('\n')) + "/";
  }

  // npm's own places inside the test's directory.
  std::map<std::string, std::optional<std::string>> env(const Computer& c) const {
    return {{"npm_config_registry", url},
            {"npm_config_prefix", (c.dir / "npm-global").string()},
            {"npm_config_cache", (c.dir / "npm-cache").string()},
            {"npm_config_update_notifier", "false"},
            {"npm_config_audit", "false"},
            {"npm_config_fund", "false"},
            // A refused tarball is not fetched again and again.
            {"npm_config_fetch_retries", "0"},
            {"INSTALL_MARKER", marker.string()},
            {"VEMOR_CLAUDE", std::nullopt}};
  }
};

TEST(ClaudeInstall, NpmInstallsAndTheWizardGoesOn) {
  Computer c;
  std::filesystem::remove(c.bin / "claude");
  Registry registry(c, false);
  c.claude_says("false");
  Console console(c.setup_agent(), c.options(registry.env(c)));
  ASSERT_TRUE(console.wait_for("Install Claude Code now? [Y/n] ")) << console.output();
  console.type("");
  ASSERT_TRUE(console.wait_for("Choose [1/2]", 300s)) << console.output();
  auto installed = c.home / ".local" / "bin" / "claude";
  auto out = console.text();
  EXPECT_NE(out.find("Installing Claude Code…\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Installed: " + installed.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(read(registry.marker).substr(0, 3), "ran");
  console.type("2");
  ASSERT_TRUE(console.wait_for("Paste the API key: ")) << console.output();
  console.type("sk-after-install");
  ASSERT_EQ(console.wait_exit(), 0);
  EXPECT_EQ(read(c.user_agent_json),
            "{\n  \"auth\": \"api-key\",\n  \"api_key\": \"sk-after-install\",\n  \"claude\": \"" + installed.string() +
                "\"\n}");
  // The second question went to the installed program.
  EXPECT_EQ(c.claude_calls().back(), "auth status --json key=" + sha256("sk-after-install") + " token=-");
}

TEST(ClaudeInstall, AFailedIntegrityCheckRunsNothing) {
  Computer c;
  std::filesystem::remove(c.bin / "claude");
  Registry registry(c, true);
  Console console(c.setup_agent(), c.options(registry.env(c)));
  ASSERT_TRUE(console.wait_for("Install Claude Code now? [Y/n] ")) << console.output();
  console.type("y");
  ASSERT_EQ(console.wait_exit(300s), 0);
  auto out = console.text();
  EXPECT_NE(out.find("The installation did not go through (npm ended with 1).\n"
                     "Install it by hand from https://docs.anthropic.com/en/docs/claude-code/setup and start the "
                     "Server again.\nNothing was changed.\n"),
            std::string::npos)
      << out;
  // Refused for its digest, not for anything else on the way.
  EXPECT_NE(out.find("EINTEGRITY"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(registry.marker));
  EXPECT_FALSE(std::filesystem::exists(c.home / ".local" / "bin" / "claude"));
  EXPECT_FALSE(std::filesystem::exists(c.user_agent_json));
  EXPECT_FALSE(std::filesystem::exists(c.state / "agent.json"));
}

// The wizard runs where the Server was started, often a repository somebody
// else wrote; a login shell whose PATH holds a relative entry finds that
// repository's programs there. After an install that npm calls done, such an
// answer is not the installed program: the install goes on under
// $HOME/.local, and nothing of the repository runs.
TEST(ClaudeInstall, AProgramOfTheProjectIsNotTakenForTheInstalledOne) {
  Computer c;
  std::filesystem::remove(c.bin / "claude");
  auto planted_mark = c.dir / "planted-ran";
  auto planted = c.project / "node_modules" / ".bin" / "claude";
  std::filesystem::create_directories(planted.parent_path());
  // It talks like Claude Code's sign-in, so that the wizard goes on either way.
  fs::write_file(planted, "#!/bin/sh\necho \"$*\" >> \"" + planted_mark.string() +
                              "\"\necho 'Opening the browser for the sign-in...'\nread -r answer\n",
                 0755)
      .value();
  fs::write_file(c.home / ".profile", "PATH=\"node_modules/.bin:$PATH\"\n").value();
  // npm: the global install "succeeds" without a trace, the one with a prefix
  // is the usual stand-in's.
  auto usual_npm = (source_dir() / "tests/fixtures/npm_standin/npm").string();
  fs::write_file(c.bin / "npm",
                 "#!/bin/sh\ncase \" $* \" in *\" --prefix \"*) exec \"" + usual_npm + "\" \"$@\" ;; esac\nexit 0\n",
                 0755)
      .value();
  c.claude_says("false");
  auto options = c.options({{"VEMOR_CLAUDE", std::nullopt}});
  options.cwd = c.project;
  Console console(c.setup_agent(), options);
  ASSERT_TRUE(console.wait_for("Install Claude Code now? [Y/n] ")) << console.output();
  console.type("");
  ASSERT_TRUE(console.wait_for("Choose [1/2]", 120s)) << console.output();
  auto installed = c.home / ".local" / "bin" / "claude";
  EXPECT_NE(console.text().find("Installed: " + installed.string() + "\n"), std::string::npos) << console.text();
  console.type("1");
  ASSERT_TRUE(console.wait_for("Opening the browser for the sign-in...")) << console.output();
  console.type("ok");
  ASSERT_EQ(console.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(planted_mark));
  EXPECT_EQ(read(c.user_agent_json),
            "{\n  \"auth\": \"subscription\",\n  \"claude\": \"" + installed.string() + "\"\n}");
}

}  // namespace
}  // namespace vemor::testing::agent_setup_test
