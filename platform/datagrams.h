// UDP datagrams many at a time, for code that forwards them: what a socket
// holds is taken with one system call into buffers that are reused from call
// to call (datagrams the kernel coalesced are split again), and a batch goes
// out with one call, each datagram gathered from a head and a body, so that
// adding or taking off a header copies nothing; runs of datagrams of one size
// to one address go down as one segmented send.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::datagrams {

// Datagrams handled with one system call at most.
inline constexpr std::size_t kMaxBatch = 64;

// The address and port as a person reads them back: "192.0.2.1:443",
// "[2001:db8::1]:443" (without the brackets the port would read as part of
// the IPv6 address).
std::string endpoint_text(const asio::ip::udp::endpoint& at);

// Lets the kernel hand this socket runs of datagrams of one size from one
// sender as one (an Inbox splits them again); its kernel buffers get room for
// `buffer_bytes` each way. Where the kernel cannot, datagrams come one by one.
void tune(asio::ip::udp::socket& socket, int buffer_bytes);

// Room for a batch of received datagrams.
class Inbox {
 public:
  // `capacity` receive buffers (at most kMaxBatch) of 64 KiB each, enough
  // for whatever the kernel coalesces.
  explicit Inbox(std::size_t capacity);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Takes what is waiting on the socket, up to the capacity, without
  // waiting: how many datagrams came (0 when none was there, or only cut
  // ones), or the socket's error.
  Result<std::size_t> receive(asio::ip::udp::socket& socket);

  // The datagrams of the last receive, in order of arrival. One the kernel
  // had to cut to fit a buffer (none can be longer over IPv4 or IPv6
  // without jumbograms) is left out.
  std::size_t size() const { return datagrams_.size(); }
  ByteView operator[](std::size_t i) const { return datagrams_[i].bytes; }
  asio::ip::udp::endpoint source(std::size_t i) const;

 private:
  struct Received {
    ByteView bytes;
    std::size_t slot = 0;
  };
  std::size_t capacity_;
  std::size_t busy_rounds_ = 0;  // full batches in a row, see receive_some
  // Left uninitialised: pages the kernel never fills cost no memory.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> sources_;
  std::vector<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>> controls_;
  std::vector<Received> datagrams_;

  friend asio::awaitable<Result<std::size_t>> receive_some(asio::ip::udp::socket* socket, Inbox* inbox);
};

// Waits until the socket holds a datagram and takes what is waiting into the
// inbox: how many came (at least one), or the socket's error. A socket that
// keeps filling batches gives the thread to other work now and then.
asio::awaitable<Result<std::size_t>> receive_some(asio::ip::udp::socket* socket, Inbox* inbox);

// One datagram to send: head and body back to back, to `to`, or to the
// socket's connected peer when `to` is null.
struct Outgoing {
  ByteView head;
  ByteView body;
  const asio::ip::udp::endpoint* to = nullptr;
};

// Sends without waiting as many as the socket takes: how many went (fewer
// than given once its buffer is full), or the socket's error. A datagram the
// system has no room for below the socket is lost, as on any network.
Result<std::size_t> send(asio::ip::udp::socket& socket, std::span<const Outgoing> datagrams);

// Sends them all, waiting for room in the socket's buffer when it is full.
asio::awaitable<Result<void>> send_all(asio::ip::udp::socket* socket, std::span<const Outgoing> datagrams);

}  // namespace vemor::datagrams
