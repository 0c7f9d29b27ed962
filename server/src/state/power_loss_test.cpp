// What a power loss leaves of the state directory. A file's bytes reach the
// disk only with a flush of the file, and a name created, replaced or
// removed in a folder only with a flush of the folder: without the latter, a
// withdrawn pairing offer can come back after the power returns, and a file
// written a moment before can come back empty. The writers are watched
// through the process's own fsync, which notes every flushed path.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/state/clients.h"
#include "server/src/state/state_files.h"
#include "server/src/state/store.h"
#include "tests/support/process.h"

namespace vemor::power_loss_test {
namespace {

std::atomic<bool> watching{false};
std::mutex flushed_lock;
std::vector<std::string> flushed;

void note_flush(int fd) {
  if (!watching.load()) return;
  char target[4096];
  auto link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return;
  std::lock_guard lock(flushed_lock);
  flushed.emplace_back(target, static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace vemor::power_loss_test

// Every flush of the test process goes through here and on to the system.
extern "C" int fsync(int fd) {
  vemor::power_loss_test::note_flush(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  vemor::power_loss_test::note_flush(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace vemor::power_loss_test {
namespace {

// The paths flushed while `action` ran.
template <class F>
std::vector<std::string> flushes_during(F&& action) {
  {
    std::lock_guard lock(flushed_lock);
    flushed.clear();
  }
  watching = true;
  action();
  watching = false;
  std::lock_guard lock(flushed_lock);
  return flushed;
}

struct Writer {
  const char* name;
  // Run before watching: what the state directory holds beforehand.
  void (*before)(const std::filesystem::path& state);
  void (*act)(const std::filesystem::path& state);
  // The name that appears or goes, in the state directory.
  const char* file;
  bool present_after;
  // The start of the name its bytes are flushed under before they get
  // `file` (a temporary file's, or its own).
  const char* written_as = "";
};

session::PairingOffer open_offer() { return {{'t', 'o', 'k'}, 0, "vmpair:1:abc"}; }

void nothing(const std::filesystem::path&) {}
void offer_open(const std::filesystem::path& state) { session::write_pairing_offer(state, open_offer()); }

const Writer kWriters[] = {
    {"an offer without expiry is written", nothing, offer_open, "pairing.json", true, "pairing.json"},
    {"the offer is used or withdrawn", offer_open,
     [](const std::filesystem::path& state) { session::write_pairing_offer(state, std::nullopt); }, "pairing.json",
     false},
    {"an offer with an expiry takes the place of one without", offer_open,
     [](const std::filesystem::path& state) {
       session::write_pairing_offer(state, session::PairingOffer{{'x'}, session::unix_now() + 600, "c"});
     },
     "pairing.json", false},
    {"a new state directory keeps git out", nothing,
     [](const std::filesystem::path& state) { ASSERT_TRUE(state_files::create_state_dir(state)); }, ".gitignore",
     true, ".gitignore"},
    {"the authorised Clients are saved", nothing,
     [](const std::filesystem::path& state) {
       store::ClientsFile clients;
       clients.clients.push_back({"ab", "phone", 1, std::nullopt, "", 0});
       ASSERT_TRUE(store::save_clients(state, clients));
     },
     "clients.json", true, "clients.new"},
};

TEST(PowerLoss, EveryStateFileNameIsFlushedWithItsFolder) {
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    testing::TempDir dir;
    auto state = dir / "state";
    ASSERT_TRUE(fs::create_dir_all(state, 0700));
    writer.before(state);
    auto seen = flushes_during([&] { writer.act(state); });
    ASSERT_EQ(fs::exists(state / writer.file), writer.present_after);

    auto folder = std::filesystem::canonical(state).string();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), folder) != seen.end())
        << "the folder was not flushed after " << writer.file << (writer.present_after ? " appeared" : " went");
    if (writer.present_after) {
      // The bytes went to disk before the name pointed at them.
      auto prefix = folder + "/" + writer.written_as;
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& p) { return p.starts_with(prefix); }))
          << writer.file << " was not flushed";
      EXPECT_GT(fs::read_file(state / writer.file).value_or("").size(), 0u);
    }
  }
}

}  // namespace
}  // namespace vemor::power_loss_test
