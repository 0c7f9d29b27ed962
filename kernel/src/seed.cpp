#include "kernel/src/seed.h"

#include "kernel/src/identity.h"
#include "kernel/src/messages/body.h"
#include "kernel/src/messages/pairing.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace vemor::identity {

Result<Seed> parse_seed(std::string_view input) {
  std::string text = text::remove_white_space(input);
  std::string_view rest = text;
  if (!rest.starts_with(kSeedScheme)) return failf("zárodek nezačíná {}", kSeedScheme);
  rest.remove_prefix(kSeedScheme.size());
  auto bytes = base64::decode_url_strict(rest);
  if (!bytes) return fail("zárodek není base64url");
  auto body = TRY(messages::read_body(*bytes));
  Seed seed;
  seed.key = TRY(messages::get_bytes(body, 1));
  seed.cert = TRY(messages::get_bytes(body, 2));
  seed.code = TRY(messages::get_text(body, 3));
  return seed;
}

Result<Bytes> seed_pairing_code(const Seed& seed) { return TRY(messages::parse_pairing_code(seed.code)).token; }

Result<bool> check_seed(const Seed& seed, const std::filesystem::path& state_dir) {
  auto fingerprint = fingerprint_hex(seed.cert);
  auto code = TRY(messages::parse_pairing_code(seed.code));
  if (code.fingerprint != fingerprint) return fail("certifikát v zárodku nesedí na párovací kód");
  return write_files(state_dir, seed.key, seed.cert);
}

}  // namespace vemor::identity
