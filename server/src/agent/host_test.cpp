#include "server/src/agent/host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/rt/runtime.h"
#include "platform/rt/time.h"
#include "tests/support/children.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::string fixture() { return (testing::source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// The stand-in host's log: one JSON object per line.
std::vector<nlohmann::json> read_log(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The lines the stand-in received, in order.
std::vector<std::string> received(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& entry : read_log(log)) {
    if (entry["event"] == "received" && entry.contains("line")) out.push_back(entry["line"]);
  }
  return out;
}

bool logged(const std::filesystem::path& log, std::string_view event) {
  for (const auto& entry : read_log(log)) {
    if (entry["event"] == event) return true;
  }
  return false;
}

asio::awaitable<std::optional<FromAgent>> next_message(FromAgentReceiver* events, std::chrono::milliseconds limit) {
  auto got = co_await rt::timeout(limit, events->recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move((*got)->message);
}

// A host of the stand-in in a fresh project, with the Server's side of it.
struct Harness {
  rt::Runtime runtime{2};
  testing::TempDir dir;
  std::filesystem::path log = dir / "host.log";
  std::optional<AgentHost> host;
  FromAgentReceiver events;

  HostSpec spec(std::vector<std::string> words) const {
    std::vector<std::string> command{"node", fixture(), "log=" + log.string()};
    command.insert(command.end(), words.begin(), words.end());
    return HostSpec{std::move(command), dir.path(), false, std::nullopt, std::nullopt, dir / "state"};
  }
  void start(std::vector<std::string> words) { start_spec(spec(std::move(words))); }
  void start_spec(HostSpec s) {
    auto [h, rx] = AgentHost::start(runtime.executor(), std::move(s));
    host.emplace(std::move(h));
    host->input_closed_grace = 300ms;
    events = std::move(rx);
  }
  std::optional<FromAgent> next(std::chrono::milliseconds limit = 60s) {
    return runtime.block_on(next_message(&events, limit));
  }
  // The next message, which must be of kind T.
  template <class T>
  T expect(std::chrono::milliseconds limit = 60s) {
    auto message = next(limit);
    if (!message || !std::holds_alternative<T>(*message)) {
      ADD_FAILURE() << "another message than expected, or none";
      return T{};
    }
    return std::get<T>(*message);
  }
};

TEST(AgentHostEnvironment, VariablesInTheirOrderAndConditions) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto canonical = std::filesystem::canonical(dir / "real").string();
  const std::vector<std::string> base{"PATH=/usr/bin:/bin", "HOME=/home/u"};
  HostSpec spec{{"node", "x.mjs"}, dir / "link", false, std::nullopt, std::nullopt, dir / "link"};
  SignInEnvironment none;

  auto plain = host_environment(base, spec, none);
  EXPECT_EQ(plain, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u", "VEMOR_STATE_DIR=" + canonical,
                                             "VEMOR_PROJECT_DIR=" + canonical, "VEMOR_NO_APPROVALS=0"}));

  HostSpec full = spec;
  full.node_dir = "/opt/node/bin";
  full.api_key = "sk-key";
  full.no_approvals = true;
  full.state_dir.reset();
  full.project_dir = dir / "missing";
  SignInEnvironment sign_in{"/opt/claude", "oauth", "gem"};
  EXPECT_EQ(host_environment(base, full, sign_in),
            (std::vector<std::string>{"PATH=/opt/node/bin:/usr/bin:/bin", "HOME=/home/u", "ANTHROPIC_API_KEY=sk-key",
                                      "VEMOR_CLAUDE=/opt/claude", "CLAUDE_CODE_OAUTH_TOKEN=oauth", "GEMINI_API_KEY=gem",
                                      "VEMOR_PROJECT_DIR=" + (dir / "missing").string(), "VEMOR_NO_APPROVALS=1"}));

  // A command naming --claude, or a Server that has the variable itself,
  // gets no VEMOR_CLAUDE from here.
  HostSpec named = full;
  named.command = {"node", "x.mjs", "--claude", "/c"};
  EXPECT_FALSE(process::variable(host_environment(base, named, sign_in), "VEMOR_CLAUDE"));
  auto own = base;
  own.push_back("VEMOR_CLAUDE=/mine");
  EXPECT_EQ(process::variable(host_environment(own, full, sign_in), "VEMOR_CLAUDE"), "/mine");

  EXPECT_EQ(host_program(full), "/opt/node/bin/node");
  full.command = {"node.exe", "x.mjs"};
  EXPECT_EQ(host_program(full), "node.exe");
  EXPECT_EQ(host_program(spec), "node");
}

// A started child is told where Claude Code is, as found for its command, at
// every start; a command that names the program itself is told nothing.
TEST(AgentHost, AStartedChildIsToldWhereClaudeCodeIs) {
  testing::TempDir bin;
  auto claude = bin / "claude";
  ASSERT_TRUE(fs::write_file(claude, "#!/bin/sh\n", 0755).has_value());
  testing::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("VEMOR_CLAUDE", std::nullopt).set("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> told;
  } cases[] = {
      {{}, claude.string()},
      {{"--claude", "/elsewhere/claude"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start(c.words);
    (void)h.expect<from_agent::Ready>();
    std::optional<std::string> told;
    bool started = false;
    for (const auto& entry : read_log(h.log)) {
      if (entry["event"] != "start") continue;
      started = true;
      if (entry["env"].contains("VEMOR_CLAUDE")) told = entry["env"]["VEMOR_CLAUDE"];
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(told, c.told) << (c.words.empty() ? "plain command" : c.words.front());
  }
}

TEST(AgentHost, WritesExactLinesAndNothingAfterShutdown) {
  Harness h;
  h.start({});
  auto ready = h.expect<from_agent::Ready>();
  EXPECT_EQ(ready.version, "stand-in 1");
  EXPECT_EQ(ready.models, (std::vector<AgentModelInfo>{{"stand-in-model", "Stand-in"}}));

  ASSERT_TRUE(h.host->send(to_agent::Approval{7, true, false}).has_value());
  ASSERT_TRUE(h.host->send(to_agent::Interrupt{"00112233445566778899aabbccddeeff"}).has_value());
  ASSERT_TRUE(h.host->send(to_agent::Prompt{"00112233445566778899aabbccddeeff", 3, "a \"b\"\nc", {}, true, "", "max", 2})
                  .has_value());
  ASSERT_TRUE(h.host->send(to_agent::Shutdown{}).has_value());
  // Queued behind the shutdown line: never written.
  (void)h.host->send(to_agent::Interrupt{"ffeeddccbbaa99887766554433221100"});

  ASSERT_TRUE(eventually([&] { return logged(h.log, "input closed"); }));
  EXPECT_EQ(received(h.log),
            (std::vector<std::string>{
                R"({"type":"approval","approval_id":7,"allow":true,"remember":false})",
                R"({"type":"interrupt","conversation":"00112233445566778899aabbccddeeff"})",
                R"({"type":"prompt","conversation":"00112233445566778899aabbccddeeff","request_id":3,"text":"a \"b\"\nc","attachments":[],"plan":true,"effort":"max","context":2})",
                R"({"type":"shutdown"})",
            }));
  // The writer has ended: what is sent now is refused.
  ASSERT_TRUE(eventually([&] { return h.host->gone(); }));
  auto refused = h.host->send(to_agent::Approval{1, false, false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().joined(), "the Agent host does not answer: channel closed");
}

TEST(AgentHost, StartsThatFailSayWhy) {
  Harness h;
  testing::LogCapture log({"server::agent"});
  h.start_spec(HostSpec{{"/nonexistent/agent-host"}, h.dir.path(), false, {}, {}, {}});
  EXPECT_EQ(h.host->status, "starting the Agent host (/nonexistent/agent-host): No such file or directory (os error 2)");
  EXPECT_FALSE(h.host->has_input());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning agent: the host cannot be started: starting the Agent host "
                                                  "(/nonexistent/agent-host): No such file or directory (os error 2)"});
  auto refused = h.host->send(to_agent::Shutdown{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().joined(), "the Agent host is not running");

  h.start_spec(HostSpec{{}, h.dir.path(), false, {}, {}, {}});
  EXPECT_EQ(h.host->status, "an empty command for the Agent host");
}

TEST(AgentHost, SupervisionGivesUpAfterThreeAttemptsUntilASwitch) {
  Harness h;
  testing::LogCapture log({"server::agent"}, spdlog::level::info);
  h.start({});
  (void)h.expect<from_agent::Ready>();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(supervise_agent_host(*h.host), i < 3);
  EXPECT_EQ(log.count("agent: the host was started again (attempt 1)"), 1u);
  EXPECT_EQ(log.count("agent: the host was started again (attempt 2)"), 1u);
  EXPECT_EQ(log.count("agent: the host was started again (attempt 3)"), 1u);
  EXPECT_EQ(log.count("warning agent: the host keeps crashing, giving up"), 1u);
  EXPECT_EQ(h.host->crash_count(), 3u);

  // A switch resets the count; a failed one leaves no child and says why.
  EXPECT_FALSE(h.host->restart_with({"/nonexistent/agent-host"}));
  EXPECT_EQ(h.host->crash_count(), 1u);
  EXPECT_FALSE(h.host->has_input());
  EXPECT_EQ(log.count("warning agent: the restart failed: starting the Agent host (/nonexistent/agent-host)"), 1u);
  EXPECT_TRUE(h.host->restart_with(h.spec({}).command));
  EXPECT_EQ(log.count("agent: the host was started again (attempt 1)"), 2u);
  EXPECT_EQ(h.host->status, "Agent se spouští");
}

TEST(AgentHost, ASwitchDropsTheOldChildsLinesAndItsEnd) {
  Harness h;
  auto conversation = std::string(32, 'a');
  // The old child speaks again once the switch has let go of it, then ends.
  h.start({"conversation=" + conversation, "after-input", R"(emit={"type":"text","conversation":"@C","text":"late"})"});
  (void)h.expect<from_agent::Ready>();
  auto old_pid = h.host->pid().value();
  // However busy the machine, the old child sees its input end before the
  // retirement's kill.
  h.host->input_closed_grace = 60s;
  ASSERT_TRUE(h.host->restart_with(h.spec({"version=new"}).command));
  auto ready = h.expect<from_agent::Ready>();
  EXPECT_EQ(ready.version, "new");
  // The old one got its shutdown line and ends; nothing of it arrives.
  EXPECT_TRUE(eventually([&] { return !testing::alive(old_pid); }));
  EXPECT_TRUE(logged(h.log, "input closed"));
  EXPECT_FALSE(h.next(700ms).has_value());
  EXPECT_FALSE(h.host->gone());
}

TEST(AgentHost, OutputLinesAndTheEndOfTheOutput) {
  Harness h;
  testing::LogCapture log({"server::agent"}, spdlog::level::info);
  std::string text = R"({"type":"text","conversation":"c","text":"t"})";
  auto lines_file = h.dir / "lines";
  ASSERT_TRUE(fs::write_file_atomic(lines_file,
                                    "   \t\r\n\n{\"type\":\"Ready\"}\n  " + text + "  \r\n" +
                                        R"({"type":"port","conversation":"c","port":70000,"opened":true})" "\n" +
                                        std::string(200, '[') + "\n",
                                    {})
                  .has_value());
  h.start({"emit-file=" + lines_file.string(), "long-line=16777217", "emit=" + text, "exit-after=300"});
  (void)h.expect<from_agent::Ready>();
  EXPECT_EQ(h.expect<from_agent::Text>(), (from_agent::Text{"c", "t"}));
  // The line after the over-long one is read.
  EXPECT_EQ(h.expect<from_agent::Text>(), (from_agent::Text{"c", "t"}));
  auto end = h.expect<from_agent::Unavailable>();
  EXPECT_EQ(end.reason, "hostitel Agenta skončil");
  // The input was closed before the end was reported.
  EXPECT_TRUE(h.host->gone());

  auto warnings = log.lines();
  std::erase_if(warnings, [](const std::string& l) { return !l.starts_with("warning"); });
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "warning agent: an unintelligible line (unknown variant `Ready`, expected one of `ready`, "
                         "`unavailable`, `text`, `tool_start`, `tool_end`, `approval_request`, `plan`, `turn_end`, "
                         "`limits`, `interrupted`, `error`, `port` at line 1 column 15): {\"type\":\"Ready\"}");
  EXPECT_EQ(warnings[1], "warning agent: an unintelligible line (invalid value: integer `70000`, expected u16 at line 1 "
                         "column 61): {\"type\":\"port\",\"conversation\":\"c\",\"port\":70000,\"opened\":true}");
  EXPECT_EQ(warnings[2], "warning agent: an unintelligible line (recursion limit exceeded at line 1 column 129): " +
                             std::string(200, '['));
  EXPECT_EQ(warnings[3], "warning agent: an unintelligible line (the line is longer than 16777216 bytes: 16777217 B): " +
                             std::string(1000, 'x') + "…");
}

// Lines longer than the reader's first buffer, lines that straddle its
// reads, and a last line without a line feed come whole and in order.
TEST(AgentHost, LinesOfEverySizeComeWhole) {
  Harness h;
  std::string content;
  std::vector<std::string> texts;
  for (std::size_t size : {std::size_t{1}, std::size_t{700'000}, std::size_t{3}, std::size_t{65'530},
                           std::size_t{2'500'000}, std::size_t{10}}) {
    texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
    content += R"({"type":"text","conversation":"c","text":")" + texts.back() + "\"}\r\n";
  }
  content.resize(content.size() - 2);  // the last line ends with the output
  auto lines_file = h.dir / "lines";
  ASSERT_TRUE(fs::write_file_atomic(lines_file, content, {}).has_value());
  h.start({"emit-file=" + lines_file.string(), "exit-after=300"});
  (void)h.expect<from_agent::Ready>();
  for (const auto& text : texts) EXPECT_EQ(h.expect<from_agent::Text>().text, text);
  EXPECT_EQ(h.expect<from_agent::Unavailable>().reason, "hostitel Agenta skončil");
}

TEST(AgentHost, ALineThatIsNotUtf8EndsTheOutput) {
  Harness h;
  auto lines_file = h.dir / "lines";
  ASSERT_TRUE(fs::write_file_atomic(lines_file, "{\"type\":\"text\",\"conversation\":\"c\",\"text\":\"\xff\"}\n", {})
                  .has_value());
  h.start({"emit-file=" + lines_file.string(), R"(emit={"type":"text","conversation":"c","text":"after"})"});
  (void)h.expect<from_agent::Ready>();
  EXPECT_EQ(h.expect<from_agent::Unavailable>().reason, "hostitel Agenta skončil");
  EXPECT_TRUE(h.host->gone());
  EXPECT_FALSE(h.next(300ms).has_value());
  // The child, its input closed, ends by itself.
  auto pid = h.host->pid().value();
  EXPECT_TRUE(eventually([&] { return !testing::alive(pid); }));
}

TEST(AgentHost, ExitsAndErrorOutputAreLogged) {
  testing::LogCapture log({"server::agent"}, spdlog::level::info);
  {
    Harness h;
    h.start({"stderr=hello", "stderr=", "exit-after=100", "exit-code=3"});
    (void)h.expect<from_agent::Ready>();
    (void)h.expect<from_agent::Unavailable>();
    EXPECT_TRUE(log.wait_for("warning agent: the host ended with status exit code: 3"));
    EXPECT_TRUE(log.wait_for("info agent: hello"));
    EXPECT_TRUE(log.wait_for("info agent: "));
  }
  {
    Harness h;
    h.start({"kill-after=100"});
    (void)h.expect<from_agent::Ready>();
    (void)h.expect<from_agent::Unavailable>();
    EXPECT_TRUE(log.wait_for("warning agent: the host ended with status signal: 9"));
  }
  {
    Harness h;
    h.start({});
    (void)h.expect<from_agent::Ready>();
    (void)h.host->send(to_agent::Shutdown{});
    EXPECT_TRUE(log.wait_for("info agent: the host ended"));
  }
}

TEST(AgentHost, AHostThatLingersAfterItsInputClosedIsKilledWithItsGroup) {
  Harness h;
  h.start({"hang", "grandchild"});
  (void)h.expect<from_agent::Ready>();
  auto pid = h.host->pid().value();
  ASSERT_TRUE(eventually([&] { return testing::live_members(pid).size() == 2; }));
  // Starting it again closes the old one's input; it ignores that.
  ASSERT_TRUE(h.host->restart());
  EXPECT_TRUE(eventually([&] { return testing::live_members(pid).empty(); }));
  EXPECT_TRUE(logged(h.log, "input closed"));
}

TEST(AgentHost, AHostThatReadsNothingNeverHoldsTheServerUp) {
  Harness h;
  h.start({"no-read"});
  (void)h.expect<from_agent::Ready>();
  // 20 MB for a child that takes none of it: a send that waited for the
  // child would never return.
  std::string big(100 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(h.host->send(to_agent::Prompt{"c", 1, big, {}, false, "", "", 0}).has_value());
  }
  // Stopping it does not wait for it either, and it goes within the grace.
  auto pid = h.host->pid().value();
  h.host->stop();
  EXPECT_TRUE(h.host->stopped());
  EXPECT_TRUE(eventually([&] { return !testing::alive(pid); }));
  EXPECT_FALSE(supervise_agent_host(*h.host));
}

}  // namespace
}  // namespace vemor::agent
