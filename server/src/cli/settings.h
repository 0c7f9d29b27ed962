// The Server's settings: assembled once at start from the options of
// `start`, the configuration file and the built-in defaults (an option wins
// over the file's key, the key over the default), then shared read-only.
// Also the small start-up helpers around them: the display name and direct
// address that go into a pairing code, the token bytes, the control file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/messages/control.h"
#include "kernel/src/mirror_settings.h"
#include "platform/error.h"
#include "platform/json.h"
#include "server/src/cli/cli.h"

namespace vemor::json {
template <>
struct Describe<messages::PortRange> {
  static constexpr auto record() {
    using R = messages::PortRange;
    return json::record("PortRange", json::required("from", &R::from), json::required("to", &R::to));
  }
};
template <>
struct Describe<messages::PreviewTarget> {
  static constexpr auto record() {
    using T = messages::PreviewTarget;
    return json::record("PreviewTarget", json::required("name", &T::name), json::required("port", &T::port),
                        json::defaulted("extra_ports", &T::extra_ports));
  }
};
}  // namespace vemor::json

namespace vemor::main {

// The Preview settings travel to the Client as they are configured: one
// record serves the file, the settings and the wire.
using messages::PortRange;
using messages::PreviewTarget;

// The configuration file: every key optional, null the same as absent.
struct Nastaveni {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> service_address;
  std::optional<std::string> service_fingerprint;
  std::optional<std::string> pairing_address;
  std::optional<std::vector<std::string>> excluded_paths;
  std::optional<std::vector<std::string>> document_extensions;
  std::optional<std::uint64_t> prefetch_limit_b;
  std::optional<std::uint64_t> document_limit_b;
  std::optional<std::vector<PortRange>> allowed_ports;
  std::optional<std::vector<PreviewTarget>> preview_targets;
  std::optional<std::vector<std::string>> agent_command;
  std::optional<std::string> agent;
  std::optional<std::string> log_level;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint64_t> scan_interval_s;
  std::optional<bool> no_approvals;
  std::optional<bool> watchdog;
  std::optional<std::uint32_t> watchdog_max_runs;
};
constexpr auto json_record(Nastaveni*) {
  using N = Nastaveni;
  return json::record(
      "Nastaveni", json::defaulted("working_dir", &N::working_dir),
      json::defaulted("service_address", &N::service_address),
      json::defaulted("service_fingerprint", &N::service_fingerprint),
      json::defaulted("pairing_address", &N::pairing_address), json::defaulted("excluded_paths", &N::excluded_paths),
      json::defaulted("document_extensions", &N::document_extensions),
      json::defaulted("prefetch_limit_b", &N::prefetch_limit_b),
      json::defaulted("document_limit_b", &N::document_limit_b), json::defaulted("allowed_ports", &N::allowed_ports),
      json::defaulted("preview_targets", &N::preview_targets), json::defaulted("agent_command", &N::agent_command),
      json::defaulted("agent", &N::agent), json::defaulted("log_level", &N::log_level),
      json::defaulted("listen_port", &N::listen_port), json::defaulted("scan_interval_s", &N::scan_interval_s),
      json::defaulted("no_approvals", &N::no_approvals), json::defaulted("watchdog", &N::watchdog),
      json::defaulted("watchdog_max_runs", &N::watchdog_max_runs));
}

struct Settings {
  std::filesystem::path state_dir;
  // Canonical.
  std::filesystem::path working_dir;
  mirror::MirrorSettings mirror;
  std::vector<PortRange> allowed_ports;
  std::vector<PreviewTarget> preview_targets;
  std::vector<std::string> agent_command;
  std::string log_level;
  std::string language = "en";
  // The language of the guide's welcome Conversation in demo mode: the
  // --lang code, else the environment's. Its answers to Prompts read the
  // environment anew each time.
  std::string guide_language = "en";
  // The Service: all three empty when none is configured (the Server is
  // then reached directly only).
  std::string service_address;
  std::string service_fingerprint;
  std::optional<std::string> pairing_address;
  // Never logged, shown or written anywhere.
  std::string service_secret;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> node;
  std::uint64_t scan_interval_s = 5;
  std::uint32_t watchdog_max_runs = 5;
  std::uint16_t listen_port = 0;
  bool no_approvals = false;
  bool watchdog = false;
  bool demo = false;
  bool no_update_check = false;

  bool port_allowed(std::uint16_t port) const;
  // "3000–3999, 4000–4999, 5173, 8000–8999" for the defaults.
  std::string allowed_ports_text() const;
  bool has_service() const { return !service_address.empty(); }
};

// The record with every key absent without a path; else the file read
// whole ("reading the configuration {}") and read as JSON ("the
// configuration {} is not valid JSON").
Result<Nastaveni> read_config_file(const std::optional<std::filesystem::path>& path);

// `options` are those of `start` (absent when not given); `setup-agent`
// passes its working directory alone.
Result<Settings> assemble_settings(Nastaveni configuration, const std::filesystem::path& state_dir,
                                   StartOptions options);

// The text of one port range: "5173" or "3000–3999".
std::string port_range_text(const PortRange& range);

// --- start-up helpers ------------------------------------------------------

// "project · host", one of the two, or the catalogue's "computer".
std::string server_display_name(const std::filesystem::path& working_dir, std::string_view language,
                                EnvLookup environment = nullptr);
// The configured pairing address, else the local network address with the
// listening port, else 127.0.0.1 with it.
std::string direct_address_text(const Settings& settings);
std::array<std::uint8_t, 32> random_bytes_32();
std::filesystem::path control_file_path(const std::filesystem::path& state_dir);
// Writes the file whole and private (0600); "writing {}" on failure.
Result<void> write_file_with_context(const std::filesystem::path& path, std::string_view bytes);
// The end of a text, at most `limit` bytes of it, starting at a character;
// "…" and a line feed in front when something was cut.
std::string clip_text_tail(std::string_view text, std::size_t limit);

}  // namespace vemor::main
