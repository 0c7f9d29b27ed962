// The seed: a Server identity and its pairing code, prepared on the phone and
// handed to the Server before it first runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::identity {

inline constexpr std::string_view kSeedScheme = "vmseed:1:";

struct Seed {
  Bytes key;         // PKCS#8
  Bytes cert;        // X.509 DER
  std::string code;  // the identity's pairing code
};

// "vmseed:1:" and the unpadded base64url of {1: key, 2: cert, 3: code};
// white space anywhere is ignored.
Result<Seed> parse_seed(std::string_view text);
// The pairing token of the seed's code.
Result<Bytes> seed_pairing_code(const Seed& seed);
// Writes the seed's identity when its certificate is the one its code names:
// true when written, false when the state directory has an identity already.
Result<bool> check_seed(const Seed& seed, const std::filesystem::path& state_dir);

}  // namespace vemor::identity
