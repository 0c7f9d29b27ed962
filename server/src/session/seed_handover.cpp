#include "server/src/session/seed_handover.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kernel/src/seed.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/src/state/clients.h"
#include "server/src/session/pairing_offer.h"

namespace vemor::session {

namespace {

log::Logger& seed_logger() { return log::get("server::session"); }

// The SHA-256 key id of the public key a private key or certificate holds.
using KeyId = std::array<unsigned char, 32>;

// Whether the seed's private key is the one its certificate was made for:
// an identity whose halves do not match would be installed for good and
// every handshake would fail with it.
bool key_belongs_to_cert(const identity::Seed& seed) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  KeyId key_id{}, cert_id{};
  size_t key_size = key_id.size(), cert_size = cert_id.size();
  const Bytes key_v1 = crypto::pkcs8_v1(seed.key);
  gnutls_datum_t key_der{const_cast<unsigned char*>(key_v1.data()), static_cast<unsigned>(key_v1.size())};
  gnutls_datum_t cert_der{const_cast<unsigned char*>(seed.cert.data()), static_cast<unsigned>(seed.cert.size())};
  bool ok = gnutls_x509_privkey_init(&key) == 0 && gnutls_x509_crt_init(&crt) == 0 &&
            gnutls_x509_privkey_import_pkcs8(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) == 0 &&
            gnutls_x509_crt_import(crt, &cert_der, GNUTLS_X509_FMT_DER) == 0 &&
            gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, key_id.data(), &key_size) == 0 &&
            gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, cert_id.data(), &cert_size) == 0 &&
            key_size == cert_size && key_id == cert_id;
  if (key) gnutls_x509_privkey_deinit(key);
  if (crt) gnutls_x509_crt_deinit(crt);
  return ok;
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
  write_pairing_offer(state_dir, PairingOffer{std::move(*token), 0, seed->code});
  seed_logger().info("seed: a pairing offer for the phone is waiting");
}

}  // namespace vemor::session
