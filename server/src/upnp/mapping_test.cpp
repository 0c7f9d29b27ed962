#include "server/src/upnp/mapping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/rt/runtime.h"

namespace vemor::upnp {
namespace {

// A router on loopback that answers one request with `answer` and closes.
class OneAnswerRouter {
 public:
  explicit OneAnswerRouter(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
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

}  // namespace
}  // namespace vemor::upnp
