#include "kernel/src/messages/pairing.h"

#include <algorithm>

#include "kernel/src/messages/body.h"
#include "kernel/src/messages/wire.h"
#include "platform/base64.h"
#include "platform/cbor.h"
#include "platform/text.h"

namespace vemor::messages {

// Every key is written, also when empty. Reading is by hand below: its checks
// have their own order.
RECORD(PairingCode,
       FIELD(version, 1),
       FIELD(fingerprint, 2),
       FIELD(address, 3),
       FIELD(service_secret, 4, .secret = true),
       FIELD(token, 5, .secret = true),
       FIELD(expires_unix, 6),
       FIELD(name, 7),
       FIELD(service_fingerprint, 8));

std::string build_pairing_code(const PairingCode& code) {
  Bytes body;
  cbor::Writer writer(body);
  wire::write_body(wire::Schema<PairingCode>::record, &code, writer);
  return std::string(kPairingScheme) + base64::encode_url(body);
}

std::string describe(const PairingCode& code) { return wire::describe(code); }

std::string pairing_link(std::string_view code) { return fmt::format("{}/p#{}", kPairingSite, code); }

Result<PairingCode> parse_pairing_code(std::string_view input) {
  std::string text = text::remove_white_space(input);
  std::string_view rest = text;
  if (auto at = rest.find("vmpair:"); at != std::string_view::npos) rest.remove_prefix(at);
  if (rest.size() <= 8 || !rest.starts_with(kPairingScheme)) return fail("párovací kód nemá očekávané schéma");
  rest.remove_prefix(kPairingScheme.size());
  auto bytes = base64::decode_url_lenient(rest);
  if (!bytes) return fail("nepovolený znak v párovacím kódu");
  auto body = TRY(read_body(*bytes));

  PairingCode code;
  code.fingerprint = TRY(get_text(body, 2));
  if (code.fingerprint.size() != 64 || !std::all_of(code.fingerprint.begin(), code.fingerprint.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return fail("otisk Serveru v párovacím kódu není otisk");
  code.version = TRY(get_u64(body, 1));
  code.address = TRY(get_text(body, 3));
  code.service_secret = TRY(get_bytes(body, 4));
  code.token = TRY(get_bytes(body, 5));
  code.expires_unix = TRY(get_u64(body, 6));
  if (auto name = get_text(body, 7)) code.name = std::move(*name);
  code.service_fingerprint = TRY(get_text(body, 8));
  return code;
}

}  // namespace vemor::messages
