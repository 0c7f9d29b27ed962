// What surrounds a mirror: the handle through which the Server reaches it, the
// publication of its root hash that every Documents stream follows, the
// periodic rescan, the rescan after a Client's change, and the all-files
// mirror built the first time a Client asks for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/log.h"
#include "platform/rt/lock.h"
#include "platform/rt/watch.h"
#include "server/src/documents/mirror.h"

namespace vemor::documents {

using mirror::Hash;
using mirror::Mirror;
using mirror::MirrorSettings;

log::Logger& logger();

struct AllFilesCell;

// The temporary paths that pending writes hold, for the whole Server: two
// streams writing one target would share one temporary file.
class WriteTargets {
 public:
  bool claim(const std::string& key);
  void release(const std::string& key);

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

// A copy shares everything but the settings.
struct MirrorHandle {
  MirrorSettings settings;
  std::shared_ptr<rt::RwLock<Mirror>> mirror;
  // The root hash, published after every rescan that changed it.
  rt::Watch<Hash> root{Hash{}};
  // The main mirror's watch interval in seconds (0 until its watch runs).
  std::shared_ptr<std::atomic<std::uint64_t>> interval;
  // Only the main mirror's handle has one.
  std::shared_ptr<AllFilesCell> all_files;
  std::shared_ptr<WriteTargets> writing;
  // Only the all-files mirror's handle has one: the main mirror's (without
  // its all-files cell, so that neither keeps the other alive).
  std::shared_ptr<const MirrorHandle> main;

  explicit operator bool() const { return mirror != nullptr; }
};

struct AllFilesCell {
  // Held while the mirror is built, so that it is built once.
  rt::Mutex<std::optional<MirrorHandle>> handle;

  // The built mirror, without waiting for a build in progress.
  std::optional<MirrorHandle> built() const {
    std::lock_guard lock(ready_mutex);
    return ready;
  }
  void set_built(const MirrorHandle& h) {
    std::lock_guard lock(ready_mutex);
    ready = h;
  }

 private:
  mutable std::mutex ready_mutex;
  std::optional<MirrorHandle> ready;
};

// The first scan, blocking; fails with "the first scan of the working
// directory" and the scan's error.
Result<MirrorHandle> start_mirror(MirrorSettings settings);

// A receiver of the root watch to which the current value counts as seen.
rt::Watch<Hash>::Receiver subscribe_mirror(const MirrorHandle& handle);

// Rescans under the write lock (on the blocking pool) and publishes the new
// root hash when it changed; whether it did.
asio::awaitable<Result<bool>> rescan_mirror(MirrorHandle handle);

// The rescan after a change a Client made through `handle`: its own mirror,
// then the other one when it is built. An edit is checked against the
// mirror of its own stream, so a change made through the other mirror must be
// in it before the next request, or that edit would be written over it. A
// failure of the other rescan is logged, as one of its watch would be.
asio::awaitable<Result<bool>> rescan_after_change(MirrorHandle handle);

// The time between two rescans for the configured interval: at least a
// second, and at most a century, so that a huge interval (the user's way of
// saying "hardly ever") still lies ahead of the clock instead of wrapping.
std::chrono::steady_clock::duration scan_period(std::uint64_t interval_s);

// Rescans every scan_period(interval) seconds, the first time at once; runs
// until the runtime ends.
asio::awaitable<void> watch_mirror(MirrorHandle handle, std::uint64_t interval_s);

// The all-files mirror of the main handle, built (once, on the blocking pool)
// the first time it is asked for.
asio::awaitable<Result<MirrorHandle>> all_files_mirror(MirrorHandle main);

// The mirror's current root hash, read under its lock; zeros without a mirror.
asio::awaitable<Hash> current_root_hash(MirrorHandle handle);

}  // namespace vemor::documents
