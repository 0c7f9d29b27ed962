// Telling a pasted API key from a sign-in code, and asking the key's vendor
// whether it takes it: `node -e` fetches the vendor's model list with the key
// (handed over in VEMOR_KLIC, never on a command line) and prints the HTTP
// status or "chyba <message>". 20 seconds at most; 64 KiB of output kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace vemor::login {

enum class KeyVendor { anthropic, google, openai };

// By the vendors' published prefixes, the Anthropic one first (it begins
// with the OpenAI one); an OpenAI key counts only while Codex is chosen.
// None: a sign-in code.
std::optional<KeyVendor> key_vendor(std::string_view text, bool codex_chosen);

// The script node runs for a vendor, against `base` (scheme and host).
std::string key_check_script(KeyVendor vendor, std::string_view base);
// The verdict on the script's printed line: none when the key is good.
std::optional<std::string> judge_key_check(KeyVendor vendor, std::string_view output);

// None when the vendor took the key, else the text for the user. For tests,
// VEMOR_TEST_MODEL_LIST_BASE replaces the vendors' addresses.
asio::awaitable<std::optional<std::string>> check_key(KeyVendor vendor, std::optional<std::filesystem::path> node_dir,
                                                      std::string key);

}  // namespace vemor::login
