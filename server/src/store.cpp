#include "server/src/store.h"

#include <algorithm>

namespace vemor::store {

namespace {

AuthorizedClient* find_client(ClientsFile& file, std::string_view fingerprint) {
  auto it = std::find_if(file.clients.begin(), file.clients.end(),
                         [&](const auto& c) { return c.fingerprint == fingerprint; });
  return it == file.clients.end() ? nullptr : &*it;
}

}  // namespace

Result<void> Store::save_clients() { return store::save_clients(state_dir_, clients_); }

Result<void> Store::save_or_restore(ClientsFile before) {
  auto saved = save_clients();
  if (!saved) clients_ = std::move(before);
  return saved;
}

Result<void> Store::authorize_client(std::string_view fingerprint, std::string_view name,
                                     std::uint64_t paired_unix) {
  ClientsFile before = clients_;
  if (auto* c = find_client(clients_, fingerprint)) {
    c->name = name;
  } else {
    clients_.clients.push_back({std::string(fingerprint), std::string(name), paired_unix, std::nullopt, "", 0});
  }
  return save_or_restore(std::move(before));
}

Result<bool> Store::revoke_client(std::string_view fingerprint) {
  ClientsFile before = clients_;
  auto removed = std::erase_if(clients_.clients, [&](const auto& c) { return c.fingerprint == fingerprint; });
  if (removed == 0) return false;
  TRY(save_or_restore(std::move(before)));
  return true;
}

Result<void> Store::touch_client(std::string_view fingerprint, std::uint64_t unix_time) {
  ClientsFile before = clients_;
  auto* c = find_client(clients_, fingerprint);
  if (!c) return {};
  c->last_connected_unix = unix_time;
  return save_or_restore(std::move(before));
}

Result<void> Store::set_push_token(std::string_view fingerprint, std::string_view token, std::uint32_t platform) {
  ClientsFile before = clients_;
  auto* c = find_client(clients_, fingerprint);
  if (!c || (c->push_token == token && c->push_platform == platform)) return {};
  c->push_token = token;
  c->push_platform = platform;
  return save_or_restore(std::move(before));
}

Result<Store> load_server_state(const std::filesystem::path& state_dir) {
  Store store(state_dir);
  store.clients_ = TRY(load_clients(state_dir));
  return store;
}

}  // namespace vemor::store
