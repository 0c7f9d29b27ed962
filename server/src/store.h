// What the Server keeps in its state directory besides its identity: the
// authorised Clients and the Conversations, each with its append-only event
// log conversations/<id>/events.frames. Loaded once at start; afterwards the
// Conversations live in memory and every event is appended to its log and
// flushed before the caller sees it.
//
// The Store is not thread-safe by itself: the session keeps it behind one
// async lock, and every operation (file writes included) runs under it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "server/src/clients.h"

namespace vemor::store {

class Store {
 public:
  explicit Store(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const ClientsFile& clients() const { return clients_; }

  // Pairing: a listed fingerprint only takes the new name; a new one is
  // appended without a connection or push token. The file is rewritten.
  Result<void> authorize_client(std::string_view fingerprint, std::string_view name, std::uint64_t paired_unix);
  // Whether a Client was removed; the file is rewritten only then.
  Result<bool> revoke_client(std::string_view fingerprint);
  // Notes a connection of a listed Client; an unknown one changes nothing.
  Result<void> touch_client(std::string_view fingerprint, std::uint64_t unix_time);
  // Replaces the push token and platform when either differs.
  Result<void> set_push_token(std::string_view fingerprint, std::string_view token, std::uint32_t platform);
  Result<void> save_clients();

 private:
  friend Result<Store> load_server_state(const std::filesystem::path& state_dir);

  // Saves the changed list; on failure the list returns to `before`, so that
  // memory always matches the file.
  Result<void> save_or_restore(ClientsFile before);

  std::filesystem::path state_dir_;
  ClientsFile clients_;
};

Result<Store> load_server_state(const std::filesystem::path& state_dir);

}  // namespace vemor::store
