#include "server/src/state/clients.h"

#include <algorithm>

#include "server/src/state/state_files.h"

namespace vemor::store {

bool ClientsFile::contains(std::string_view fingerprint) const {
  return std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c.fingerprint == fingerprint; });
}

std::vector<PushTarget> ClientsFile::push_targets(std::span<const std::string> excluded) const {
  std::vector<std::string_view> skipped;
  for (const auto& c : clients) {
    if (std::find(excluded.begin(), excluded.end(), c.fingerprint) != excluded.end()) skipped.push_back(c.push_token);
  }
  std::vector<PushTarget> out;
  for (const auto& c : clients) {
    if (c.push_token.empty()) continue;
    if (std::find(skipped.begin(), skipped.end(), c.push_token) != skipped.end()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.token == c.push_token; })) continue;
    out.push_back({c.push_token, c.push_platform});
  }
  return out;
}

std::filesystem::path clients_path(const std::filesystem::path& state_dir) { return state_dir / "clients.json"; }

Result<ClientsFile> load_clients(const std::filesystem::path& state_dir) {
  auto path = clients_path(state_dir);
  auto text = state_files::read_text(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) return ClientsFile{};
    return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  }
  return json::from_text<ClientsFile>(*text).with_context(
      [&] { return fmt::format("{} is not valid JSON", path.string()); });
}

Result<void> save_clients(const std::filesystem::path& state_dir, const ClientsFile& clients) {
  return state_files::write_record(clients_path(state_dir), "clients.new", clients);
}

}  // namespace vemor::store
