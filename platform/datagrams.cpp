#include "platform/datagrams.h"

#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::datagrams {

std::string endpoint_text(const asio::ip::udp::endpoint& at) {
  if (at.address().is_v6()) return fmt::format("[{}]:{}", at.address().to_string(), at.port());
  return fmt::format("{}:{}", at.address().to_string(), at.port());
}

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

// A receive buffer: the most the kernel coalesces into one datagram.
constexpr std::size_t kReceiveBuffer = 65536;
// Full batches taken in a row before the receiver lets other work run.
constexpr std::size_t kBusyRoundsBeforeYield = 8;
// One segmented send: at most this many datagrams and bytes (an IP packet's
// limit less its headers).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Datagrams looked at for one sendmmsg call.
constexpr std::size_t kSendChunk = 256;

// Cleared for good once the kernel or the outgoing device cannot segment.
std::atomic<bool> g_datagrams_segmentation{true};

bool datagrams_socket_full(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool datagrams_cannot_segment(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

bool same_destination(const Outgoing& a, const Outgoing& b) {
  if (!a.to || !b.to) return a.to == b.to;
  return *a.to == *b.to;
}

std::size_t outgoing_size(const Outgoing& d) { return d.head.size() + d.body.size(); }

}  // namespace

void tune(asio::ip::udp::socket& socket, int buffer_bytes) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(buffer_bytes), ignored);
  int on = 1;
  ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
}

Inbox::Inbox(std::size_t capacity)
    : capacity_(std::min(std::max<std::size_t>(capacity, 1), kMaxBatch)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * kReceiveBuffer)),
      headers_(capacity_),
      vectors_(capacity_),
      sources_(capacity_),
      controls_(capacity_) {
  datagrams_.reserve(capacity_ * kMaxSegments);
}

Result<std::size_t> Inbox::receive(asio::ip::udp::socket& socket) {
  datagrams_.clear();
  for (std::size_t i = 0; i < capacity_; ++i) {
    vectors_[i] = {buffer_.get() + i * kReceiveBuffer, kReceiveBuffer};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_name = &sources_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_control = controls_[i].data();
    headers_[i].msg_hdr.msg_controllen = controls_[i].size();
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), headers_.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail_errno(errno);
  }
  busy_rounds_ = static_cast<std::size_t>(n) == capacity_ ? busy_rounds_ + 1 : 0;
  for (std::size_t slot = 0; slot < static_cast<std::size_t>(n); ++slot) {
    msghdr& h = headers_[slot].msg_hdr;
    const std::uint8_t* data = buffer_.get() + slot * kReceiveBuffer;
    std::size_t length = std::min<std::size_t>(headers_[slot].msg_len, kReceiveBuffer);
    if (h.msg_flags & MSG_TRUNC) continue;
    std::size_t segment = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    if (segment == 0 || segment >= length) {
      datagrams_.push_back({ByteView(data, length), slot});
      continue;
    }
    for (std::size_t at = 0; at < length && datagrams_.size() < datagrams_.capacity(); at += segment) {
      datagrams_.push_back({ByteView(data + at, std::min(segment, length - at)), slot});
    }
  }
  return datagrams_.size();
}

asio::ip::udp::endpoint Inbox::source(std::size_t i) const {
  std::size_t slot = datagrams_[i].slot;
  asio::ip::udp::endpoint at;
  std::size_t length = std::min<std::size_t>(headers_[slot].msg_hdr.msg_namelen, at.capacity());
  std::memcpy(at.data(), &sources_[slot], length);
  at.resize(length);
  return at;
}

asio::awaitable<Result<std::size_t>> receive_some(asio::ip::udp::socket* socket, Inbox* inbox) {
  if (inbox->busy_rounds_ >= kBusyRoundsBeforeYield) {
    // More is waiting, but other sockets on this thread get their turn first.
    inbox->busy_rounds_ = 0;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, use_awaitable);
  }
  while (true) {
    auto taken = inbox->receive(*socket);
    if (!taken) co_return fail(std::move(taken.error()));
    if (*taken > 0) co_return *taken;
    auto [error] = co_await socket->async_wait(asio::ip::udp::socket::wait_read, as_tuple(use_awaitable));
    if (error) co_return fail_errno(error.value());
  }
}

Result<std::size_t> send(asio::ip::udp::socket& socket, std::span<const Outgoing> datagrams) {
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
  std::array<iovec, 2 * kSendChunk> vectors;
  std::array<mmsghdr, kSendChunk> headers;
  std::array<std::size_t, kSendChunk> counts;  // datagrams in each message
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kSendChunk> controls;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const bool segmenting = g_datagrams_segmentation.load(std::memory_order_relaxed);
    auto chunk = datagrams.subspan(done, std::min(kSendChunk, datagrams.size() - done));
    std::size_t messages = 0;
    for (std::size_t first = 0; first < chunk.size();) {
      // A run: datagrams of one size to one address, the last may be shorter.
      const std::size_t size = outgoing_size(chunk[first]);
      std::size_t count = 1, bytes = size;
      while (segmenting && size > 0 && first + count < chunk.size() && count < kMaxSegments) {
        const Outgoing& next = chunk[first + count];
        std::size_t n = outgoing_size(next);
        if (n == 0 || n > size || bytes + n > kMaxSegmentedBytes || !same_destination(chunk[first], next)) break;
        ++count;
        bytes += n;
        if (n < size) break;
      }
      for (std::size_t k = first; k < first + count; ++k) {
        vectors[2 * k] = {const_cast<std::uint8_t*>(chunk[k].head.data()), chunk[k].head.size()};
        vectors[2 * k + 1] = {const_cast<std::uint8_t*>(chunk[k].body.data()), chunk[k].body.size()};
      }
      msghdr& h = headers[messages].msg_hdr;
      headers[messages] = {};
      if (chunk[first].to) {
        h.msg_name = const_cast<sockaddr*>(chunk[first].to->data());
        h.msg_namelen = static_cast<socklen_t>(chunk[first].to->size());
      }
      h.msg_iov = &vectors[2 * first];
      h.msg_iovlen = 2 * count;
      if (count > 1) {
        h.msg_control = controls[messages].data();
        h.msg_controllen = kControl;
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
      }
      counts[messages++] = count;
      first += count;
    }
    int n;
    do {
      n = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      if (datagrams_socket_full(err)) return done;
      if (err == ENOBUFS) {
        // No room below the socket (a full device queue): these datagrams
        // are lost, as on any network. Waiting would find the socket
        // writable at once and spin.
        done += counts[0];
        continue;
      }
      if (counts[0] > 1 && datagrams_cannot_segment(err)) {
        g_datagrams_segmentation.store(false, std::memory_order_relaxed);
        continue;
      }
      return fail_errno(err);
    }
    for (int i = 0; i < n; ++i) done += counts[static_cast<std::size_t>(i)];
  }
  return done;
}

asio::awaitable<Result<void>> send_all(asio::ip::udp::socket* socket, std::span<const Outgoing> datagrams) {
  while (!datagrams.empty()) {
    auto sent = send(*socket, datagrams);
    if (!sent) co_return fail(std::move(sent.error()));
    datagrams = datagrams.subspan(*sent);
    if (datagrams.empty()) break;
    auto [error] = co_await socket->async_wait(asio::ip::udp::socket::wait_write, as_tuple(use_awaitable));
    if (error) co_return fail_errno(error.value());
  }
  co_return Result<void>();
}

}  // namespace vemor::datagrams
