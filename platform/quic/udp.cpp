// The UDP system calls of the QUIC layer: batched sends with UDP segmentation
// offload and batched receives with receive coalescing, each falling back to
// one datagram per packet where the kernel or the device cannot do it.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/quic/core.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vemor::quic::detail {

namespace {

std::atomic<bool> g_segmentation{true};

int send_one_by_one(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                    std::size_t segment) {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::size_t off = 0, sent = 0;
  while (off < len) {
    unsigned count = 0;
    for (; count < kMaxBatch && off < len; ++count) {
      std::size_t n = std::min(segment, len - off);
      iov[count] = {const_cast<std::uint8_t*>(data + off), n};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[count].msg_hdr.msg_iov = &iov[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      off += n;
    }
    unsigned done = 0;
    while (done < count) {
      int r = sendmmsg(fd, msgs.data() + done, count - done, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Refused only when nothing went out; datagrams after a partial send
        // are lost, as they could be on any network.
        return sent == 0 && done == 0 ? errno : 0;
      }
      done += static_cast<unsigned>(r);
    }
    sent += done;
  }
  return 0;
}

}  // namespace

int udp_send(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
             std::size_t segment) {
  if (segment == 0 || segment >= len) segment = len;
  if (segment < len && !g_segmentation.load(std::memory_order_relaxed)) {
    return send_one_by_one(fd, to, data, len, segment);
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
  }
  for (;;) {
    if (sendmsg(fd, &msg, 0) >= 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (segment < len && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      // The kernel or the outgoing device cannot segment: one by one from now on.
      g_segmentation.store(false, std::memory_order_relaxed);
      return send_one_by_one(fd, to, data, len, segment);
    }
    return err;
  }
}

void udp_tune(int fd, bool ipv6) {
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  // QUIC packets are sized to fit the path; the network must not fragment them.
  if (ipv6) {
    int v = IPV6_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
  } else {
    int v = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
  }
}

UdpReceiver::UdpReceiver() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotSize)) {}

int UdpReceiver::receive_raw(int fd) {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  std::array<sockaddr_storage, kSlots> addrs{};
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) std::array<std::array<char, kControl>, kSlots> control{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov[i] = {buffer_.get() + i * kSlotSize, kSlotSize};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = kControl;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    Slot& slot = slots_[i];
    const msghdr& h = msgs[i].msg_hdr;
    slot.len = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    slot.segment = 0;
    std::memcpy(slot.remote.data(), &addrs[i], h.msg_namelen);
    slot.remote.resize(h.msg_namelen);
    for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(cm), sizeof(segment));
        if (segment > 0) slot.segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return n;
}

}  // namespace vemor::quic::detail
