#include "platform/crypto.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <nettle/chacha-poly1305.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

namespace vemor::crypto {

Sha256 sha256(ByteView data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  Sha256 out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<sha256_ctx>()) { sha256_init(ctx_.get()); }
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) { sha256_update(ctx_.get(), data.size(), data.data()); }

Sha256 Sha256Stream::finish() {
  Sha256 out;
  // nettle's digest resets the context, so the stream starts over.
  sha256_digest(ctx_.get(), out.size(), out.data());
  return out;
}

Sha256 hmac_sha256(ByteView key, ByteView data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  Sha256 out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

Bytes chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView associated, ByteView plaintext) {
  chacha_poly1305_ctx ctx;
  chacha_poly1305_set_key(&ctx, key.data());
  chacha_poly1305_set_nonce(&ctx, nonce.data());
  chacha_poly1305_update(&ctx, associated.size(), associated.data());
  Bytes out(plaintext.size() + kAeadTagSize);
  chacha_poly1305_encrypt(&ctx, plaintext.size(), out.data(), plaintext.data());
  chacha_poly1305_digest(&ctx, kAeadTagSize, out.data() + plaintext.size());
  return out;
}

std::optional<Bytes> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView associated,
                                            ByteView sealed) {
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  size_t n = sealed.size() - kAeadTagSize;
  chacha_poly1305_ctx ctx;
  chacha_poly1305_set_key(&ctx, key.data());
  chacha_poly1305_set_nonce(&ctx, nonce.data());
  chacha_poly1305_update(&ctx, associated.size(), associated.data());
  Bytes out(n);
  chacha_poly1305_decrypt(&ctx, n, out.data(), sealed.data());
  std::uint8_t tag[kAeadTagSize];
  chacha_poly1305_digest(&ctx, kAeadTagSize, tag);
  if (!memeql_sec(tag, sealed.data() + n, kAeadTagSize)) return std::nullopt;
  return out;
}

Bytes pkcs8_v1(ByteView der) {
  // SEQUENCE (its length), INTEGER 1, SEQUENCE { OID 1.3.101.112 },
  // OCTET STRING { OCTET STRING (32 bytes of the private key) } ...
  static constexpr std::uint8_t kAfterLength[] = {0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03,
                                                  0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // ... then the public key: [1] as the standard writes it, or wrapped in a
  // BIT STRING, as some libraries do.
  static constexpr std::uint8_t kImplicit[] = {0x81, 0x21, 0x00};
  static constexpr std::uint8_t kWrapped[] = {0xa1, 0x23, 0x03, 0x21, 0x00};
  constexpr size_t kPrivateEnd = 2 + sizeof kAfterLength + 32;
  auto matches = [&](std::span<const std::uint8_t> tail) {
    return der.size() == kPrivateEnd + tail.size() + 32 && der[0] == 0x30 && der[1] == der.size() - 2 &&
           std::equal(std::begin(kAfterLength), std::end(kAfterLength), der.begin() + 2) &&
           std::equal(tail.begin(), tail.end(), der.begin() + kPrivateEnd);
  };
  if (!matches(kImplicit) && !matches(kWrapped)) return Bytes(der.begin(), der.end());
  Bytes out(der.begin(), der.begin() + kPrivateEnd);
  out[1] = static_cast<std::uint8_t>(kPrivateEnd - 2);
  out[4] = 0x00;  // version 1 is written as 0
  return out;
}

}  // namespace vemor::crypto
