// The router mapping, with the Server in a network namespace of its own
// (`unshare -rn`): its loopback interface takes multicast, and a stand-in of
// the router's UPnP IGD side (tests/fixtures/igd_standin.py) answers the
// search there, maps, refuses or hangs as a router may. Nothing leaves the
// namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace vemor::testing::upnp_test {
namespace {

using namespace std::chrono_literals;

std::string igd_fixture() { return (source_dir() / "tests/fixtures/igd_standin.py").string(); }

// The Server under `unshare -rn`, with the router stand-in beside it unless
// `mode` is empty.
struct Namespaced {
  TempDir dir;
  std::unique_ptr<ServerProcess> server;

  std::filesystem::path igd_log() const { return dir / "igd.log"; }

  void start(const std::string& mode, std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(dir / "project");
    std::string script =
        "ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 90\n";
    if (!mode.empty()) {
      script += fmt::format(
          "/usr/bin/python3 {} {} {} & echo $! > {}\n"
          "while ! grep -q ready {} 2>/dev/null; do sleep 0.05; done\n",
          igd_fixture(), igd_log().string(), mode, (dir / "igd.pid").string(), igd_log().string());
    }
    script += "exec \"$0\" \"$@\"\n";
    std::vector<std::string> args{"-rn", "sh", "-c", script, server_binary().string(),
                                  "start", "--dir", (dir / "project").string(), "--state-dir",
                                  (dir / "state").string(), "--port", "0", "--agent", "/nonexistent/agent-host",
                                  "--no-update-check"};
    RunOptions options;
    options.program = "/usr/bin/unshare";
    for (auto& [k, v] : env) options.env[k] = v;
    server = std::make_unique<ServerProcess>(args, options);
  }

  std::string igd_requests() const { return fs::read_file(igd_log()).value_or(""); }

  ~Namespaced() {
    auto pid = fs::read_file(dir / "igd.pid");
    if (pid && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);
  }
};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The ports the stand-in forwards once every request that reached it has been
// answered (a router may still act on a request after the Server is gone);
// nothing when it did not settle in time.
std::optional<std::string> settled_mappings(const Namespaced& n) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto log = n.igd_requests();
    if (occurrences(log, "{\"action\": ") == occurrences(log, "{\"done\": ")) {
      auto last = log.rfind("{\"mapped\": [");
      if (last == std::string::npos) return "[]";
      auto open = log.find('[', last);
      return log.substr(open, log.find(']', open) - open + 1);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(UpnpMapping, MapsTheDataPortAndCancelsItAtTheEnd) {
  Namespaced n;
  n.start("normal");
  ASSERT_TRUE(n.server->wait_for("upnp: the port is mapped, from outside I am at 100.128.0.7:", 60s))
      << n.server->output();
  auto port = n.server->port();
  EXPECT_NE(n.server->output().find(fmt::format("upnp: found the router 127.0.0.1:")), std::string::npos);
  EXPECT_NE(n.server->output().find(fmt::format("100.128.0.7:{}", port)), std::string::npos);
  n.server->signal(SIGINT);
  ASSERT_EQ(n.server->wait_exit(60s), 0) << n.server->output();
  EXPECT_NE(n.server->output().find(fmt::format("upnp: the mapping of port {} was cancelled", port)),
            std::string::npos)
      << n.server->output();
  EXPECT_FALSE(std::filesystem::exists(n.dir / "state" / "control.json"));

  auto requests = n.igd_requests();
  EXPECT_NE(requests.find(fmt::format("<NewExternalPort>{0}</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                                      "<NewInternalPort>{0}</NewInternalPort>",
                                      port)),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
  EXPECT_NE(requests.find("\"action\": \"GetExternalIPAddress\""), std::string::npos);
  EXPECT_NE(requests.find("\"action\": \"DeletePortMapping\""), std::string::npos);
  EXPECT_NE(requests.find("urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping"), std::string::npos);
}

// Whatever ends the Server, no port it had forwarded stays forwarded on the
// router: the port would be open to the internet with nothing (or whatever
// binds it next) behind it, and a permanent lease never lapses by itself.
TEST(UpnpMapping, NoMappingOutlivesTheServer) {
  enum class Ending { ctrl_c, start_fails };
  struct Case {
    std::string name;
    std::string mode;
    Ending ending;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"Ctrl-C", "normal", Ending::ctrl_c, {}},
      // A renewal whose AddPortMapping the router carries out only after the
      // removal at shutdown would map the port again.
      {"Ctrl-C during a renewal", "slowrenew", Ending::ctrl_c, {{"VEMOR_TEST_UPNP_RENEW_MS", "200"}}},
      // The control file cannot be written: `start` ends with an error after
      // the mapping was made.
      {"start fails after mapping", "normal", Ending::start_fails, {}},
      {"start fails after a permanent mapping", "fault725", Ending::start_fails, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Namespaced n;
    if (c.ending == Ending::start_fails) {
      std::filesystem::create_directories(n.dir / "state" / "control.json" / "in-the-way");
      std::filesystem::permissions(n.dir / "state", std::filesystem::perms::owner_all);
    }
    n.start(c.mode, c.env);
    ASSERT_TRUE(n.server->wait_for("upnp: the port is mapped, from outside I am at 100.128.0.7:", 60s))
        << n.server->output();
    if (c.ending == Ending::ctrl_c) {
      auto port = n.server->port();
      if (c.mode == "slowrenew") {
        // The renewal's AddPortMapping has reached the router and is held there.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (occurrences(n.igd_requests(), "\"action\": \"AddPortMapping\"") < 2 &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(occurrences(n.igd_requests(), "\"action\": \"AddPortMapping\""), 2u);
      }
      n.server->signal(SIGINT);
      ASSERT_EQ(n.server->wait_exit(60s), 0) << n.server->output();
      EXPECT_NE(n.server->output().find(fmt::format("upnp: the mapping of port {} was cancelled", port)),
                std::string::npos)
          << n.server->output();
    } else {
      ASSERT_EQ(n.server->wait_exit(60s), 1) << n.server->output();
      EXPECT_NE(n.server->output().find("control.json"), std::string::npos) << n.server->output();
      EXPECT_EQ(n.server->count("server: listening on"), 0u) << n.server->output();
    }
    EXPECT_EQ(settled_mappings(n), std::optional<std::string>("[]")) << n.igd_requests();
  }
}

TEST(UpnpMapping, RouterFaultsAreLoggedAndStartGoesOn) {
  struct Case {
    std::string mode;
    std::vector<std::string> lines;
    // The router mapped the port before the step failed: the mapping is
    // removed again.
    bool removed = false;
  } cases[] = {
      {"fault725",
       {"upnp: the router wants a permanent mapping, asking without an expiry",
        "upnp: the port is mapped, from outside I am at 100.128.0.7:"}},
      {"fault718",
       {"upnp: the router refused AddPortMapping: error 718 (ConflictInMappingEntry) — the Relay will be used"}},
      {"nodesc", {"upnp: the router refused AddPortMapping: error 501 (bez popisu) — the Relay will be used"}},
      {"http500", {"upnp: the router reported no public address — the Relay will be used"}, true},
      // A 718 that is no answer to AddPortMapping is no conflict over the port.
      {"ip718",
       {"upnp: finding out the router's public address: the router refused GetExternalIPAddress: error 718 "
        "(ConflictInMappingEntry) — the Relay will be used"},
       true},
      {"private",
       {"upnp: router má na vnějším rozhraní adresu 192.168.0.1, což je privátní rozsah — sedí sám za NATem "
        "poskytovatele a mapping the port z internetu nepomůže — the Relay will be used"},
       true},
      {"holdopen",
       {"upnp: finding out the router's public address: the router did not answer in time — the Relay will be "
        "used"}},
      {"decoy", {"upnp: the port is mapped, from outside I am at 100.128.0.7:"}},
      {"oversized", {"upnp: the port is mapped, from outside I am at 100.128.0.7:"}},
      {"",
       {"upnp: the router offers no port mapping (no router with port mapping answered), the Relay will be used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Namespaced n;
    n.start(c.mode);
    for (const auto& line : c.lines) EXPECT_TRUE(n.server->wait_for(line, 60s)) << n.server->output();
    EXPECT_TRUE(n.server->wait_for("server: listening on", 60s));
    // The port mapped to another computer is theirs: not asked to be removed.
    if (c.mode == "fault718") {
      EXPECT_EQ(n.igd_requests().find("DeletePortMapping"), std::string::npos) << n.igd_requests();
    }
    if (c.removed) {
      EXPECT_EQ(settled_mappings(n), std::optional<std::string>("[]")) << n.igd_requests();
    }
  }
}

TEST(UpnpMapping, RenewalsMapAgainAndLogAnUnchangedAddressOnce) {
  Namespaced n;
  n.start("normal", {{"VEMOR_TEST_UPNP_RENEW_MS", "200"}});
  ASSERT_TRUE(n.server->wait_for("upnp: the port is mapped", 60s)) << n.server->output();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (occurrences(n.igd_requests(), "\"action\": \"AddPortMapping\"") < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(occurrences(n.igd_requests(), "\"action\": \"AddPortMapping\""), 4u);
  EXPECT_EQ(n.server->count("upnp: the port is mapped"), 1u);
}

}  // namespace
}  // namespace vemor::testing::upnp_test
