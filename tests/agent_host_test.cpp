// The agent host under the built Server, with the stand-in host in its
// place: the child as the Server starts it, what its lines become in the
// Conversations' logs (read back with cbor2), the lines it cannot read, its
// crashes and restarts, and its end when the Server stops.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/event.h"
#include "kernel/src/messages/pairing.h"
#include "platform/fs.h"
#include "tests/support/children.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace vemor::testing::agent_host_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace m = messages;

constexpr std::string_view kFirst = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSecond = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kUnknown = "11111111111111111111111111111111";
constexpr std::string_view kRestartNote = "Agent spadl; Server ho spustil znovu.";

std::string fixture() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

std::uint64_t code_of(const m::AgentEvent& event) { return m::event_code(event); }

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<json> read_json_lines(std::string_view text) {
  std::vector<json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// What the stand-in logged.
std::vector<json> host_log(const std::filesystem::path& path) {
  return read_json_lines(fs::read_file(path).value_or(""));
}

struct Live {
  TempDir dir;
  std::filesystem::path project = dir / "project";
  std::filesystem::path state = dir / "state";
  std::filesystem::path log = dir / "host.log";
  std::unique_ptr<ServerProcess> server;

  Live() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  }

  // A Conversation as an empty folder, which the Server loads as one without events.
  void conversation(std::string_view id) { std::filesystem::create_directories(state / "conversations" / id); }

  void start(std::vector<std::string> words, RunOptions options = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--agent", "node", fixture(), "log=" + log.string()});
    args.insert(args.end(), words.begin(), words.end());
    server = std::make_unique<ServerProcess>(start_args(project, state, args), std::move(options));
  }

  // The events of a Conversation's log as cbor2 reads them. While the Server
  // may still be writing (`settled` false), a frame it is in the middle of
  // appending reads as nothing yet rather than as a failure.
  std::vector<json> events(std::string_view id, bool settled = true) const {
    auto file = state / "conversations" / id / "events.frames";
    if (!std::filesystem::exists(file)) return {};
    auto read = run_program({"/usr/bin/python3", (source_dir() / "tests/fixtures/cbor2_check.py").string(), "events",
                             file.string()});
    if (!settled && read.status != 0) return {};
    EXPECT_EQ(read.status, 0) << read.err;
    return read_json_lines(read.out);
  }

  // A new pairing code from the running Server.
  std::string pairing_code() const {
    auto paired = run_server({"pair", "--state-dir", state.string()});
    auto at = paired.out.find("vmpair:1:");
    EXPECT_NE(at, std::string::npos) << paired.out << paired.err;
    if (at == std::string::npos) return {};
    return paired.out.substr(at, paired.out.find('\n', at) - at);
  }

  std::string status() const {
    RunOptions options;
    options.env["VEMOR_LANG"] = std::nullopt;
    auto out = run_server({"status", "--state-dir", state.string()}, options);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }

  // The pids of the stand-in's starts, in order.
  std::vector<pid_t> host_pids() const {
    std::vector<pid_t> out;
    for (const auto& entry : host_log(log)) {
      if (entry["event"] == "start") out.push_back(entry["pid"].get<pid_t>());
    }
    return out;
  }
};

// A phone past Hello: Welcome first, then AgentInfo, which is returned.
std::optional<m::AgentInfo> welcomed_phone(rt::Runtime& rt, ServerProcess& server, const std::string& code,
                                           std::unique_ptr<TestClient>& client, std::optional<ControlChannel>& control) {
  auto connected = connect_client(rt, server.port(), server.fingerprint(), identity::generate("phone").value());
  if (!connected) {
    ADD_FAILURE() << connected.error().joined();
    return std::nullopt;
  }
  client = std::move(*connected);
  auto opened = ControlChannel::open(rt, *client);
  if (!opened) {
    ADD_FAILURE() << opened.error().joined();
    return std::nullopt;
  }
  control.emplace(std::move(*opened));
  EXPECT_TRUE(control->hello(pairing_token(code)));
  auto welcome = control->recv();
  EXPECT_TRUE(welcome && as<m::Welcome>(*welcome));
  auto info = control->recv();
  if (!info || !as<m::AgentInfo>(*info)) {
    ADD_FAILURE() << "no AgentInfo after Welcome";
    return std::nullopt;
  }
  return *as<m::AgentInfo>(*info);
}

TEST(AgentHostLive, TheChildRunsInTheProjectWithItsOwnEnvironmentAndIsReady) {
  Live live;
  // The project is reached through a symbolic link, the state through a
  // linked folder above it (a state directory that is a link itself is not
  // used); the host gets their real places.
  std::filesystem::create_directory_symlink(live.project, live.dir / "project-link");
  std::filesystem::create_directory_symlink(live.dir.path(), live.dir / "dir-link");
  live.project = live.dir / "project-link";
  live.state = live.dir / "dir-link" / "state";
  {
    std::ofstream(live.dir / "config.json") << R"({"no_approvals": true})";
  }
  RunOptions options;
  options.env["VEMOR_SERVICE_SECRET"] = "service-secret-value";
  options.env["VEMOR_SEED"] = "not-a-seed-but-secret";
  options.env["AGENT_TEST_PLAIN"] = "kept";
  live.start({"version=7.1.2", "grandchild"}, options, {"--config", (live.dir / "config.json").string()});
  auto& server = *live.server;
  ASSERT_TRUE(server.wait_for("agent: the host is ready (7.1.2)")) << server.output();

  auto logged = host_log(live.log);
  ASSERT_FALSE(logged.empty());
  const auto& start = logged.front();
  ASSERT_EQ(start["event"], "start");
  const auto real_project = std::filesystem::canonical(live.project).string();
  const auto real_state = std::filesystem::canonical(live.state).string();
  EXPECT_EQ(start["cwd"], real_project);
  const auto& env = start["env"];
  EXPECT_EQ(env["VEMOR_PROJECT_DIR"], real_project);
  EXPECT_EQ(env["VEMOR_STATE_DIR"], real_state);
  EXPECT_EQ(env["VEMOR_NO_APPROVALS"], "1");
  EXPECT_EQ(env["AGENT_TEST_PLAIN"], "kept");
  EXPECT_FALSE(env.contains("VEMOR_SEED"));
  EXPECT_FALSE(env.contains("VEMOR_SERVICE_SECRET"));

  // Its own process group, and nothing of the Server's open files but the
  // three pipes it was given.
  pid_t pid = start["pid"].get<pid_t>();
  EXPECT_EQ(start["pgid"].get<pid_t>(), pid);
  EXPECT_EQ(process_group(pid), pid);
  std::set<std::string> servers;
  for (int fd : open_fds(server.pid())) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", server.pid(), fd), ec);
    if (!ec) servers.insert(target.string());
  }
  for (int fd : open_fds(pid)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
    // Devices and kernel objects read the same in every process.
    if (ec || fd <= 2 || target.starts_with("anon_inode:") || target.starts_with("/dev/")) continue;
    EXPECT_FALSE(servers.contains(target)) << "the host has the Server's " << target << " as " << fd;
  }

  // A phone is told the Agent is there, and `status` says it is idle.
  rt::Runtime rt;
  std::unique_ptr<TestClient> client;
  std::optional<ControlChannel> control;
  auto info = welcomed_phone(rt, server, server.pairing_code().value_or(""), client, control);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->version, "7.1.2");
  EXPECT_NE(live.status().find("Agent state        : Idle\n"), std::string::npos) << live.status();

  // Stopped: the shutdown line is the last the host gets; nothing of it
  // stays, its grandchild neither, and its end is no crash.
  pid_t grandchild = 0;
  for (const auto& entry : host_log(live.log)) {
    if (entry["event"] == "grandchild") grandchild = entry["pid"].get<pid_t>();
  }
  ASSERT_NE(grandchild, 0);
  control.reset();
  client.reset();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid) && !alive(grandchild); }));
  std::vector<std::string> received;
  for (const auto& entry : host_log(live.log)) {
    if (entry["event"] == "received") received.push_back(entry["line"]);
  }
  EXPECT_EQ(received, std::vector<std::string>{R"({"type":"shutdown"})"});
  EXPECT_EQ(server.count("agent: unavailable"), 0u) << server.output();
  EXPECT_EQ(server.count("attempt"), 0u);
  EXPECT_EQ(live.host_pids().size(), 1u);

  // No secret reached a log in the clear.
  auto everything = server.output() + fs::read_file(live.log).value_or("");
  EXPECT_EQ(everything.find("service-secret-value"), std::string::npos);
  EXPECT_EQ(everything.find("not-a-seed-but-secret"), std::string::npos);
}

TEST(AgentHostLive, TheHostsLinesBecomeAGaplessLog) {
  Live live;
  live.conversation(kFirst);
  live.conversation(kSecond);
  auto text = [](std::string_view id, std::string_view t) {
    return fmt::format(R"(emit={{"type":"text","conversation":"{}","text":"{}"}})", id, t);
  };
  // Three MiB of two-byte characters after one odd byte, on one line.
  std::string big(1, 'o');
  for (int i = 0; i < 3 * 1024 * 1024 / 2; ++i) big += "ž";
  {
    std::ofstream(live.dir / "big.line") << R"({"type":"text","conversation":")" << kFirst << R"(","text":")" << big
                                          << "\"}\n";
  }
  std::string upper(kFirst);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"conversation":"x","text":"y"})", "missing field `type` at line 1 column 31"},
      {R"({"type":"Ready","version":"1"})",
       "unknown variant `Ready`, expected one of `ready`, `unavailable`, `text`, `tool_start`, `tool_end`, "
       "`approval_request`, `plan`, `turn_end`, `limits`, `interrupted`, `error`, `port` at line 1 column 15"},
      {R"({"type":"text","type":"text","conversation":"x","text":"y"})", "duplicate field `type` at line 1 column 59"},
      {R"({"type":"tool_start","conversation":"x","name":"n","detail":null})",
       "invalid type: null, expected a string at line 1 column 65"},
      {R"({"type":"port","conversation":"x","port":70000,"opened":true})",
       "invalid value: integer `70000`, expected u16 at line 1 column 61"},
      {R"({"type":"interrupted","conversation":"x"} x)", "trailing characters at line 1 column 43"},
      {deep, "recursion limit exceeded at line 1 column 129"},
  };
  // Texts of one Conversation that must stay apart have a message between
  // them that ends the Server's merging and records nothing (the limits),
  // however late the Server reads them. Texts to be merged come in one write.
  const std::string kApart = R"(emit={"type":"limits","five_hour":{"utilization":0.25,"resets_at":1700000000},)"
                             R"("seven_day":{"utilization":0.5,"resets_at":1700500000}})";
  auto together = "emit=" + text(kFirst, "a").substr(5) + "\n" + text(kFirst, "b").substr(5) + "\n" +
                  text(kFirst, "c").substr(5);
  std::vector<std::string> words = {together,
                                    fmt::format(R"(emit={{"type":"tool_start","conversation":"{}","name":"Bash","detail":"ls"}})", kFirst),
                                    fmt::format(R"(emit={{"type":"tool_end","conversation":"{}","exit_code":2,"output":"ok"}})", kFirst),
                                    text(kFirst, "A1"), text(kSecond, "B"), text(kFirst, "A2"), kApart,
                                    text(kFirst, std::string(5000, 'y')), kApart,
                                    "emit-file=" + (live.dir / "big.line").string(),
                                    fmt::format(R"(emit=["approval_request","{}",7,"rm?",0])", kFirst),
                                    fmt::format(R"(emit={{"type":"port","conversation":"{}","port":3000,"opened":true}})", kFirst),
                                    text(upper, "UP"), kApart};
  for (const auto& [line, error] : bad) words.push_back("emit=" + line);
  words.push_back(text("zz", "lost"));
  words.push_back(fmt::format(R"(emit={{"type":"tool_start","conversation":"{}","name":"n","detail":"d"}})", kUnknown));
  words.push_back(text(kUnknown, "nowhere"));
  words.push_back(text(kFirst, "after"));
  auto before = unix_seconds();
  live.start(words);
  auto& server = *live.server;
  ASSERT_TRUE(eventually(
      [&] {
        auto events = live.events(kFirst, false);
        return !events.empty() && events.back().value("10", json()) == "after";
      }))
      << server.output();
  auto after = unix_seconds();

  auto first = live.events(kFirst);
  // Numbered from 1 without a gap.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]["1"], i + 1);
  auto kind = [](const json& e) { return e["2"].get<std::uint64_t>(); };
  const auto text_code = code_of(m::TextDelta{});
  std::vector<std::string> leading;
  std::size_t at = 0;
  for (; at < first.size() && at < 6; ++at) {
    leading.push_back(kind(first[at]) == text_code ? first[at]["10"].get<std::string>()
                                                   : fmt::format("kind {}", kind(first[at])));
  }
  EXPECT_EQ(leading, (std::vector<std::string>{"abc", fmt::format("kind {}", code_of(m::ToolStarted{})),
                                               fmt::format("kind {}", code_of(m::ToolFinished{})), "A1", "A2",
                                               std::string(5000, 'y')}));
  EXPECT_EQ(first[1]["10"], "Bash");
  EXPECT_EQ(first[1]["11"], "ls");
  EXPECT_EQ(first[2]["10"], 2);
  EXPECT_EQ(first[2]["11"], "ok");
  // The three MiB whole, in several events.
  std::string joined;
  std::size_t pieces = 0;
  for (; at < first.size() && kind(first[at]) == text_code && first[at]["10"] != "UP"; ++at, ++pieces) {
    joined += first[at]["10"].get<std::string>();
  }
  EXPECT_GE(pieces, 3u);
  EXPECT_TRUE(joined == big) << joined.size() << " bytes instead of " << big.size();
  ASSERT_EQ(first.size(), at + 4) << server.output();
  EXPECT_EQ(kind(first[at]), code_of(m::ApprovalRequest{}));
  EXPECT_EQ(first[at]["10"], 7);
  EXPECT_EQ(first[at]["11"], "rm?");
  auto expires = first[at]["12"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 1);
  EXPECT_LE(expires, after + 1);
  EXPECT_EQ(kind(first[at + 1]), code_of(m::SystemNote{}));
  EXPECT_EQ(first[at + 1]["10"], "Aplikace naslouchá na portu 3000");
  EXPECT_EQ(first[at + 2]["10"], "UP");
  EXPECT_EQ(first[at + 3]["10"], "after");

  // Without `no_approvals` in the configuration the host asks for them.
  auto logged = host_log(live.log);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front()["env"]["VEMOR_NO_APPROVALS"], "0");

  auto second = live.events(kSecond);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["10"], "B");

  // Each line it could not read, with the place where reading stopped.
  for (const auto& [line, error] : bad) {
    EXPECT_EQ(server.count(fmt::format("agent: an unintelligible line ({}): {}", error, line)), 1u) << error;
  }
  EXPECT_EQ(server.count("agent: the message cannot be processed: Konverzace " + std::string(kUnknown) + " neexistuje"),
            1u)
      << server.output();
  EXPECT_EQ(server.count("agent: text se nepodařilo zapsat: Konverzace " + std::string(kUnknown) + " neexistuje"), 1u);
  EXPECT_FALSE(std::filesystem::exists(live.state / "conversations" / kUnknown));
  EXPECT_NE(live.status().find("Agent state        : WaitingForApproval\n"), std::string::npos) << live.status();
}

// How a host ends, each time after its "ready".
struct Crash {
  std::string name;
  std::vector<std::string> words;
  std::string logged;
  // A phone follows what the Server tells of the crashes: the host waits
  // for it to be connected before it ends (`go` appears then).
  bool phone = false;
};

TEST(AgentHostLive, ACrashedHostIsStartedAgainThreeTimesThenGivenUp) {
  TempDir files;
  {
    std::ofstream(files / "bad.line", std::ios::binary) << "{\"type\":\"text\",\"conversation\":\"x\",\"text\":\"\xff\"}\n";
  }
  const auto go = files / "go";
  const Crash crashes[] = {
      {"exit 3", {"wait-file=" + go.string(), "exit-after=0", "exit-code=3"},
       "agent: the host ended with status exit code: 3", true},
      {"kill -9", {"kill-after=300"}, "agent: the host ended with status signal: 9"},
      {"a line that is not UTF-8", {"sleep=300", "emit-file=" + (files / "bad.line").string()}, "agent: the host ended"},
  };
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.name);
    Live live;
    live.conversation(kFirst);
    live.conversation(kSecond);
    live.start(crash.words);
    auto& server = *live.server;
    rt::Runtime rt;
    std::unique_ptr<TestClient> client;
    std::optional<ControlChannel> control;
    ASSERT_TRUE(server.wait_for("agent: the host is ready")) << server.output();
    if (crash.phone) {
      ASSERT_TRUE(welcomed_phone(rt, server, server.pairing_code().value_or(""), client, control));
      (void)control->recv();  // AgentLogin
      std::ofstream(go) << "";
    }
    ASSERT_TRUE(server.wait_for("agent: the host keeps crashing, giving up")) << server.output();
    auto out = server.output();
    auto ended = out.find(crash.logged);
    auto reported = out.find("agent: unavailable — hostitel Agenta skončil");
    auto again = out.find("agent: the host was started again (attempt 1)");
    EXPECT_NE(ended, std::string::npos) << out;
    EXPECT_NE(reported, std::string::npos);
    EXPECT_LT(reported, again);
    EXPECT_NE(out.find("(attempt 3)"), std::string::npos);
    EXPECT_EQ(server.count("(attempt 4)"), 0u);
    EXPECT_EQ(server.count("agent: the host is ready"), 4u);
    EXPECT_EQ(live.host_pids().size(), 4u);

    // Three restarts, each noted in every Conversation.
    for (auto id : {kFirst, kSecond}) {
      auto events = live.events(id);
      ASSERT_EQ(events.size(), 3u);
      for (const auto& e : events) {
        EXPECT_EQ(e["2"], code_of(m::SystemNote{}));
        EXPECT_EQ(e["10"], kRestartNote);
      }
    }
    // The phone heard of each: unavailable, then on the new start's ready
    // the offer again followed by the state.
    std::vector<std::string> heard;
    while (crash.phone && heard.size() < 10) {
      auto message = control->recv();
      if (!message || !*message) break;
      if (const auto* info = as<m::AgentInfo>(*message)) {
        heard.push_back(info->available ? "available" : "unavailable");
      } else if (as<m::ServerState>(*message)) {
        if (!heard.empty() && heard.back() == "available") heard.push_back("state");
      }
    }
    if (crash.phone) {
      EXPECT_EQ(heard, (std::vector<std::string>{"unavailable", "available", "state", "unavailable", "available", "state",
                                                 "unavailable", "available", "state", "unavailable"}));
    }

    // Given up: the reason in `status` and for the next phone.
    auto status = live.status();
    EXPECT_NE(status.find("Agent state        : Unavailable\n"), std::string::npos) << status;
    EXPECT_NE(status.find("(hostitel Agenta skončil)"), std::string::npos) << status;
    std::unique_ptr<TestClient> later_client;
    std::optional<ControlChannel> later_control;
    auto later = welcomed_phone(rt, server, live.pairing_code(), later_client, later_control);
    if (later) {
      EXPECT_FALSE(later->available);
      EXPECT_EQ(later->reason, "hostitel Agenta skončil");
    }
    // Phones gone first: the stop need not wait for them.
    later_control.reset();
    later_client.reset();
    control.reset();
    client.reset();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

// A host that is busy when the Server stops still reads its shutdown line
// and ends by itself: it is not killed as soon as no Client is left.
TEST(AgentHostLive, AHostBusyAtTheStopStillGetsItsShutdownLine) {
  Live live;
  live.start({"busy=2000"});
  auto& server = *live.server;
  ASSERT_TRUE(server.wait_for("agent: the host is ready")) << server.output();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
  std::vector<std::string> received;
  bool input_closed = false;
  for (const auto& entry : host_log(live.log)) {
    if (entry["event"] == "received") received.push_back(entry["line"]);
    if (entry["event"] == "input closed") input_closed = true;
  }
  EXPECT_EQ(received, std::vector<std::string>{R"({"type":"shutdown"})"}) << server.output();
  EXPECT_TRUE(input_closed);
  EXPECT_EQ(server.count("ending by force"), 0u) << server.output();
}

TEST(AgentHostLive, AHostThatHangsOrReadsNothingNeitherDelaysTheStopNorOutlivesIt) {
  for (std::string word : {"hang", "no-read"}) {
    SCOPED_TRACE(word);
    Live live;
    live.conversation(kFirst);
    live.start({word, "grandchild"});
    auto& server = *live.server;
    ASSERT_TRUE(server.wait_for("agent: the host is ready")) << server.output();
    ASSERT_TRUE(eventually([&] { return !live.host_pids().empty(); }));
    pid_t pid = live.host_pids().front();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
    // The host had what was left of the limit to end and was then killed;
    // the orderly part itself did not miss the limit.
    EXPECT_EQ(server.count("ending by force"), 0u) << server.output();
    EXPECT_TRUE(eventually([&] { return live_members(pid).empty(); })) << "the host's group outlived the Server";
    EXPECT_EQ(server.count("attempt"), 0u);
    EXPECT_TRUE(live.events(kFirst).empty());
  }
}

TEST(AgentHostLive, AProjectsOwnAgentHostNeverRuns) {
  Live live;
  std::filesystem::create_directories(live.project / "agent-host");
  const auto marker = live.dir / "ran";
  {
    std::ofstream(live.project / "agent-host" / "index.mjs")
        << "import { writeFileSync } from 'node:fs';\nwriteFileSync(" << json(marker.string()).dump()
        << ", 'ran');\n";
  }
  // No --agent: the default host, looked for beside the program only. The
  // Server runs in the project, as a person would start it there.
  std::vector<std::string> args{"start", "--dir", live.project.string(), "--state-dir", live.state.string(), "--port",
                                "0", "--no-upnp", "--no-update-check"};
  RunOptions options;
  options.cwd = live.project;
  ServerProcess server(args, options);
  ASSERT_TRUE(server.wait_for("server: fingerprint")) << server.output();
  // Whatever becomes of the default host, the project's is not it.
  server.wait_for("agent: the host keeps crashing, giving up");
  EXPECT_FALSE(std::filesystem::exists(marker)) << server.output();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vemor::testing::agent_host_test
