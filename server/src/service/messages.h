// The messages between the Server and the rendezvous Service: one frame per
// message on the signalling stream, the frame's type is the message's code and
// its body a map of small integer keys. The codec handles the whole family,
// also what only the Service or a phone sends, so that a stand-in Service and
// a phone can speak it too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "kernel/src/frame.h"
#include "kernel/src/messages/body.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "server/src/service/push.h"

namespace vemor::service {

// Frames on the signalling stream are far smaller than on Client streams.
inline constexpr std::uint64_t kMaxServiceBody = 65536;
inline constexpr std::size_t kMaxCandidates = 8;

using SocketAddress = asio::ip::udp::endpoint;
using NodeIdentity = std::array<std::uint8_t, 32>;  // SHA-256 of a node's certificate
using Allocation = std::array<std::uint8_t, 8>;

// IPv4 "a.b.c.d:port"; IPv6 "[addr]:port", a non-zero scope as "%n" inside
// the brackets.
std::string socket_address_text(const SocketAddress& address);
// Exactly that syntax, no host names; else "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// Wire values are explicit; the push enumerations of push.h travel as their
// position plus one.
enum class Role { Client = 1, Server = 2 };
enum class CandidateKind { Local = 1, Reflexive = 2 };

struct Candidate {
  CandidateKind kind = CandidateKind::Local;
  SocketAddress address;
  bool operator==(const Candidate&) const = default;
};

struct Challenge {
  std::array<std::uint8_t, 16> nonce{};
  bool operator==(const Challenge&) const = default;
};
struct Register {
  std::uint32_t version_major = 0;
  std::uint32_t version_minor = 0;
  NodeIdentity identity{};
  Role role = Role::Server;
  std::vector<Candidate> candidates;
  Bytes hmac;
  bool operator==(const Register&) const = default;
};
struct Registered {
  SocketAddress reflexive;
  std::uint32_t validity_s = 0;
  std::optional<SocketAddress> relay;
  bool operator==(const Registered&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
struct ConnectRequest {
  NodeIdentity target{};
  std::vector<Candidate> candidates;
  bool operator==(const ConnectRequest&) const = default;
};
struct ConnectOffer {
  NodeIdentity client{};
  std::vector<Candidate> candidates;
  Allocation allocation{};
  SocketAddress relay;
  bool operator==(const ConnectOffer&) const = default;
};
struct ConnectAnswer {
  std::vector<Candidate> candidates;
  bool operator==(const ConnectAnswer&) const = default;
};
struct ConnectResult {
  std::vector<Candidate> candidates;
  Allocation allocation{};
  SocketAddress relay;
  bool operator==(const ConnectResult&) const = default;
};
struct Bound {
  SocketAddress address;
  bool operator==(const Bound&) const = default;
};
struct QuotaStatus {
  std::uint64_t used_b = 0;
  std::uint64_t remaining_b = 0;
  std::uint64_t renews_unix = 0;
  bool exhausted = false;
  bool operator==(const QuotaStatus&) const = default;
};
struct ServiceError {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const ServiceError&) const = default;
};
using ServiceMessage = std::variant<Challenge, Register, Registered, Refresh, ConnectRequest, ConnectOffer,
                                    ConnectAnswer, ConnectResult, Bound, QuotaStatus, ServiceError, Notify, Activity>;

std::uint64_t message_code(const ServiceMessage& message);

Result<Bytes> encode_message(const ServiceMessage& message);
Result<ServiceMessage> decode_message(std::uint64_t type, ByteView body);

cbor::Value encode_candidate(const Candidate& candidate);
Result<Candidate> decode_candidate(const cbor::Value& item);
Result<std::vector<Candidate>> decode_candidates(const messages::MessageBody& body, std::uint64_t key);
Result<Role> decode_role(std::uint64_t value);

// The message's name and its fields in order, for log lines only.
std::string describe(const ServiceMessage& message);

}  // namespace vemor::service
