// The authorised Clients: the devices that paired with this Server, kept in
// clients.json in the state directory in the order they first paired.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace vemor::store {

struct AuthorizedClient {
  // 64 lowercase hex digits of the Client certificate's SHA-256, compared
  // byte for byte.
  std::string fingerprint;
  std::string name;
  std::uint64_t paired_unix = 0;
  std::optional<std::uint64_t> last_connected_unix;
  // Empty while the Client has none.
  std::string push_token;
  // As the Client sent it with its token; 0 while there is none.
  std::uint32_t push_platform = 0;
};
constexpr auto json_record(AuthorizedClient*) {
  using C = AuthorizedClient;
  return json::record("AuthorizedClient", json::required("fingerprint", &C::fingerprint),
                      json::required("name", &C::name), json::required("paired_unix", &C::paired_unix),
                      json::optional("last_connected_unix", &C::last_connected_unix),
                      json::defaulted("push_token", &C::push_token),
                      json::defaulted("push_platform", &C::push_platform));
}

struct PushTarget {
  std::string token;
  std::uint32_t platform = 0;
  friend bool operator==(const PushTarget&, const PushTarget&) = default;
};

struct ClientsFile {
  std::vector<AuthorizedClient> clients;

  bool contains(std::string_view fingerprint) const;
  // Every push token once, in list order, leaving out the tokens of the
  // excluded devices (for every record that shares them).
  std::vector<PushTarget> push_targets(std::span<const std::string> excluded) const;
};
constexpr auto json_record(ClientsFile*) {
  return json::record("ClientsFile", json::required("clients", &ClientsFile::clients));
}

std::filesystem::path clients_path(const std::filesystem::path& state_dir);

// The list at start: none when the file is missing; "reading {}" or
// "{} is not valid JSON" naming the file otherwise.
Result<ClientsFile> load_clients(const std::filesystem::path& state_dir);

// Writes the whole list through clients.new and a rename.
Result<void> save_clients(const std::filesystem::path& state_dir, const ClientsFile& clients);

}  // namespace vemor::store
