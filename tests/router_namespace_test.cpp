// The Server in a network namespace the test makes (`unshare -rn`): a LAN
// veth pair where a real UPnP IGD daemon (miniupnpd with its nftables back
// end) listens and the Server lives, a WAN veth pair that holds the router's
// outside address. The namespace is held open by a keeper process; Servers
// are started into it with nsenter, so one router outlives several Servers.
// The router mapping, and punch-through toward a namespace address. Nothing
// leaves the namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/service_standin.h"

namespace vemor::testing::router_namespace_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRouterAddress = "192.168.77.1";
constexpr const char* kLanAddress = "192.168.77.2";  // the Server's computer

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Two network namespaces in one user namespace: the router's, with the
// daemon on its LAN side and the outside address on a WAN veth pair, and the
// Server's computer's, joined to the router's LAN by a veth pair. (The daemon
// refuses to map a port that something on the router itself listens on.)
struct RouterNamespace {
  TempDir dir;
  std::unique_ptr<ServerProcess> keeper;
  pid_t host = -1;

  // A router with `wan` outside, with or without the daemon.
  explicit RouterNamespace(const std::string& wan, bool router = true) {
    std::ofstream(dir / "nft.rules") << R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";
    std::ofstream(dir / "miniupnpd.conf") << fmt::format(
        "ext_ifname=wan0\nlistening_ip=lan0\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
        "force_igd_desc_v1=yes\nuuid=3e6f7a52-1c0b-4d2e-9f00-5a1b2c3d4e5f\n"
        "allow 1024-65535 {}/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        kRouterAddress);
    auto d = dir.path().string();
    std::string script = fmt::format(
        "set -e\n"
        "ip link set lo up\n"
        "ip link add lan0 type veth peer name lan1\n"
        "ip link add wan0 type veth peer name wan1\n"
        "ip addr add {0}/24 dev lan0\n"
        "ip addr add {1}/24 dev wan0\n"
        "for i in lan0 wan0 wan1; do ip link set $i up; done\n"
        "nft -f {2}/nft.rules\n",
        kRouterAddress, wan, d);
    if (router) {
      script += fmt::format(
          "/usr/sbin/miniupnpd -d -f {0}/miniupnpd.conf -P {0}/miniupnpd.pid > {0}/miniupnpd.log 2>&1 &\n"
          "while ! grep -q ' starting ' {0}/miniupnpd.log 2>/dev/null; do sleep 0.05; done\n",
          d);
    }
    script += fmt::format(
        "unshare -n sh -c 'echo $$ > {0}/host.pid; exec sleep 100000' &\n"
        "while [ ! -s {0}/host.pid ]; do sleep 0.05; done\n"
        "ip link set lan1 netns $(cat {0}/host.pid)\n"
        "nsenter -t $(cat {0}/host.pid) -n sh -c 'ip link set lo up && ip addr add {1}/24 dev lan1 && "
        "ip link set lan1 up && ip route add default via {2} && ip route add 239.0.0.0/8 dev lan1'\n"
        "echo namespace ready\n"
        "exec sleep 100000\n",
        d, kLanAddress, kRouterAddress);
    RunOptions options;
    options.program = "/usr/bin/unshare";
    keeper = std::make_unique<ServerProcess>(std::vector<std::string>{"-rn", "sh", "-c", script}, options);
    EXPECT_TRUE(keeper->wait_for("namespace ready", 60s)) << keeper->output();
    auto pid = fs::read_file(dir / "host.pid");
    if (pid && !pid->empty()) host = std::stoi(*pid);
  }

  ~RouterNamespace() {
    stop_router();
    if (host > 0) ::kill(host, SIGKILL);
  }

  void stop_router() {
    auto pid = fs::read_file(dir / "miniupnpd.pid");
    if (pid && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(dir / "miniupnpd.pid", ignored);
  }

  // nsenter's arguments for the Server's computer, or for the router.
  std::vector<std::string> enter(bool on_router = false) const {
    return {"-t", std::to_string(on_router ? keeper->pid() : host), "-U", "-n", "--preserve-credentials"};
  }

  // A command on the Server's computer, or on the router.
  RunResult inside(std::vector<std::string> command, bool on_router = false) const {
    auto argv = enter(on_router);
    argv.insert(argv.begin(), "/usr/bin/nsenter");
    argv.insert(argv.end(), command.begin(), command.end());
    return run_program(argv);
  }

  // A program running on the Server's computer, or on the router, while the test needs it.
  std::unique_ptr<ServerProcess> background(std::vector<std::string> command, bool on_router = false) const {
    auto args = enter(on_router);
    args.insert(args.end(), command.begin(), command.end());
    RunOptions options;
    options.program = "/usr/bin/nsenter";
    return std::make_unique<ServerProcess>(args, options);
  }

  // `start` inside the namespace on `port` (0: the system's choice), then `extra`.
  std::unique_ptr<ServerProcess> start(std::uint16_t port = 0, std::map<std::string, std::string> env = {},
                                       std::vector<std::string> extra = {}) const {
    std::filesystem::create_directories(dir / "project");
    std::filesystem::create_directories(dir / "state");
    std::filesystem::permissions(dir / "state", std::filesystem::perms::owner_all);
    auto args = enter();
    args.insert(args.end(), {server_binary().string(), "start", "--dir", (dir / "project").string(), "--state-dir",
                             (dir / "state").string(), "--port", std::to_string(port), "--no-update-check",
                             "--agent", "/nonexistent/agent-host"});
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.program = "/usr/bin/nsenter";
    for (auto& [k, v] : env) options.env[k] = v;
    return std::make_unique<ServerProcess>(args, options);
  }

  std::string router_log() const { return fs::read_file(dir / "miniupnpd.log").value_or(""); }
  // The router's own list of mappings.
  std::string mappings() const { return inside({"upnpc", "-l"}).out; }
  std::filesystem::path control_file() const { return dir / "state" / "control.json"; }
};

std::string entry_for(std::uint16_t port) { return fmt::format("UDP {0}->{1}:{0} 'vemor'", port, kLanAddress); }

// Whether the process has a handler for the signal (its SigCgt mask).
bool catches(pid_t pid, int sig) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Ctrl-C once the Server is up and takes it, as a person presses it after
// reading the start lines: it ends in order.
void ctrl_c(ServerProcess& server) {
  EXPECT_TRUE(server.pairing_code());
  EXPECT_TRUE(eventually([&] { return catches(server.pid(), SIGINT); }));
  server.signal(SIGINT);
}

// Ctrl-C with a mapping: the router hears the cancel only once the control
// file is gone.
void interrupt(RouterNamespace& n, ServerProcess& server, std::uint16_t port) {
  auto deletes = occurrences(n.router_log(), "#DeletePortMapping");
  ctrl_c(server);
  bool cancelled = eventually([&] { return occurrences(n.router_log(), "#DeletePortMapping") > deletes; });
  EXPECT_TRUE(cancelled) << n.router_log();
  if (cancelled) {
    EXPECT_FALSE(std::filesystem::exists(n.control_file()));
  }
  EXPECT_EQ(server.wait_exit(60s), 0) << server.output();
  EXPECT_NE(server.output().find(fmt::format("upnp: the mapping of port {} was cancelled", port)), std::string::npos)
      << server.output();
}

// Mapped, seen by the router, killed without a word: the entry stays; the
// next start on the same port maps it again, and its Ctrl-C leaves none.
TEST(UpnpRouter, MapsTheDataPortAgainAfterAKillAndCancelsItAtCtrlC) {
  RouterNamespace n("100.128.0.7");
  auto first = n.start();
  ASSERT_TRUE(first->wait_for("upnp: the port is mapped, from outside I am at 100.128.0.7:", 60s))
      << first->output() << n.router_log();
  auto port = first->port();
  EXPECT_NE(first->output().find(fmt::format("upnp: found the router {}:", kRouterAddress)), std::string::npos);
  EXPECT_NE(first->output().find(fmt::format("from outside I am at 100.128.0.7:{}", port)), std::string::npos);
  EXPECT_TRUE(first->wait_for("server: listening on", 60s));
  EXPECT_NE(n.mappings().find(entry_for(port)), std::string::npos) << n.mappings();

  first->signal(SIGKILL);
  first->wait_exit(60s);
  EXPECT_NE(n.mappings().find(entry_for(port)), std::string::npos) << n.mappings();

  auto second = n.start(port);
  ASSERT_TRUE(second->wait_for(fmt::format("upnp: the port is mapped, from outside I am at 100.128.0.7:{}", port), 60s))
      << second->output() << n.router_log();
  EXPECT_TRUE(second->wait_for("server: listening on", 60s));
  interrupt(n, *second, port);
  EXPECT_EQ(n.mappings().find("'vemor'"), std::string::npos) << n.mappings();
}

// The router's outside address changes while the Server runs: the next
// renewal says so in one line, and later renewals say nothing more. (A
// renewal in the moment between the two addresses fails with a warning.)
TEST(UpnpRouter, ARenewalAfterTheOutsideAddressChangedLogsItOnce) {
  RouterNamespace n("100.128.0.7");
  auto server = n.start(0, {{"VEMOR_TEST_UPNP_RENEW_MS", "300"}});
  ASSERT_TRUE(server->wait_for("upnp: the port is mapped, from outside I am at 100.128.0.7:", 60s))
      << server->output() << n.router_log();
  auto port = server->port();
  auto changed =
      n.inside({"sh", "-c", "ip addr del 100.128.0.7/24 dev wan0 && ip addr add 100.128.0.9/24 dev wan0"}, true);
  ASSERT_EQ(changed.status, 0) << changed.err;
  auto line = fmt::format("upnp: the port is mapped, from outside I am at 100.128.0.9:{}", port);
  ASSERT_TRUE(server->wait_for(line, 60s)) << server->output();
  auto adds = occurrences(n.router_log(), "#AddPortMapping");
  EXPECT_TRUE(eventually([&] { return occurrences(n.router_log(), "#AddPortMapping") >= adds + 3; }));
  EXPECT_EQ(server->count(line), 1u);
  EXPECT_EQ(server->count("upnp: the port is mapped"), 2u);
}

// The router is gone by the time the Server ends: the cancel fails with a
// warning and the Server still ends in order.
TEST(UpnpRouter, ARouterGoneAtShutdownIsWarnedAbout) {
  RouterNamespace n("100.128.0.7");
  auto server = n.start();
  ASSERT_TRUE(server->wait_for("upnp: the port is mapped, from outside I am at 100.128.0.7:", 60s))
      << server->output() << n.router_log();
  ASSERT_TRUE(server->wait_for("server: listening on", 60s));
  n.stop_router();
  ctrl_c(*server);
  EXPECT_EQ(server->wait_exit(60s), 0) << server->output();
  EXPECT_NE(server->output().find("upnp: the mapping could not be cancelled: the connection to the router"),
            std::string::npos)
      << server->output();
}

// A router that sits behind its provider's NAT (a reserved outside address)
// refuses the mapping; without any router the search gives up after its two
// waits. Either way `start` goes on.
TEST(UpnpRouter, AReservedOutsideAddressOrNoRouterLeavesTheServerRunning) {
  struct Case {
    std::string wan;
    bool router;
    std::string line;
  } cases[] = {
      {"10.20.30.40", true, "upnp: the router refused AddPortMapping: error 501 (ActionFailed) — the Relay will be used"},
      {"100.128.0.7", false,
       "upnp: the router offers no port mapping (no router with port mapping answered), the Relay will be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RouterNamespace n(c.wan, c.router);
    auto server = n.start();
    EXPECT_TRUE(server->wait_for(c.line, 60s)) << server->output() << n.router_log();
    EXPECT_TRUE(server->wait_for("server: listening on", 60s));
    EXPECT_EQ(n.mappings().find("'vemor'"), std::string::npos);
    ctrl_c(*server);
    EXPECT_EQ(server->wait_exit(60s), 0) << server->output();
  }
}

std::string tunnel_fixture() { return (source_dir() / "tests/fixtures/udp_tunnel.py").string(); }

// An offer names candidates of the phone: one on the LAN (the router's
// address there), the others on this computer's loopback under its several
// names or a multicast group, which no phone is and which this computer
// joins too. Punch-through reaches the first from the data port and leaves
// the others alone, whether the data port is IPv4 only or takes IPv4 through
// IPv6 as well (there an IPv4 address written as IPv6 is sent to as the
// IPv4 one). The stand-in Service runs outside the namespace; a UDP tunnel
// through the file system carries the Server's Service connection to it.
TEST(PunchThrough, AnOfferGetsDatagramsFromTheDataPortAtANamespaceAddressAndNoneAtLoopback) {
  for (const char* listen : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(fmt::format("listening on {}", listen));
    const std::string secret = "punch-secret-51c2";
    RouterNamespace n("100.128.0.7", false);
    rt::Runtime rt;
    ServiceStandIn service(rt, secret);
    auto in_sock = (n.dir / "in.sock").string(), out_sock = (n.dir / "out.sock").string();
    RunOptions python;
    python.program = "/usr/bin/python3";
    ServerProcess outside({tunnel_fixture(), "outside", service.address(), out_sock, in_sock}, python);
    ASSERT_TRUE(outside.wait_for("ready", 60s)) << outside.output();
    auto inside = n.background({"/usr/bin/python3", tunnel_fixture(), "inside", "127.0.0.1:7000", in_sock, out_sock});
    ASSERT_TRUE(inside->wait_for("ready", 60s)) << inside->output();
    auto lan_log = n.dir / "lan.log", loopback_log = n.dir / "loopback.log", group_log = n.dir / "group.log";
    auto lan = n.background(
        {"/usr/bin/python3", tunnel_fixture(), "listen", fmt::format("{}:7001", kRouterAddress), lan_log.string()},
        true);
    auto loopback =
        n.background({"/usr/bin/python3", tunnel_fixture(), "listen", "127.0.0.1:7002", loopback_log.string()});
    auto group = n.background({"/usr/bin/python3", tunnel_fixture(), "listen", "239.77.0.1:7003", group_log.string()});
    ASSERT_TRUE(lan->wait_for("ready", 60s)) << lan->output();
    ASSERT_TRUE(loopback->wait_for("ready", 60s)) << loopback->output();
    ASSERT_TRUE(group->wait_for("ready", 60s)) << group->output();

    auto server =
        n.start(0, {{"VEMOR_SERVICE_SECRET", secret}, {"VEMOR_TEST_SERVICE_RETRY_MS", "200"}},
                {"--no-upnp", "--address", listen, "--service", "127.0.0.1:7000", "--service-fingerprint",
                 service.fingerprint()});
    ASSERT_TRUE(server->wait_for("service: signed in", 60s)) << server->output();
    auto port = server->port();

    // Pairing is open at start: any phone's offer is punched for.
    service::NodeIdentity phone;
    phone.fill(0x33);
    // 0.0.0.0 and :: as a destination are this computer's loopback too.
    service::ConnectOffer offer{phone, {}, {1, 2, 3, 4, 5, 6, 7, 8}, service.relay_address()};
    for (const char* at : {"127.0.0.1:7002", "0.0.0.0:7002", "[::]:7002", "[::ffff:127.0.0.1]:7002",
                           "[::ffff:0.0.0.0]:7002", "239.77.0.1:7003", "[::ffff:239.77.0.1]:7003"}) {
      offer.candidates.push_back({service::CandidateKind::Local, *service::parse_socket_address(at)});
    }
    offer.candidates.push_back(
        {service::CandidateKind::Local, *service::parse_socket_address(fmt::format("{}:7001", kRouterAddress))});
    ASSERT_TRUE(service.send_to_server(offer));
    ASSERT_TRUE(server->wait_for("service: a connection offer from 3333", 60s)) << server->output();
    // The attempt's first datagram and a repeat of it.
    ASSERT_TRUE(eventually([&] { return occurrences(fs::read_file(lan_log).value_or(""), "from ") >= 2; }))
        << server->output();
    auto seen = fs::read_file(lan_log).value_or("");
    EXPECT_EQ(occurrences(seen, fmt::format("from {}:{}\n", kLanAddress, port)), occurrences(seen, "from ")) << seen;
    EXPECT_EQ(fs::read_file(loopback_log).value_or(""), "");
    EXPECT_EQ(fs::read_file(group_log).value_or(""), "");
  }
}

}  // namespace
}  // namespace vemor::testing::router_namespace_test
