// A UDP middlebox for transport tests: datagrams from one client to the
// front socket go to a target from the back socket, and the target's answers
// go back to the client. It can fall silent (a peer that vanished), can send
// from a socket someone else owns (a Relay bridge's), and can make the path
// lossy: seeded random drops, datagrams held back behind later ones, and
// duplicates, in both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

namespace vemor::testing {

class UdpForwarder {
 public:
  // What a lossy path does to each datagram, in each direction on its own.
  // The same seed makes the same choices for the same sequence of datagrams.
  struct Impairment {
    std::uint64_t seed = 1;
    double drop = 0;       // chance that a datagram is lost
    double duplicate = 0;  // chance that a datagram is sent twice
    double reorder = 0;    // chance that a datagram is held back...
    unsigned hold = 3;     // ...until this many later ones have passed it
                           // (or 20 ms, when the traffic stops: held back,
                           // not lost)
  };

  // Sends to `target` from a socket of its own on 127.0.0.1.
  UdpForwarder(asio::any_io_executor executor, asio::ip::udp::endpoint target);
  // Sends to `target` from `back`, which must outlive the forwarder.
  UdpForwarder(asio::any_io_executor executor, asio::ip::udp::endpoint target, asio::ip::udp::socket& back);
  // Sends to `target` from a socket of its own on `back_address` (another
  // loopback address, say), for any number of clients.
  UdpForwarder(asio::any_io_executor executor, asio::ip::udp::endpoint target, asio::ip::address back_address);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Where the client sends.
  asio::ip::udp::endpoint front_address() const;
  // Where the target sees the datagrams come from.
  asio::ip::udp::endpoint back_address() const;
  // Drops every datagram both ways while true.
  void set_silent(bool silent);
  // Drops the target's answers while true: its clients look like forged
  // addresses that never hear back.
  void set_deaf(bool deaf);
  // Makes the path lossy from now on (both directions); a default Impairment
  // makes it clean again.
  void impair(const Impairment& impairment);
  // Datagrams dropped, held back and duplicated so far, both ways together.
  struct Impaired {
    std::size_t dropped = 0;
    std::size_t held = 0;
    std::size_t duplicated = 0;
  };
  Impaired impaired() const;
  // Datagrams the target has sent back so far, dropped ones included.
  std::size_t answers() const;
  // Sends from a new socket of its own from now on, as a NAT does that gives
  // the client another port: the target sees the client move. The old socket
  // is closed. Only for a forwarder with a socket of its own.
  void rebind();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vemor::testing
