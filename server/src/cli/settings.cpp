#include "server/src/cli/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/agent/command.h"
#include "server/src/cli/catalogue.h"
#include "server/src/service/local_address.h"
#include "server/src/state/state_files.h"

namespace vemor::main {

bool Settings::port_allowed(std::uint16_t port) const {
  for (const auto& r : allowed_ports)
    if (r.from <= port && port <= r.to) return true;
  return false;
}

std::string port_range_text(const PortRange& range) {
  if (range.from == range.to) return std::to_string(range.from);
  return fmt::format("{}\u2013{}", range.from, range.to);
}

std::string Settings::allowed_ports_text() const {
  std::string out;
  for (const auto& r : allowed_ports) {
    if (!out.empty()) out += ", ";
    out += port_range_text(r);
  }
  return out;
}

namespace {

// Messages are text: bytes of a name that are not UTF-8 show as U+FFFD.
std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

Result<Nastaveni> read_config_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return Nastaveni{};
  // Named by the user: it may come through a pipe (`--config <(…)`).
  auto text = TRY(state_files::read_text(*path, fs::Kinds::named_by_user)
                      .context(fmt::format("reading the configuration {}", path_text(*path))));
  return json::from_text<Nastaveni>(text).context(
      fmt::format("the configuration {} is not valid JSON", path_text(*path)));
}

Result<Settings> assemble_settings(Nastaveni configuration, const std::filesystem::path& state_dir,
                                   StartOptions options) {
  Settings s;

  // The working directory: the option, the key, or where the process runs.
  std::filesystem::path chosen;
  if (options.working_dir) {
    chosen = *options.working_dir;
  } else if (configuration.working_dir) {
    chosen = *configuration.working_dir;
  } else {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) {
      return fail(Error::from_errno().context(
          "the current directory cannot be determined; pass the working directory with --dir"));
    }
    chosen = buf;
  }
  // A name holding a NUL byte names no file; the system would take it only up
  // to that byte, which is another directory than the one named.
  struct stat st{};
  if (chosen.native().find('\0') != std::string::npos || ::stat(chosen.c_str(), &st) != 0) {
    return failf("the working directory {} does not exist", path_text(chosen));
  }
  char real[PATH_MAX];
  if (!::realpath(chosen.c_str(), real)) {
    return fail(
        Error::from_errno().context(fmt::format("the real path to {} cannot be determined", path_text(chosen))));
  }
  s.working_dir = real;

  s.mirror = mirror::MirrorSettings::with_defaults(s.working_dir);
  if (configuration.excluded_paths) s.mirror.excluded_paths = std::move(*configuration.excluded_paths);
  if (configuration.document_extensions) s.mirror.document_extensions = std::move(*configuration.document_extensions);
  if (configuration.prefetch_limit_b) s.mirror.prefetch_limit_b = *configuration.prefetch_limit_b;
  if (configuration.document_limit_b) s.mirror.document_limit_b = *configuration.document_limit_b;

  s.allowed_ports = configuration.allowed_ports
                        ? std::move(*configuration.allowed_ports)
                        : std::vector<PortRange>{{3000, 3999}, {4000, 4999}, {5173, 5173}, {8000, 8999}};
  if (configuration.preview_targets) s.preview_targets = std::move(*configuration.preview_targets);
  for (const auto& target : s.preview_targets) {
    for (auto port : target.ports()) {
      if (!s.port_allowed(port)) {
        return failf("the Preview target \u201e{}\" has port {} outside the allowed ranges", target.name, port);
      }
    }
  }

  s.language = "en";
  // No Service unless one is named: the Server is then reached directly.
  s.service_address = options.service ? std::move(*options.service) : configuration.service_address.value_or("");
  s.service_fingerprint = options.service_fingerprint ? std::move(*options.service_fingerprint)
                                                      : configuration.service_fingerprint.value_or("");
  s.pairing_address = options.pairing_address ? std::move(options.pairing_address) : configuration.pairing_address;
  s.service_secret = options.secret.value_or("");
  s.listen_port = options.port ? *options.port : configuration.listen_port.value_or(0);
  if (options.agent_command) {
    s.agent_command = std::move(*options.agent_command);
  } else if (configuration.agent_command) {
    s.agent_command = std::move(*configuration.agent_command);
  } else {
    s.agent_command = agent::default_host_command(configuration.agent);
  }
  s.log_level = options.log ? std::move(*options.log) : configuration.log_level.value_or("info");
  s.scan_interval_s = configuration.scan_interval_s.value_or(5);
  s.watchdog_max_runs = configuration.watchdog_max_runs.value_or(5);
  s.no_approvals = configuration.no_approvals.value_or(false);
  s.watchdog = configuration.watchdog.value_or(false);
  s.state_dir = state_dir;
  return s;
}

// --- start-up helpers --------------------------------------------------------

std::string server_display_name(const std::filesystem::path& working_dir, std::string_view language,
                                EnvLookup environment) {
  EnvLookup env = environment ? environment : &process_environment;

  std::string project;
  auto name = working_dir.filename();
  if (name.empty() && working_dir.has_relative_path()) name = working_dir.parent_path().filename();
  if (name != "." && name != "..") project = text::to_valid_utf8(name.string());

  std::string host;
  std::optional<std::string> value = env("HOSTNAME");
  if (!value || !text::is_utf8(*value)) value = env("COMPUTERNAME");
  if (value && text::is_utf8(*value)) {
    std::string_view h = text::trim(*value);
    while (h.ends_with(".local")) h.remove_suffix(6);
    host = h;
  }

  if (!project.empty() && !host.empty()) return project + " \u00b7 " + host;
  if (!project.empty()) return project;
  if (!host.empty()) return host;
  return catalogue::translate_plain(catalogue::catalogue_for_language(language), "computer");
}

std::string direct_address_text(const Settings& settings) {
  if (settings.pairing_address) return *settings.pairing_address;
  if (auto local = service::local_address()) return fmt::format("{}:{}", *local, settings.listen_port);
  return fmt::format("127.0.0.1:{}", settings.listen_port);
}

std::array<std::uint8_t, 32> random_bytes_32() { return crypto::random_array<32>(); }

std::filesystem::path control_file_path(const std::filesystem::path& state_dir) {
  return state_dir / "control.json";
}

Result<void> write_file_with_context(const std::filesystem::path& path, std::string_view bytes) {
  return fs::write_file_atomic(path, bytes, {.mode = 0600}).context(fmt::format("writing {}", path.string()));
}

std::string clip_text_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text::to_valid_utf8(text);
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "\u2026\n" + text::to_valid_utf8(text.substr(start));
}

}  // namespace vemor::main
