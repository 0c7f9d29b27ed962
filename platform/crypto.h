// The few cryptographic primitives the Server needs, over nettle and the
// system random source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/bytes.h"

struct sha256_ctx;  // nettle's

namespace vemor::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(ByteView data);

// The same digest over data that arrives in pieces (a file read a piece at a
// time), so that memory does not grow with the data.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();
  void update(ByteView data);
  // The digest of everything so far; the stream starts over afterwards.
  Sha256 finish();

 private:
  std::unique_ptr<sha256_ctx> ctx_;
};
Sha256 hmac_sha256(ByteView key, ByteView data);

// Fills the buffer from the system random source; aborts the process when the
// source fails, since nothing sound can go on without it.
void random_fill(std::span<std::uint8_t> out);
template <size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_fill(out);
  return out;
}
Bytes random_bytes(size_t n);

// Compares in time that depends only on the length.
bool constant_time_equal(ByteView a, ByteView b);

// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
Bytes chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView associated, ByteView plaintext);
// Nothing when the tag does not verify.
std::optional<Bytes> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView associated,
                                            ByteView sealed);

// A PKCS#8 document as GnuTLS reads it. An Ed25519 key in the version 2 form
// (RFC 5958 and 8410: the public key attached after the private one, as
// other TLS stacks write it) becomes the version 1 form of the same private
// key, which is all GnuTLS takes; any other document comes back unchanged.
Bytes pkcs8_v1(ByteView der);

}  // namespace vemor::crypto
