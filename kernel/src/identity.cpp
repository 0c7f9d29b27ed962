#include "kernel/src/identity.h"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "kernel/src/at_rest.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace vemor::identity {

namespace {

// 1975-01-01 and 4096-01-01, 00:00:00 UTC.
constexpr time_t kNotBefore = 157766400;
constexpr time_t kNotAfter = 67090118400;

Error tls_error(int rc) { return Error(gnutls_strerror(rc)); }

struct PrivKey {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

bool is_plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return !s.empty();
}

// The key, then the certificate. A key left alone by a failed certificate
// write is reported at the next start as an incomplete identity. Neither
// replaces a file another process (a `fingerprint` beside a starting Server)
// wrote meanwhile: its key beside our certificate would fail every
// handshake. Losing the race for the key is an error of kind already_exists.
Result<void> write_pair(const std::filesystem::path& key_path, const std::filesystem::path& cert_path, ByteView key,
                        ByteView cert) {
  TRY(at_rest::write_sealed(key_path, key, /*no_replace=*/true));
  TRY(fs::write_file_atomic(cert_path, as_chars(cert), {.mode = 0644, .no_replace = true})
          .context(fmt::format("zápis {}", cert_path.string())));
  return {};
}

Result<ServerIdentity> load_pair(const std::filesystem::path& key_path, const std::filesystem::path& cert_path) {
  auto key = TRY(at_rest::read_sealed(key_path).context(fmt::format("čtení {}", key_path.string())));
  auto cert = TRY(fs::read_file(cert_path).context(fmt::format("čtení {}", cert_path.string())));
  return ServerIdentity{std::move(key), to_bytes(cert), false};
}

Result<ServerIdentity> incomplete(const std::filesystem::path& key_path, const std::filesystem::path& cert_path) {
  return failf("identita je neúplná: {} a {} musí existovat oba, nebo žádný", key_path.string(), cert_path.string());
}

}  // namespace

Result<ServerIdentity> generate(std::string_view name) {
  PrivKey key;
  int rc = gnutls_x509_privkey_init(&key.key);
  if (rc == 0) rc = gnutls_x509_privkey_generate(key.key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  if (rc != 0) return fail(tls_error(rc).context("vygenerování páru klíčů"));

  Crt crt;
  std::string name_text(name);
  auto params = [&]() -> Result<void> {
    if (int r = gnutls_x509_crt_init(&crt.crt); r != 0) return fail(tls_error(r));
    if (int r = gnutls_x509_crt_set_version(crt.crt, 3); r != 0) return fail(tls_error(r));
    auto serial = crypto::random_array<16>();
    serial[0] &= 0x7f;  // a positive integer
    if (int r = gnutls_x509_crt_set_serial(crt.crt, serial.data(), serial.size()); r != 0) return fail(tls_error(r));
    gnutls_x509_crt_set_activation_time(crt.crt, kNotBefore);
    gnutls_x509_crt_set_expiration_time(crt.crt, kNotAfter);
    if (int r = gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name_text.data(),
                                              static_cast<unsigned>(name_text.size()));
        r != 0)
      return fail(tls_error(r));
    unsigned char ip[16];
    if (inet_pton(AF_INET, name_text.c_str(), ip) == 1) {
      if (int r = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_SET); r != 0)
        return fail(tls_error(r));
    } else if (inet_pton(AF_INET6, name_text.c_str(), ip) == 1) {
      if (int r = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_IPADDRESS, ip, 16, GNUTLS_FSAN_SET); r != 0)
        return fail(tls_error(r));
    } else if (is_plain_ascii(name_text)) {
      if (int r = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, name_text.data(),
                                                       static_cast<unsigned>(name_text.size()), GNUTLS_FSAN_SET);
          r != 0)
        return fail(tls_error(r));
    } else {
      return fail("the name is neither an IP address nor plain ASCII");
    }
    if (int r = gnutls_x509_crt_set_key(crt.crt, key.key); r != 0) return fail(tls_error(r));
    // TLS 1.3 peers refuse an end-entity certificate without digitalSignature.
    if (int r = gnutls_x509_crt_set_key_usage(crt.crt, GNUTLS_KEY_DIGITAL_SIGNATURE); r != 0) return fail(tls_error(r));
    if (int r = gnutls_x509_crt_set_basic_constraints(crt.crt, 0, -1); r != 0) return fail(tls_error(r));
    return {};
  }();
  if (!params) return fail(std::move(params.error()).context("parametry certifikátu"));

  // Ed25519 signs the message itself: no separate digest.
  if (int r = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_UNKNOWN, 0); r != 0) {
    return fail(tls_error(r).context("podepsání certifikátu"));
  }

  Datum key_der, cert_der;
  if (int r = gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d);
      r != 0)
    return fail(tls_error(r).context("vygenerování páru klíčů"));
  if (int r = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &cert_der.d); r != 0) {
    return fail(tls_error(r).context("podepsání certifikátu"));
  }
  return ServerIdentity{key_der.bytes(), cert_der.bytes(), true};
}

Result<ServerIdentity> load_or_create(const std::filesystem::path& state_dir, std::string_view name) {
  TRY(fs::create_dir_all(state_dir, 0700).context(fmt::format("vytvoření adresáře {}", state_dir.string())));
  auto key_path = state_dir / "identity.key";
  auto cert_path = state_dir / "identity.cert";
  bool has_key = fs::exists(key_path), has_cert = fs::exists(cert_path);
  if (has_key && has_cert) return load_pair(key_path, cert_path);
  if (has_cert) return incomplete(key_path, cert_path);
  if (!has_key) {
    auto created = TRY(generate(name));
    auto written = write_pair(key_path, cert_path, created.key, created.cert);
    if (written) return created;
    if (written.error().kind() != ErrorKind::already_exists) return fail(std::move(written.error()));
  }
  // A key alone: another process that creates the identity right now writes
  // its certificate at once. One that stays missing is a lost write.
  using namespace std::chrono_literals;
  for (auto waited = 0ms; !fs::exists(cert_path); waited += 10ms) {
    if (waited >= 5s) return incomplete(key_path, cert_path);
    std::this_thread::sleep_for(10ms);
  }
  return load_pair(key_path, cert_path);
}

Result<bool> write_files(const std::filesystem::path& state_dir, ByteView key, ByteView cert) {
  TRY(fs::create_dir_all(state_dir, 0700).context(fmt::format("vytvoření adresáře {}", state_dir.string())));
  auto key_path = state_dir / "identity.key";
  auto cert_path = state_dir / "identity.cert";
  if (fs::exists(key_path) || fs::exists(cert_path)) return false;
  auto written = write_pair(key_path, cert_path, key, cert);
  // Another process was quicker: an identity exists, ours is not written.
  if (!written && written.error().kind() == ErrorKind::already_exists) return false;
  TRY(std::move(written));
  return true;
}

std::string fingerprint_hex(ByteView cert) { return text::hex(crypto::sha256(cert)); }

std::string short_hex(const Identity& identity) { return text::hex(ByteView(identity).first(6)); }

Result<Identity> identity_from_slice(ByteView bytes) {
  if (bytes.size() != 32) return failf("identita má {} B, očekává se 32", bytes.size());
  Identity out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace vemor::identity
