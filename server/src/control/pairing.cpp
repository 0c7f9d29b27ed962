#include "server/src/control/pairing.h"

#include <algorithm>

#include "kernel/src/messages/pairing.h"
#include "server/src/cli/pairing_display.h"

namespace vemor::control {

std::uint64_t granted_validity(std::uint64_t requested_s) {
  if (requested_s == 0) return 0;
  return std::clamp(requested_s, kMinPairingValidity, kMaxPairingValidity);
}

Result<NewPairing> make_pairing(const main::Settings& settings, std::string_view server_fingerprint,
                                std::uint64_t validity_s, std::uint64_t now,
                                const std::array<std::uint8_t, 32>& token) {
  messages::PairingCode code;
  code.version = 1;
  code.fingerprint = server_fingerprint;
  code.address = settings.has_service() ? settings.service_address : main::direct_address_text(settings);
  code.service_secret = to_bytes(settings.service_secret);
  code.token = Bytes(token.begin(), token.end());
  code.expires_unix = validity_s == 0 ? 0 : now + validity_s;
  code.name = main::server_display_name(settings.working_dir, settings.language);
  code.service_fingerprint = settings.service_fingerprint;

  NewPairing out;
  out.answer.code = messages::build_pairing_code(code);
  out.answer.qr = TRY(main::render_pairing_qr(messages::pairing_link(out.answer.code)));
  out.answer.expires_in_s = validity_s;
  out.offer.token = code.token;
  out.offer.expires_unix = code.expires_unix;
  out.offer.code = out.answer.code;
  return out;
}

}  // namespace vemor::control
