#include "server/src/upnp/mapping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/upnp/texts.h"
#include "tests/support/own_network.h"
#include "tests/support/process.h"

namespace vemor::upnp {
namespace {

using testing::HeldNameServer;
using testing::in_own_network;

// A router on loopback that answers its requests, one connection each, with
// `answers` in turn, closing each connection after its answer.
class OneAnswerRouter {
 public:
  explicit OneAnswerRouter(std::string answer) : OneAnswerRouter(std::vector<std::string>{std::move(answer)}) {}
  explicit OneAnswerRouter(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        // The whole request: its head and the envelope behind it.
        std::string request;
        char piece[4096];
        while (request.find("</s:Envelope>") == std::string::npos) {
          auto n = ::read(peer, piece, sizeof piece);
          if (n <= 0) break;
          request.append(piece, static_cast<std::size_t>(n));
        }
        std::size_t sent = 0;
        while (sent < answer.size()) {
          auto n = ::write(peer, answer.data() + sent, answer.size() - sent);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(peer);
      }
    });
  }
  ~OneAnswerRouter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Router router() const { return Router{"127.0.0.1", port_, "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"}; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string fault(std::string_view code, std::string_view description) {
  std::string body = fmt::format(
      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>{}</errorCode>"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
      code, description);
  return fmt::format("HTTP/1.1 500 Internal Server Error\r\nCONTENT-LENGTH: {}\r\n\r\n{}", body.size(), body);
}

// Any device on the network may answer the search: its fault texts go to the
// console log and must not drive the terminal nor start a line of their own.
TEST(UpnpSoap, AFaultsTextsReachTheLogWithoutControlCharacters) {
  struct Case {
    std::string code, description, expected;
  } cases[] = {
      {"718", "ConflictInMappingEntry", "the router refused AddPortMapping: error 718 (ConflictInMappingEntry)"},
      {"7\x1b[2J18", "Conflict\x1b]0;owned\x07\n2026-01-01T00:00:00Z INFO  server: forged",
       "the router refused AddPortMapping: error 7\xef\xbf\xbd[2J18 (Conflict\xef\xbf\xbd]0;owned\xef\xbf\xbd\xef\xbf\xbd"
       "2026-01-01T00:00:00Z INFO  server: forged)"},
  };
  rt::Runtime rt{1};
  for (const auto& c : cases) {
    OneAnswerRouter router(fault(c.code, c.description));
    auto answered = rt.block_on(soap_call(router.router(), "AddPortMapping", ""));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().joined(), c.expected);
  }
}

std::string ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: {}\r\n\r\n{}", body.size(), body);
}

// The router's public address is read as an IP address and nothing else: a
// zone behind it is no part of one, and would reach the phones' candidates.
TEST(UpnpMapping, ThePublicAddressIsAPlainIpAddress) {
  struct Case {
    std::string reported, error, public_at;
  } cases[] = {
      {" 203.0.113.9\n", "", "203.0.113.9"},
      {"2001:db8::9", "", "2001:db8::9"},
      {"fe80::9", "", "fe80::9"},
      {"fe80::9%1", "the router reported an invalid public address: invalid IP address syntax", ""},
      {"fe80::9%lo", "the router reported an invalid public address: invalid IP address syntax", ""},
  };
  rt::Runtime rt{1};
  for (const auto& c : cases) {
    OneAnswerRouter router(std::vector<std::string>{
        ok("<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"),
        ok(fmt::format("<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>{}"
                       "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
                       c.reported))});
    auto mapping = std::make_shared<PortMapping>();
    mapping->router = router.router();
    mapping->port = 4433;
    auto mapped = rt.block_on(request_mapping(mapping));
    auto public_at = public_address(*mapping);
    if (c.error.empty()) {
      ASSERT_TRUE(mapped) << c.reported << ": " << mapped.error().joined();
      ASSERT_TRUE(public_at) << c.reported;
      EXPECT_EQ(*public_at, asio::ip::udp::endpoint(asio::ip::make_address(c.public_at), 4433)) << c.reported;
    } else {
      ASSERT_FALSE(mapped) << c.reported;
      EXPECT_EQ(mapped.error().joined(), c.error);
      EXPECT_FALSE(public_at) << c.reported;
    }
  }
}

// Waits for the question to reach the name server, then lets it go: only a
// runtime whose thread is free meanwhile gets here.
asio::awaitable<void> release_once_asked(HeldNameServer* server) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server->asked() && std::chrono::steady_clock::now() < give_up) {
    co_await rt::sleep(std::chrono::milliseconds(1));
  }
  server->release();
}

// One mapping step, with the name server let go beside it.
asio::awaitable<Result<void>> map_beside(std::shared_ptr<PortMapping> mapping, HeldNameServer* names) {
  auto executor = co_await asio::this_coro::executor;
  auto step = rt::spawn(executor, request_mapping(std::move(mapping)), "mapping");
  rt::spawn(executor, release_once_asked(names), "meanwhile");
  auto outcome = co_await step.join();
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return std::move(*outcome);
}

// The router's name (from the LOCATION of whatever device answered the
// search) is looked up again at each mapping step: a name server that is
// slow to answer must hold up that step only, not the phones, the Agent
// and everything else the runtime serves.
TEST(UpnpMapping, ASlowNameLookupOfTheRouterHoldsUpNothingElse) {
  testing::TempDir dir;
  // Longer than the name server's patience: a stuck runtime shows before
  // the look-up gives up.
  auto resolv_conf = dir.path() / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  int code = in_own_network(resolv_conf, [] {
    HeldNameServer names(std::chrono::seconds(20));
    if (!names.bound()) return 2;
    rt::Runtime runtime(1);
    auto mapping = std::make_shared<PortMapping>();
    mapping->router = Router{"router.test", 5000, "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    mapping->port = 4000;
    auto outcome = runtime.block_on(map_beside(mapping, &names));
    if (!names.asked()) return 3;
    if (outcome) return 4;  // there is no such router
    return names.released_in_time() ? 0 : 1;
  });
  ASSERT_LT(code, 90) << "no namespaces for the test";
  EXPECT_NE(code, 2) << "the name server could not listen";
  EXPECT_NE(code, 3) << "the router's name was never looked up";
  EXPECT_NE(code, 4) << "a router that does not exist was mapped";
  EXPECT_NE(code, 1) << "the runtime stood still while the router's name was looked up";
  EXPECT_EQ(code, 0);
}

// A device on the child's loopback that answers every search with
// `location`, as any device on the LAN may.
class SearchAnswerer {
 public:
  explicit SearchAnswerer(std::string location) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1900);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ready_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
             ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (!ready_) return;
    thread_ = std::thread([this, location = std::move(location)] {
      while (true) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) return;
        std::array<char, 2048> query{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        auto n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        auto answer = fmt::format("HTTP/1.1 200 OK\r\nST: {}\r\nLOCATION: {}\r\n\r\n", kWanIp, location);
        (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~SearchAnswerer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

 private:
  int fd_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

// The router's time limits cover the look-ups of its name too: a name server
// that holds the question (the router itself, hung, as a rule) must not
// stretch the search at start, nor an exchange and with it the removal at
// the Server's end, to whatever the system's resolver waits.
TEST(UpnpMapping, ASlowNameLookupOfTheRouterCountsAgainstItsLimits) {
  struct Case {
    std::string name;
    // 0 when it ended as a router that is not there ends.
    std::function<int(rt::Runtime&)> run;
  } cases[] = {
      {"an exchange",
       [](rt::Runtime& runtime) {
         auto outcome = runtime.block_on(router_exchange("router.test", 5000, "GET", "/desc.xml", "", ""));
         return !outcome && outcome.error().joined() == "the router did not answer in time" ? 0 : 5;
       }},
      // A renewal's step holds the mapping until it ends, and the removal at
      // the Server's end waits for it.
      {"a mapping step, which first finds the local address toward the router",
       [](rt::Runtime& runtime) {
         auto mapping = std::make_shared<PortMapping>();
         mapping->router = Router{"router.test", 5000, "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
         mapping->port = 4000;
         auto outcome = runtime.block_on(request_mapping(mapping));
         return outcome ? 5 : 0;
       }},
      {"the search, whose answer names the router",
       [](rt::Runtime& runtime) {
         // The search goes out to the multicast group: here, on loopback.
         int routed = std::system("PATH=/usr/sbin:/sbin:$PATH; ip link set lo multicast on && "
                                  "ip route add 239.0.0.0/8 dev lo");
         if (routed != 0) return 6;
         SearchAnswerer device("http://router.test:5000/desc.xml");
         if (!device.ready()) return 6;
         auto mapping = runtime.block_on(map_port(4000));
         return mapping ? 5 : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto resolv_conf = dir.path() / "resolv.conf";
    // The resolver waits longer than the name server holds the question.
    std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:50 attempts:1\n";
    int code = in_own_network(resolv_conf, [&c] {
      // Far beyond the limits (4 seconds, twice for the search): whatever
      // waits for the name server ends only after its patience ran out.
      HeldNameServer names(std::chrono::seconds(30));
      if (!names.bound()) return 2;
      rt::Runtime runtime(1);
      int ended = c.run(runtime);
      bool waited = names.answered();
      names.release();
      if (ended != 0) return ended;
      if (!names.asked()) return 3;
      return waited ? 1 : 0;
    });
    ASSERT_LT(code, 90) << "no namespaces for the test";
    EXPECT_NE(code, 2) << "the name server could not listen";
    EXPECT_NE(code, 6) << "no multicast on the child's loopback";
    EXPECT_NE(code, 3) << "the router's name was never looked up";
    EXPECT_NE(code, 5) << "it did not end as without a router";
    EXPECT_NE(code, 1) << "it waited for the name server past its limit";
    EXPECT_EQ(code, 0);
  }
}

// A name server on the child's loopback that answers every question for an
// IPv4 address with 127.0.0.1 and never one for an IPv6 address, as some
// home routers do.
class Ipv4OnlyNameServer {
 public:
  Ipv4OnlyNameServer() {
    fd_ = testing::name_server_socket();
    bound_ = fd_ >= 0;
    if (!bound_) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        std::array<unsigned char, 512> query{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        auto n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 12) continue;
        // The question: its name's labels, then its type and class.
        std::size_t end = 12;
        while (end < static_cast<std::size_t>(n) && query[end] != 0) end += query[end] + 1u;
        end += 5;
        if (end > static_cast<std::size_t>(n)) continue;
        if (query[end - 4] != 0 || query[end - 3] != 1) continue;  // not A
        std::vector<unsigned char> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
        answer[2] = static_cast<unsigned char>(0x84 | (query[2] & 0x01));
        answer[3] = 0x80;
        for (std::size_t i = 4; i < 12; ++i) answer[i] = 0;
        answer[5] = 1;  // one question
        answer[7] = 1;  // one answer
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        answer.insert(answer.end(), std::begin(record), std::end(record));
        (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~Ipv4OnlyNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The local address toward the router is an IPv4 one, and is found by the
// router name's IPv4 address alone: a name server that never answers for
// IPv6 holds up no mapping step.
TEST(UpnpMapping, TheLocalAddressTowardANamedRouterWaitsForNoIpv6Answer) {
  testing::TempDir dir;
  // The resolver waits far longer for the answer that never comes than the
  // step is given.
  auto resolv_conf = dir.path() / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  int code = in_own_network(resolv_conf, [] {
    Ipv4OnlyNameServer names;
    if (!names.bound()) return 2;
    rt::Runtime runtime(1);
    Router router{"router.test", 5000, "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    auto found = runtime.block_on(rt::timeout(std::chrono::seconds(10), local_address_toward_router(router)));
    if (!found) return 1;
    if (!*found) return 3;
    return **found == asio::ip::make_address("127.0.0.1") ? 0 : 4;
  });
  ASSERT_LT(code, 90) << "no namespaces for the test";
  EXPECT_NE(code, 2) << "the name server could not listen";
  EXPECT_NE(code, 1) << "the step waited for an answer about IPv6";
  EXPECT_NE(code, 3) << "no local address was found";
  EXPECT_NE(code, 4) << "another local address was found";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vemor::upnp
