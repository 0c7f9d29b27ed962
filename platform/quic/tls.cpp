// GnuTLS for QUIC: one credentials object and priority cache per role, and a
// session per connection that ngtcp2's crypto glue drives.
#include <array>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/crypto.h"
#include "platform/quic/core.h"
#include "platform/quic/server_name.h"

namespace vemor::quic {

namespace {

// TLS 1.3 only; QUIC carries no TLS records, so the middlebox compatibility
// mode of TLS 1.3 has no place in it.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// A client sends one key share, not GnuTLS's two (P-256 and X25519): the
// same groups, with X25519, the cheapest, moved to the front. A server that
// wants another group asks for it (HelloRetryRequest).
constexpr const char* kClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:"
    "+GROUP-FFDHE6144:+GROUP-FFDHE8192";

Error tls_error(int rc) { return Error(gnutls_strerror(rc)); }

gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Whether the key is the one the certificate was made for: both name the
// same public key (its SHA-256 key id). A key or certificate that does not
// read counts as no match.
bool key_belongs_to_certificate(const gnutls_datum_t& cert_der, const gnutls_datum_t& key_der) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::array<unsigned char, 32> key_id{}, cert_id{};
  size_t key_size = key_id.size(), cert_size = cert_id.size();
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

}  // namespace

namespace detail {

TlsImpl::~TlsImpl() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
  if (priority) gnutls_priority_deinit(priority);
}

Result<gnutls_session_t> new_tls_session(const TlsImpl& tls, ngtcp2_crypto_conn_ref* conn_ref) {
  const bool server = tls.role == TlsContext::Role::server;
  // No tickets: a resumed session would skip the peer's certificate.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS;
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, flags); rc != 0) return fail(tls_error(rc));
  auto fail_with = [&](int rc) {
    gnutls_deinit(session);
    return fail(tls_error(rc));
  };
  if (int rc = gnutls_priority_set(session, tls.priority); rc != 0) return fail_with(rc);
  if (!server && !tls.server_name.empty()) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
        rc != 0) {
      return fail_with(rc);
    }
  }
  int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rc != 0) {
    gnutls_deinit(session);
    return fail("ngtcp2 cannot run QUIC over this TLS session");
  }
  gnutls_session_set_ptr(session, conn_ref);
  if (int r = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls.credentials); r != 0) return fail_with(r);
  if (server) {
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // Certificates are judged by fingerprint: no issuer names are offered.
    gnutls_certificate_send_x509_rdn_sequence(session, 1);
  }
  if (!tls.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : tls.alpn) protocols.push_back(datum(as_bytes(p)));
    if (int r = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                          GNUTLS_ALPN_MANDATORY);
        r != 0)
      return fail_with(r);
  }
  return session;
}

}  // namespace detail

TlsContext::TlsContext(std::unique_ptr<detail::TlsImpl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::create(Role role) {
  auto impl = std::make_unique<detail::TlsImpl>();
  impl->role = role;
  const char* error_at = nullptr;
  const char* priority = role == Role::client ? kClientPriority : kPriority;
  if (int rc = gnutls_priority_init(&impl->priority, priority, &error_at); rc != 0) return fail(tls_error(rc));
  if (int rc = gnutls_certificate_allocate_credentials(&impl->credentials); rc != 0) return fail(tls_error(rc));
  gnutls_certificate_set_verify_function(impl->credentials, detail::verify_peer_certificate);
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

Result<void> TlsContext::set_certificate(ByteView cert_der, ByteView pkcs8_key_der) {
  const Bytes key_v1 = crypto::pkcs8_v1(pkcs8_key_der);
  gnutls_datum_t cert = datum(cert_der), key = datum(key_v1);
  int rc = gnutls_certificate_set_x509_key_mem2(impl_->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  if (rc < 0) return fail(tls_error(rc));
  // GnuTLS takes an Ed25519 key that is not the certificate's without a
  // word; every handshake would then fail at the peer.
  if (!key_belongs_to_certificate(cert, key)) return fail(tls_error(GNUTLS_E_CERTIFICATE_KEY_MISMATCH));
  return {};
}

void TlsContext::set_alpn(std::vector<std::string> protocols) { impl_->alpn = std::move(protocols); }

void TlsContext::set_verifier(PeerVerifier verifier) { impl_->verifier = std::move(verifier); }

TlsContext::Role TlsContext::role() const { return impl_->role; }

Result<void> TlsContext::check_quic() const {
  ngtcp2_crypto_conn_ref ref{};
  auto session = TRY(detail::new_tls_session(*impl_, &ref));
  gnutls_deinit(session);
  return {};
}

void set_server_name(TlsContext& tls, std::string name) {
  detail::ConnectionCore::set_server_name(tls, std::move(name));
}

}  // namespace vemor::quic
