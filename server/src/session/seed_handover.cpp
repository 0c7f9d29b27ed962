#include "server/src/session/seed_handover.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kernel/src/seed.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/quic/quic.h"
#include "platform/text.h"
#include "server/src/state/clients.h"
#include "server/src/session/pairing_offer.h"

namespace vemor::session {

namespace {

log::Logger& seed_logger() { return log::get("server::session"); }

// Whether the seed's private key is the one its certificate was made for:
// an identity whose halves do not match would be installed for good and
// every handshake would fail with it. The Server's TLS setup judges it, as it
// judges the identity at every start.
bool key_belongs_to_cert(const identity::Seed& seed) {
  auto tls = quic::TlsContext::create(quic::TlsContext::Role::server);
  return tls && (*tls)->set_certificate(seed.cert, seed.key).has_value();
}

// True when clients.json lists at least one Client; a missing or unreadable
// file lists none.
bool has_paired_client(const std::filesystem::path& state_dir) {
  auto text = fs::read_file(store::clients_path(state_dir));
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("clients");
  return it != doc.end() && it->is_array() && !it->empty();
}

}  // namespace

std::optional<std::string> take_seed_from_environment() {
  const char* value = std::getenv("VEMOR_SEED");
  if (!value) return std::nullopt;
  std::string seed(value);
  ::unsetenv("VEMOR_SEED");
  if (!text::is_utf8(seed)) return std::nullopt;
  return seed;
}

void seed_session(const std::filesystem::path& state_dir, std::string_view seed_text) {
  auto seed = identity::parse_seed(seed_text);
  if (!seed) {
    seed_logger().warn("seed: VEMOR_SEED cannot be read \u2014 {}", seed.error().joined());
    return;
  }
  Result<bool> installed = key_belongs_to_cert(*seed)
                               ? identity::check_seed(*seed, state_dir)
                               : Result<bool>(fail("klíč v zárodku nepatří k jeho certifikátu"));
  if (!installed) {
    seed_logger().warn("seed: identity not taken over \u2014 {}", installed.error().joined());
    return;
  }
  if (*installed) seed_logger().info("seed: identity taken over from the phone");

  if (has_paired_client(state_dir)) return;
  if (fs::exists(pairing_offer_path(state_dir))) return;
  auto token = identity::seed_pairing_code(*seed);
  if (!token) {
    seed_logger().warn("seed: the pairing code cannot be read \u2014 {}", token.error().joined());
    return;
  }
  // An offer without a token admits nobody, yet it would hold pairing open
  // for good, and its file would keep out the offer of a later seed.
  if (token->empty()) {
    seed_logger().warn("seed: the pairing code carries no token \u2014 no pairing offer");
    return;
  }
  write_pairing_offer(state_dir, PairingOffer{std::move(*token), 0, seed->code});
  seed_logger().info("seed: a pairing offer for the phone is waiting");
}

}  // namespace vemor::session
