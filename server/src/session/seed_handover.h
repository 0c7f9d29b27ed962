// A Server prepared on the phone: the phone made the Server's identity and a
// pairing code for it and hands both over in VEMOR_SEED. At start the
// identity is installed in the state directory and a pairing offer without
// expiry is left for the phone that knows its token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vemor::session {

// VEMOR_SEED's value, removed from the environment at once (it holds the
// Server's private key: no child may inherit it). Nothing when it is not set
// or not valid text.
std::optional<std::string> take_seed_from_environment();

// Installs the seed's identity when the state directory has none, then
// leaves a pairing offer without expiry unless a Client is paired or an offer
// file exists. Never stops the start: every failure is logged.
void seed_session(const std::filesystem::path& state_dir, std::string_view seed_text);

}  // namespace vemor::session
