#include "server/src/service/messages.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/text.h"

namespace vemor::service {

using messages::MessageBody;

std::string socket_address_text(const SocketAddress& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  auto v6 = ip.to_v6();
  auto scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
  return fmt::format("[{}]:{}", v6.to_string(), address.port());
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto invalid = [] { return fail("invalid socket address syntax", ErrorKind::invalid_data); };
  // The address parsers below stop at a NUL and would take what stands before it.
  if (text.find('\0') != std::string_view::npos) return invalid();
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return invalid();
  }
  asio::error_code error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    auto percent = inner.find('%');
    std::uint32_t scope = 0;
    if (percent != std::string_view::npos) {
      // Only a numeric scope: an interface name would be a lookup of its own.
      auto digits = inner.substr(percent + 1);
      auto [scope_end, scope_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      if (digits.empty() || scope_ec != std::errc() || scope_end != digits.data() + digits.size()) return invalid();
      inner = inner.substr(0, percent);
    }
    auto v6 = asio::ip::make_address_v6(std::string(inner), error);
    if (error) return invalid();
    v6.scope_id(scope);
    return SocketAddress(v6, static_cast<std::uint16_t>(port));
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), error);
  if (error) return invalid();
  return SocketAddress(v4, static_cast<std::uint16_t>(port));
}

namespace {

template <std::size_t N>
cbor::Value bytes_value(const std::array<std::uint8_t, N>& bytes) {
  return cbor::Value(Bytes(bytes.begin(), bytes.end()));
}

cbor::Value candidates_value(const std::vector<Candidate>& candidates) {
  cbor::Array items;
  items.reserve(candidates.size());
  for (const auto& c : candidates) items.push_back(encode_candidate(c));
  return cbor::Value(std::move(items));
}

cbor::Value address_value(const SocketAddress& address) { return cbor::Value(socket_address_text(address)); }

cbor::Value u(std::uint64_t v) { return cbor::Value::unsigned_integer(v); }

template <class E>
cbor::Value enum_value(E e) {
  return u(static_cast<std::uint64_t>(e));
}
// Platform, NotifyKind and ActivityPhase count from 0 in memory, from 1 on the wire.
template <class E>
cbor::Value position_value(E e) {
  return u(static_cast<std::uint64_t>(e) + 1);
}

void encode_fields(MessageBody& b, const Challenge& m) { b.set(1, bytes_value(m.nonce)); }
void encode_fields(MessageBody& b, const Register& m) {
  b.set(1, u(m.version_major));
  b.set(2, u(m.version_minor));
  b.set(3, bytes_value(m.identity));
  b.set(4, enum_value(m.role));
  b.set(5, candidates_value(m.candidates));
  b.set(6, cbor::Value(m.hmac));
}
void encode_fields(MessageBody& b, const Registered& m) {
  b.set(1, address_value(m.reflexive));
  b.set(2, u(m.validity_s));
  if (m.relay) b.set(3, address_value(*m.relay));
}
void encode_fields(MessageBody&, const Refresh&) {}
void encode_fields(MessageBody& b, const ConnectRequest& m) {
  b.set(1, bytes_value(m.target));
  b.set(2, candidates_value(m.candidates));
}
void encode_fields(MessageBody& b, const ConnectOffer& m) {
  b.set(1, bytes_value(m.client));
  b.set(2, candidates_value(m.candidates));
  b.set(3, bytes_value(m.allocation));
  b.set(4, address_value(m.relay));
}
void encode_fields(MessageBody& b, const ConnectAnswer& m) { b.set(1, candidates_value(m.candidates)); }
void encode_fields(MessageBody& b, const ConnectResult& m) {
  b.set(1, candidates_value(m.candidates));
  b.set(2, bytes_value(m.allocation));
  b.set(3, address_value(m.relay));
}
void encode_fields(MessageBody& b, const Bound& m) { b.set(1, address_value(m.address)); }
void encode_fields(MessageBody& b, const QuotaStatus& m) {
  b.set(1, u(m.used_b));
  b.set(2, u(m.remaining_b));
  b.set(3, u(m.renews_unix));
  b.set(4, cbor::Value::boolean(m.exhausted));
}
void encode_fields(MessageBody& b, const ServiceError& m) {
  b.set(1, u(m.code));
  b.set(2, cbor::Value(m.description));
}
void encode_fields(MessageBody& b, const Notify& m) {
  b.set(1, cbor::Value(m.token));
  b.set(2, position_value(m.platform));
  b.set(3, position_value(m.kind));
  if (m.approval) {
    b.set(4, cbor::Value(m.approval->conversation));
    b.set(5, u(m.approval->approval_id));
    b.set(6, cbor::Value(m.approval->text));
  }
}
void encode_fields(MessageBody& b, const Activity& m) {
  const auto& s = m.state;
  b.set(1, cbor::Value(m.token));
  b.set(2, position_value(m.platform));
  b.set(3, cbor::Value(s.conversation));
  b.set(4, cbor::Value(s.title));
  b.set(5, position_value(s.phase));
  b.set(6, cbor::Value(s.action));
  b.set(7, u(s.approval_id));
  b.set(8, u(s.started_unix));
  b.set(9, u(s.files));
  b.set(10, u(s.added));
  b.set(11, u(s.removed));
  b.set(12, cbor::Value::boolean(m.end));
}

// Required fields, read the way the getters read them.
Result<SocketAddress> get_address(const MessageBody& body, std::uint64_t key, std::string_view what) {
  auto text = TRY(messages::get_text(body, key));
  return parse_socket_address(text).context(std::string(what));
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(const Bytes& bytes, std::string_view name_or_identity) {
  std::array<std::uint8_t, N> out{};
  if (bytes.size() != N) {
    if (name_or_identity == "identity") return failf("identita má {} B, očekává se 32", bytes.size());
    return failf("allocation_id má {} B, očekává se {}", bytes.size(), N);
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Result<NodeIdentity> get_identity(const MessageBody& body, std::uint64_t key) {
  auto bytes = TRY(messages::get_bytes(body, key));
  return fixed<32>(bytes, "identity");
}

Result<Allocation> get_allocation(const MessageBody& body, std::uint64_t key) {
  auto bytes = TRY(messages::get_bytes(body, key));
  return fixed<8>(bytes, "allocation");
}

// The lenient readers of Notify and Activity: a default where the value does
// not fit.
std::string text_or_empty(const MessageBody& body, std::uint64_t key) {
  const auto* v = body.find(key);
  return v && v->is_text() ? v->text() : std::string();
}
std::uint64_t u64_or_zero(const MessageBody& body, std::uint64_t key) {
  const auto* v = body.find(key);
  return v && v->is_unsigned() ? v->payload() : 0;
}
bool bool_or_false(const MessageBody& body, std::uint64_t key) {
  const auto* v = body.find(key);
  return v && v->is_boolean() && v->as_bool();
}
// The integer at the key when it is a non-negative one.
std::optional<std::uint64_t> unsigned_at(const MessageBody& body, std::uint64_t key) {
  const auto* v = body.find(key);
  if (v && v->is_unsigned()) return v->payload();
  return std::nullopt;
}
Platform platform_at(const MessageBody& body, std::uint64_t key) {
  return unsigned_at(body, key) == 2u ? Platform::Android : Platform::Ios;
}

Result<ServiceMessage> decode_fields(std::uint64_t type, const MessageBody& b) {
  using messages::get_bytes;
  using messages::get_text;
  using messages::get_u32;
  using messages::get_u64;
  switch (type) {
    case 0: {
      auto nonce = TRY(get_bytes(b, 1));
      if (nonce.size() != 16) return fail("nonce nemá 16 B", ErrorKind::invalid_data);
      Challenge m;
      std::copy(nonce.begin(), nonce.end(), m.nonce.begin());
      return m;
    }
    case 1: {
      Register m;
      m.version_major = TRY(get_u32(b, 1));
      m.version_minor = TRY(get_u32(b, 2));
      m.identity = TRY(get_identity(b, 3));
      m.role = TRY(decode_role(TRY(get_u64(b, 4))));
      m.candidates = TRY(decode_candidates(b, 5));
      m.hmac = TRY(get_bytes(b, 6));
      return m;
    }
    case 2: {
      Registered m;
      m.reflexive = TRY(get_address(b, 1, "reflexivní adresa"));
      m.validity_s = TRY(get_u32(b, 2));
      if (const auto* v = b.find(3); v && v->is_text()) {
        if (auto relay = parse_socket_address(v->text())) m.relay = *relay;
      }
      return m;
    }
    case 3: return Refresh{};
    case 4: {
      ConnectRequest m;
      m.target = TRY(get_identity(b, 1));
      m.candidates = TRY(decode_candidates(b, 2));
      return m;
    }
    case 5: {
      ConnectOffer m;
      m.client = TRY(get_identity(b, 1));
      m.candidates = TRY(decode_candidates(b, 2));
      m.allocation = TRY(get_allocation(b, 3));
      m.relay = TRY(get_address(b, 4, "adresa relay"));
      return m;
    }
    case 6: {
      ConnectAnswer m;
      m.candidates = TRY(decode_candidates(b, 1));
      return m;
    }
    case 7: {
      ConnectResult m;
      m.candidates = TRY(decode_candidates(b, 1));
      m.allocation = TRY(get_allocation(b, 2));
      m.relay = TRY(get_address(b, 3, "adresa relay"));
      return m;
    }
    case 8: return Bound{TRY(get_address(b, 1, "adresa v Bound"))};
    case 10: {
      QuotaStatus m;
      m.used_b = TRY(get_u64(b, 1));
      m.remaining_b = TRY(get_u64(b, 2));
      m.renews_unix = TRY(get_u64(b, 3));
      m.exhausted = bool_or_false(b, 4);
      return m;
    }
    case 11: {
      ServiceError m;
      m.code = TRY(get_u32(b, 1));
      m.description = TRY(get_text(b, 2));
      return m;
    }
    case 12: {
      Notify m;
      m.token = TRY(get_text(b, 1));
      m.platform = platform_at(b, 2);
      m.kind = unsigned_at(b, 3) == 2u ? NotifyKind::Approval : NotifyKind::Completed;
      const auto* conversation = b.find(4);
      auto approval_id = unsigned_at(b, 5);
      if (conversation && conversation->is_text() && approval_id) {
        m.approval = ApprovalNote{conversation->text(), static_cast<std::uint32_t>(*approval_id), text_or_empty(b, 6)};
      }
      return m;
    }
    case 15: {
      Activity m;
      m.token = TRY(get_text(b, 1));
      m.platform = platform_at(b, 2);
      auto& s = m.state;
      s.conversation = text_or_empty(b, 3);
      s.title = text_or_empty(b, 4);
      auto phase = unsigned_at(b, 5).value_or(1);
      s.phase = phase >= 2 && phase <= 4 ? static_cast<ActivityPhase>(phase - 1) : ActivityPhase::Working;
      s.action = text_or_empty(b, 6);
      s.approval_id = static_cast<std::uint32_t>(u64_or_zero(b, 7));
      s.started_unix = u64_or_zero(b, 8);
      s.files = static_cast<std::uint32_t>(u64_or_zero(b, 9));
      s.added = static_cast<std::uint32_t>(u64_or_zero(b, 10));
      s.removed = static_cast<std::uint32_t>(u64_or_zero(b, 11));
      m.end = bool_or_false(b, 12);
      return m;
    }
    default: return failf("neznámý typ zprávy {}", type);
  }
}

std::string_view role_name(Role r) { return r == Role::Client ? "Client" : "Server"; }
std::string_view platform_name(Platform p) { return p == Platform::Android ? "Android" : "Ios"; }
std::string_view notify_kind_name(NotifyKind k) { return k == NotifyKind::Approval ? "Approval" : "Completed"; }
std::string_view phase_name(ActivityPhase p) {
  switch (p) {
    case ActivityPhase::Approval: return "Approval";
    case ActivityPhase::Done: return "Done";
    case ActivityPhase::Failed: return "Failed";
    default: return "Working";
  }
}

std::string candidates_text(const std::vector<Candidate>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("Candidate {{ kind: {}, address: {} }}",
                       candidates[i].kind == CandidateKind::Local ? "Local" : "Reflexive",
                       socket_address_text(candidates[i].address));
  }
  return out + "]";
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  return text::hex(ByteView(bytes.data(), bytes.size()));
}

struct Describe {
  std::string operator()(const Challenge& m) const { return fmt::format("Challenge {{ nonce: {} }}", hex_of(m.nonce)); }
  std::string operator()(const Register& m) const {
    return fmt::format(
        "Register {{ version_major: {}, version_minor: {}, identity: {}, role: {}, candidates: {}, hmac: {} }}",
        m.version_major, m.version_minor, hex_of(m.identity), role_name(m.role), candidates_text(m.candidates),
        text::hex(m.hmac));
  }
  std::string operator()(const Registered& m) const {
    return fmt::format("Registered {{ reflexive: {}, validity_s: {}, relay: {} }}", socket_address_text(m.reflexive),
                       m.validity_s, m.relay ? fmt::format("Some({})", socket_address_text(*m.relay)) : "None");
  }
  std::string operator()(const Refresh&) const { return "Refresh"; }
  std::string operator()(const ConnectRequest& m) const {
    return fmt::format("ConnectRequest {{ target: {}, candidates: {} }}", hex_of(m.target),
                       candidates_text(m.candidates));
  }
  std::string operator()(const ConnectOffer& m) const {
    return fmt::format("ConnectOffer {{ client: {}, candidates: {}, allocation: {}, relay: {} }}", hex_of(m.client),
                       candidates_text(m.candidates), hex_of(m.allocation), socket_address_text(m.relay));
  }
  std::string operator()(const ConnectAnswer& m) const {
    return fmt::format("ConnectAnswer {{ candidates: {} }}", candidates_text(m.candidates));
  }
  std::string operator()(const ConnectResult& m) const {
    return fmt::format("ConnectResult {{ candidates: {}, allocation: {}, relay: {} }}", candidates_text(m.candidates),
                       hex_of(m.allocation), socket_address_text(m.relay));
  }
  std::string operator()(const Bound& m) const {
    return fmt::format("Bound {{ address: {} }}", socket_address_text(m.address));
  }
  std::string operator()(const QuotaStatus& m) const {
    return fmt::format("QuotaStatus {{ used_b: {}, remaining_b: {}, renews_unix: {}, exhausted: {} }}", m.used_b,
                       m.remaining_b, m.renews_unix, m.exhausted);
  }
  std::string operator()(const ServiceError& m) const {
    return fmt::format("ServiceError {{ code: {}, description: {:?} }}", m.code, m.description);
  }
  // Push tokens address a phone: the log gets their length only.
  std::string operator()(const Notify& m) const {
    std::string approval = "None";
    if (m.approval) {
      approval = fmt::format("Some(ApprovalNote {{ conversation: {:?}, approval_id: {}, text: {:?} }})",
                             m.approval->conversation, m.approval->approval_id, m.approval->text);
    }
    return fmt::format("Notify {{ token: <{} B>, platform: {}, kind: {}, approval: {} }}", m.token.size(),
                       platform_name(m.platform), notify_kind_name(m.kind), approval);
  }
  std::string operator()(const Activity& m) const {
    const auto& s = m.state;
    return fmt::format(
        "Activity {{ token: <{} B>, platform: {}, state: ActivityState {{ conversation: {:?}, title: {:?}, phase: {}, "
        "action: {:?}, approval_id: {}, started_unix: {}, files: {}, added: {}, removed: {} }}, end: {} }}",
        m.token.size(), platform_name(m.platform), s.conversation, s.title, phase_name(s.phase), s.action,
        s.approval_id, s.started_unix, s.files, s.added, s.removed, m.end);
  }
};

}  // namespace

std::uint64_t message_code(const ServiceMessage& message) {
  static constexpr std::uint64_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 15};
  return kCodes[message.index()];
}

Result<Bytes> encode_message(const ServiceMessage& message) {
  MessageBody body;
  std::visit([&](const auto& m) { encode_fields(body, m); }, message);
  auto written = messages::write_body(body);
  // The Service stream carries no bigger body: sent, it would end the stream
  // and every Relay bridge with it.
  if (written.size() > kMaxServiceBody) {
    return fail(Error(fmt::format("tělo zprávy má {} B, mez je {} B", written.size(), kMaxServiceBody))
                    .context("zápis CBOR"));
  }
  return frame::encode(message_code(message), written).context("zápis CBOR");
}

Result<ServiceMessage> decode_message(std::uint64_t type, ByteView body) {
  auto map = TRY(messages::read_body(body));
  return decode_fields(type, map);
}

cbor::Value encode_candidate(const Candidate& candidate) {
  return cbor::Value(cbor::Array{enum_value(candidate.kind), address_value(candidate.address)});
}

Result<Candidate> decode_candidate(const cbor::Value& item) {
  if (!item.is_array()) return fail("kandidát není pole", ErrorKind::invalid_data);
  const auto& items = item.array();
  if (items.size() < 2) return fail("kandidát má málo prvků", ErrorKind::invalid_data);
  if (!items[0].is_integer()) return fail("druh kandidáta není číslo", ErrorKind::invalid_data);
  if (!items[0].is_unsigned() || (items[0].payload() != 1 && items[0].payload() != 2)) {
    return fail("neznámý druh kandidáta", ErrorKind::invalid_data);
  }
  if (!items[1].is_text()) return fail("adresa kandidáta není text", ErrorKind::invalid_data);
  auto address = TRY(parse_socket_address(items[1].text()).context("adresa kandidáta"));
  return Candidate{static_cast<CandidateKind>(items[0].payload()), address};
}

Result<std::vector<Candidate>> decode_candidates(const MessageBody& body, std::uint64_t key) {
  auto items = TRY(messages::get_array(body, key));
  if (items.size() > kMaxCandidates) return failf("ohlášeno {} kandidátů, mez je {}", items.size(), kMaxCandidates);
  std::vector<Candidate> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(TRY(decode_candidate(item)));
  return out;
}

Result<Role> decode_role(std::uint64_t value) {
  if (value == 1) return Role::Client;
  if (value == 2) return Role::Server;
  return failf("neznámá role {}", value);
}

std::string describe(const ServiceMessage& message) { return std::visit(Describe{}, message); }

}  // namespace vemor::service
