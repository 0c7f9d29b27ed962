// A stand-in for the rendezvous Service and its Relay, on the project's own
// QUIC server role: its own certificate (the pin), ALPN "service/1", a
// client certificate required. It opens the signalling stream of every
// connection and sends Challenge at once, checks the HMAC of Register,
// answers Registered with a Relay on 127.0.0.1, answers the public-address
// datagram with Bound, passes a phone's ConnectRequest on to the Server as a
// ConnectOffer and the answer back as ConnectResult, pairs the two
// registrants of an allocation on its Relay, records what it gets, and
// misbehaves on command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rt/runtime.h"
#include "server/src/service/messages.h"

namespace vemor::testing {

class ServiceStandIn {
 public:
  // How the next connections are treated.
  enum class Mode {
    normal,
    silent,               // opens no stream and sends nothing
    no_challenge_first,   // sends QuotaStatus before anything else
    close_after_register, // ends the stream once Register arrived
    refuse,               // answers Register with ServiceError
    garbage,              // bytes that are no frame
    huge_body,            // a frame announcing a body of 2^40 bytes
    unknown_types,        // unknown message types around a normal sign-in
  };

  // `receive_window`: what each stream of a Server may send ahead of what
  // the stand-in has read; a small one makes a deaf stand-in back the Server
  // up after a few messages.
  ServiceStandIn(rt::Runtime& rt, std::string secret, std::uint64_t receive_window = 1'250'000);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  std::string address() const;  // "127.0.0.1:port"
  std::string fingerprint() const;
  service::SocketAddress relay_address() const;
  void set_mode(Mode mode);
  // Relayed datagrams are kept (up to a cap) for inspection.
  void set_recording(bool on);
  // While deaf, the stand-in reads nothing its peers send; the connections
  // stay up and it can still write to them.
  void set_deaf(bool on);

  // Messages from Servers (role Server), in order of arrival.
  std::vector<service::ServiceMessage> from_servers() const;
  // Sign-ins whose HMAC was right, and those refused.
  int sign_ins() const;
  int refused() const;
  int connections() const;
  // Waits until `done` holds on what arrived from Servers.
  bool wait_for(const std::function<bool(const std::vector<service::ServiceMessage>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // To the last signed-in Server: a message, or raw bytes on its stream.
  Result<void> send_to_server(const service::ServiceMessage& message);
  Result<void> send_raw_to_server(Bytes bytes);
  // Ends the connection of the last signed-in Server.
  void drop_server();
  // Writes `chunk` (whole frames) again and again on the last signed-in
  // Server's stream, as fast as the stream takes it, until `total` bytes went
  // out or `limit` passed. Returns at once; see flooding() and flooded().
  // Without `read_meanwhile` the stand-in reads nothing its peers send until
  // the flood ends.
  Result<void> start_flood(Bytes chunk, std::uint64_t total, std::chrono::milliseconds limit,
                           bool read_meanwhile = true);
  // Opens `streams` more streams to the last signed-in Server beside the
  // signalling one and writes `each` bytes on each, never read by either
  // side. Returns at once; it counts as a flood, over once everything went
  // out or `limit` passed (flooded() counts the bytes written).
  Result<void> start_hoard(int streams, std::size_t each, std::chrono::milliseconds limit);
  bool flooding() const;
  // Waits until no flood is under way, at most `limit`: whether none is.
  bool wait_flood_end(std::chrono::milliseconds limit) const;
  std::uint64_t flooded() const;
  // Messages from Servers so far, kept or not (only the first 10,000 are kept).
  std::uint64_t received() const;

  // All bytes the Relay passed on, concatenated (while recording).
  Bytes relayed() const;
  std::uint64_t relayed_bytes() const;

  struct State;

 private:
  rt::Runtime& rt_;
  std::shared_ptr<State> state_;
};

// A phone's side of the Service: signs in with role Client, asks for a Server
// by its identity and gets the Server's candidates and a Relay allocation.
// Its Relay shim is a local UDP socket that the test Client sends to: the
// shim adds the allocation toward the Relay and takes it off on the way back.
class PhoneSignalling {
 public:
  static Result<std::unique_ptr<PhoneSignalling>> connect(rt::Runtime& rt, const std::string& service_address,
                                                          const std::string& service_fingerprint,
                                                          const std::string& secret);
  ~PhoneSignalling();

  Result<service::ConnectResult> request(const service::NodeIdentity& target,
                                         std::vector<service::Candidate> candidates = {},
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Opens the shim for an allocation; the address to point the test Client at.
  Result<service::SocketAddress> open_shim(const service::ConnectResult& result);

  struct State;

 private:
  explicit PhoneSignalling(rt::Runtime& rt, std::shared_ptr<State> state) : rt_(rt), state_(std::move(state)) {}
  rt::Runtime& rt_;
  std::shared_ptr<State> state_;
};

}  // namespace vemor::testing
