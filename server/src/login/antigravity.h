// The Antigravity CLI (`agy`) through which Gemini runs: where it is,
// whether it runs, and its install. The install downloads the vendor's
// script over HTTPS only (curl, TLS 1.2 or newer, no plain-HTTP redirect)
// from the address this build knows, never one a Client names, into a
// private file, and runs it with sh only when it looks like a shell script:
// curl ended well, the file is not empty, at most 1 MiB, without NUL, and
// its first line is "#!" naming sh or bash.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace vemor::login {

// "--gemini <path>" of the host command, else VEMOR_GEMINI, else
// `$HOME/.local/bin/agy` when it is a file, else "agy".
std::string locate_antigravity_cli(const std::vector<std::string>& agent_command);
// `--version` ended with 0.
asio::awaitable<bool> antigravity_cli_available(std::vector<std::string> agent_command,
                                                std::optional<std::filesystem::path> node_dir);

// Whether downloaded bytes may be run as the install script.
bool looks_like_install_script(std::string_view content);

// None on success, else "Antigravity CLI se nepodařilo nainstalovat: {}".
// For tests, VEMOR_TEST_AGY_SCRIPT_URL replaces the script's address.
asio::awaitable<std::optional<std::string>> install_antigravity_cli();

}  // namespace vemor::login
