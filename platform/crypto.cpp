#include "platform/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

}  // namespace vemor::crypto
