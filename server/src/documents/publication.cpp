#include "server/src/documents/publication.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/this_coro.hpp>

#include "platform/rt/task.h"
#include "platform/rt/time.h"

namespace vemor::documents {

log::Logger& logger() {
  static auto& l = log::get("server::documents");
  return l;
}

bool WriteTargets::claim(const std::string& key) {
  std::lock_guard lock(mutex_);
  return held_.insert(key).second;
}

void WriteTargets::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  held_.erase(key);
}

Result<MirrorHandle> start_mirror(MirrorSettings settings) {
  auto built = Mirror::build(settings);
  if (!built) return fail(std::move(built.error()).context("the first scan of the working directory"));
  MirrorHandle handle;
  handle.settings = std::move(settings);
  handle.root.send(built->root_hash());
  handle.mirror = std::make_shared<rt::RwLock<Mirror>>(std::move(*built));
  handle.interval = std::make_shared<std::atomic<std::uint64_t>>(0);
  handle.all_files = std::make_shared<AllFilesCell>();
  handle.writing = std::make_shared<WriteTargets>();
  return handle;
}

rt::Watch<Hash>::Receiver subscribe_mirror(const MirrorHandle& handle) { return handle.root.subscribe(); }

asio::awaitable<Result<bool>> rescan_mirror(MirrorHandle handle) {
  auto guard = co_await handle.mirror->write();
  Mirror* mirror = &*guard;
  auto scan = [mirror] { return mirror->rescan(); };
  auto scanned = co_await rt::blocking(std::move(scan));
  if (!scanned) co_return fail(std::move(scanned.error()));
  // Compared and sent before the lock goes: a rescan that follows cannot
  // have its newer hash overwritten by this one's.
  if (handle.root.get() == *scanned) co_return false;
  handle.root.send(*scanned);
  co_return true;
}

asio::awaitable<Result<bool>> rescan_after_change(MirrorHandle handle) {
  auto changed = co_await rescan_mirror(handle);
  if (!changed) co_return changed;
  std::optional<MirrorHandle> other;
  if (handle.main) {
    other = *handle.main;
  } else if (handle.all_files) {
    other = handle.all_files->built();
  }
  if (other) {
    auto rescanned = co_await rescan_mirror(*other);
    if (!rescanned) logger().warn("documents: the scan failed: {}", rescanned.error().joined());
  }
  co_return changed;
}

std::chrono::steady_clock::duration scan_period(std::uint64_t interval_s) {
  constexpr std::uint64_t kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(100)).count();
  return std::chrono::seconds(std::clamp<std::uint64_t>(interval_s, 1, kLongest));
}

asio::awaitable<void> watch_mirror(MirrorHandle handle, std::uint64_t interval_s) {
  handle.interval->store(interval_s);
  const auto period = scan_period(interval_s);
  auto next = rt::Clock::now();
  while (true) {
    co_await rt::sleep_until(next);
    auto changed = co_await rescan_mirror(handle);
    if (!changed) {
      logger().warn("documents: the scan failed: {}", changed.error().joined());
    } else if (*changed) {
      logger().debug("documents: the mirror changed");
    }
    // Ticks missed by a long scan are skipped, not caught up.
    auto now = rt::Clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

asio::awaitable<Result<MirrorHandle>> all_files_mirror(MirrorHandle main) {
  auto cell = co_await main.all_files->handle.lock();
  if (*cell) co_return **cell;
  auto settings = main.settings;
  settings.all_files = true;
  std::exception_ptr crashed;
  std::optional<Result<MirrorHandle>> built;
  try {
    auto build = [settings] { return start_mirror(settings); };
    auto outcome = co_await rt::blocking(std::move(build));
    built.emplace(std::move(outcome));
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) {
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    co_return fail(Error(why).context("stavba zrcadla všech souborů spadla"));
  }
  if (!*built) co_return fail(std::move(built->error()));
  auto handle = std::move(**built);
  handle.all_files = nullptr;
  handle.writing = main.writing;
  auto own_main = std::make_shared<MirrorHandle>(main);
  own_main->all_files = nullptr;
  handle.main = std::move(own_main);
  auto interval = main.interval->load();
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, watch_mirror(handle, interval == 0 ? 5 : interval), "all-files mirror watch");
  logger().info("documents: zrcadlo všech souborů postavené (požádalo o něj zařízení)");
  *cell = handle;
  main.all_files->set_built(handle);
  co_return handle;
}

asio::awaitable<Hash> current_root_hash(MirrorHandle handle) {
  if (!handle) co_return Hash{};
  auto guard = co_await handle.mirror->read();
  co_return guard->root_hash();
}

}  // namespace vemor::documents
