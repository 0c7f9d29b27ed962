// What a power loss leaves of the state directory, of what the Server
// keeps in the project and of the installer it downloads. A file's bytes
// reach the disk only with a flush of the file, and a name created,
// replaced or removed in a folder only with a flush of the folder: without
// the latter, a withdrawn pairing offer can come back after the power
// returns, a file written a moment before can come back empty, and a new
// folder can vanish with all it holds. The
// writers are watched through the process's own fsync, which notes every
// flushed path and can hold one as long as a busy disk would.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/src/channel.h"
#include "kernel/src/identity.h"
#include "platform/fs.h"
#include "platform/rt/notify.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/documents/publication.h"
#include "server/src/documents/writes.h"
#include "server/src/login/agent_choice.h"
#include "server/src/schedules/ticker.h"
#include "server/src/login/agent_setup.h"
#include "server/src/login/credentials.h"
#include "server/src/login/gemini_settings.h"
#include "server/src/session/agent_login.h"
#include "server/src/session/agent_login_vendors.h"
#include "server/src/session/connection.h"
#include "server/src/session/conversation_stream.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/prompt.h"
#include "server/src/session/server_state.h"
#include "server/src/state/clients.h"
#include "server/src/state/state_files.h"
#include "server/src/state/store.h"
#include "server/src/tasks/attachments.h"
#include "server/src/tasks/db.h"
#include "server/src/tasks/skills.h"
#include "server/src/update/command.h"
#include "tests/support/children.h"
#include "tests/support/git_gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_client.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_client.h"

namespace vemor::power_loss_test {
namespace {

std::atomic<bool> watching{false};
std::mutex flushed_lock;
std::vector<std::string> flushed;
// A path whose next flush fails as a failing disk's would.
std::string failing;

// A path whose next flush waits, as on a disk busy with someone else's
// writes, until the test lets it go; at most a generous while, so that a
// flush nobody can let go ends the test instead of hanging it.
constexpr auto kHeldAtMost = std::chrono::seconds(30);
std::mutex held_lock;
std::condition_variable held_changed;
std::string holding;
// `holding` is the start of the path rather than all of it (a temporary
// file's name carries a number of its own).
bool holding_start = false;
bool held_reached = false;
bool held_let_go = false;
// Whether the held flush was let go before its while ran out.
bool held_let_go_in_time = false;

void hold_if_asked(const std::string& path) {
  std::unique_lock lock(held_lock);
  if (holding.empty() || (holding_start ? !path.starts_with(holding) : path != holding)) return;
  holding.clear();
  held_reached = true;
  held_changed.notify_all();
  held_let_go_in_time = held_changed.wait_for(lock, kHeldAtMost, [] { return held_let_go; });
}

// Whether the flush is to fail.
bool note_flush(int fd) {
  if (!watching.load()) return false;
  char target[4096];
  auto link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  hold_if_asked(std::string(target, static_cast<std::size_t>(n)));
  std::lock_guard lock(flushed_lock);
  flushed.emplace_back(target, static_cast<std::size_t>(n));
  if (failing.empty() || flushed.back() != failing) return false;
  failing.clear();
  return true;
}

int flush_or_fail(int fd, long call) {
  if (note_flush(fd)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(call, fd));
}

}  // namespace
}  // namespace vemor::power_loss_test

// Every flush of the test process goes through here and on to the system.
extern "C" int fsync(int fd) { return vemor::power_loss_test::flush_or_fail(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return vemor::power_loss_test::flush_or_fail(fd, SYS_fdatasync); }

namespace vemor::power_loss_test {
namespace {

// The paths flushed while `action` ran; the first flush of `fail` in it
// fails.
template <class F>
std::vector<std::string> flushes_during(F&& action, std::string fail = "") {
  {
    std::lock_guard lock(flushed_lock);
    flushed.clear();
    failing = std::move(fail);
  }
  watching = true;
  action();
  watching = false;
  std::lock_guard lock(flushed_lock);
  return flushed;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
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
    EXPECT_TRUE(contains(seen, folder))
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

TEST(PowerLoss, AFailedFolderFlushOfANewLogLeavesNoEventBehind) {
  testing::TempDir dir;
  auto store = store::load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  auto folder = std::filesystem::canonical(store::conversation_dir(dir.path(), id)).string();

  // The log's name may not survive a power loss: the event is refused, in
  // memory and on disk, so a restart does not show what nobody was sent.
  auto seen = flushes_during([&] { EXPECT_FALSE(store.record_event(id, messages::TextDelta{"refused"}, 2)); }, folder);
  ASSERT_TRUE(contains(seen, folder));
  EXPECT_TRUE(store.conversation(id)->events.empty());
  EXPECT_TRUE(store::load_server_state(dir.path()).value().conversation(id)->events.empty());

  // The next event is the log's first again, and its name is flushed now.
  seen = flushes_during([&] { ASSERT_TRUE(store.record_event(id, messages::TextDelta{"kept"}, 3)); });
  EXPECT_TRUE(contains(seen, folder)) << "the log's folder was not flushed";
  auto events = store::load_server_state(dir.path()).value().conversation(id)->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<messages::TextDelta>(events[0].kind).text, "kept");
}

// A Conversation's folder removed behind the Server's back is made anew
// when its log is written again from memory: the folder's own name must
// survive a power loss too, or the events go with it although they were
// reported stored.
TEST(PowerLoss, AConversationFolderMadeAnewIsFlushedInItsParent) {
  testing::TempDir dir;
  auto store = store::load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  ASSERT_TRUE(store.record_event(id, messages::TextDelta{"first"}, 2));
  const auto parent = std::filesystem::canonical(dir / "conversations").string();
  std::filesystem::remove_all(store::conversation_dir(dir.path(), id));

  auto seen = flushes_during([&] { ASSERT_TRUE(store.record_event(id, messages::TextDelta{"second"}, 3)); });
  EXPECT_TRUE(contains(seen, parent)) << "the new folder's name was not flushed";
  EXPECT_EQ(store::load_server_state(dir.path()).value().conversation(id)->events.size(), 2u);
}

// The folder of every Conversation removed at once (by hand, while the
// Server runs): both folders are made anew for the log, and the name of the
// one above the Conversation's must survive a power loss as well.
TEST(PowerLoss, TheConversationsFolderMadeAnewIsFlushedInTheStateDirectory) {
  testing::TempDir dir;
  auto store = store::load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  ASSERT_TRUE(store.record_event(id, messages::TextDelta{"first"}, 2));
  const auto state = std::filesystem::canonical(dir.path()).string();
  const auto conversations = std::filesystem::canonical(dir / "conversations").string();
  std::filesystem::remove_all(dir / "conversations");

  auto seen = flushes_during([&] { ASSERT_TRUE(store.record_event(id, messages::TextDelta{"second"}, 3)); });
  EXPECT_TRUE(contains(seen, conversations)) << "the Conversation's folder name was not flushed";
  EXPECT_TRUE(contains(seen, state)) << "the name of the folder of Conversations was not flushed";
  EXPECT_EQ(store::load_server_state(dir.path()).value().conversation(id)->events.size(), 2u);
}


// A picture a task or comment refers to: the database that names it is
// flushed by SQLite at its commit, so the picture's own name must be on the
// disk before, or a power loss leaves the task pointing at nothing (the
// Prompt attachment it was copied from is gone too: that folder is emptied
// at every start).
TEST(PowerLoss, EveryTaskPictureNameIsFlushedWithItsFolder) {
  struct Case {
    const char* what;
    Result<std::string> (*store)(const std::filesystem::path& project, const std::filesystem::path& attachment);
  };
  const Case cases[] = {
      {"a Prompt attachment copied into the project",
       [](const std::filesystem::path& project, const std::filesystem::path& attachment) {
         return attachments::image_file_name(project, attachment);
       }},
      {"an uploaded picture",
       [](const std::filesystem::path& project, const std::filesystem::path&) {
         return attachments::store_image_file(project, 7, as_bytes(std::string_view("\x89PNG\r\n\x1a\npicture")), 5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto project = dir / "project";
    auto images = project / ".vemor" / "images";
    ASSERT_TRUE(fs::create_dir_all(images, 0700));
    auto attachment = dir / "3-0.png";
    ASSERT_TRUE(fs::write_file(attachment, "\x89PNG\r\n\x1a\npicture"));

    Result<std::string> stored = fail("not stored");
    auto seen = flushes_during([&] { stored = c.store(project, attachment); });
    ASSERT_TRUE(stored) << stored.error().joined();
    EXPECT_TRUE(contains(seen, std::filesystem::canonical(images).string()))
        << "the folder was not flushed after " << *stored << " appeared";
  }
}


// The installer `update` saves is what the user runs next, after being told
// where it was downloaded: its bytes reach the disk before it gets its name,
// and the name with the folder, or a power loss leaves a cut-off or empty
// installer under the name the checksum was checked for.
TEST(PowerLoss, ADownloadedInstallerIsFlushedBeforeAndAfterItGetsItsName) {
  testing::TempDir dir;
  auto home = dir / "home";
  ASSERT_TRUE(fs::create_dir_all(home / "Downloads", 0700));
  auto source = dir / "served.bin";
  ASSERT_TRUE(fs::write_file(source, "installer bytes"));
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  rt::Runtime runtime;
  update::Balicek package{"vemor-setup.bin", "file://" + source.string(), ""};
  Result<std::filesystem::path> saved = fail("not saved");
  auto seen = flushes_during([&] {
    saved = asio::co_spawn(runtime.context(), update::stahni(package), asio::use_future).get();
  });
  runtime.shutdown();
  ASSERT_TRUE(saved) << saved.error().joined();
  auto downloads = std::filesystem::canonical(home / "Downloads");
  EXPECT_EQ(fs::read_file(downloads / "vemor-setup.bin").value_or(""), "installer bytes");
  EXPECT_TRUE(contains(seen, (downloads / "vemor-setup.bin.stahuje-se").string()))
      << "the installer's bytes were not flushed before its rename";
  EXPECT_TRUE(contains(seen, downloads.string())) << "the Downloads folder was not flushed after the rename";
}


// The folders the Server makes in a project for what it keeps there: each
// new folder's name is flushed in the folder above it, or a power loss can
// take the folder away with the task database or the pictures in it,
// although their own bytes and names were flushed.
TEST(PowerLoss, EveryFolderMadeInTheProjectIsFlushedInItsParent) {
  struct Case {
    const char* what;
    void (*act)(const std::filesystem::path& project);
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {"the task database", [](const std::filesystem::path& project) { ASSERT_TRUE(tasks::open_task_db(project)); },
       {".vemor"}},
      {"a picture",
       [](const std::filesystem::path& project) {
         ASSERT_TRUE(attachments::store_image_file(project, 1, as_bytes(std::string_view("GIF89a")), 5));
       },
       {".vemor", ".vemor/images"}},
      {"the skills",
       [](const std::filesystem::path& project) { ASSERT_TRUE(skills::install_skills(project, false)); },
       {".claude", ".claude/skills", ".claude/skills/" + std::string(skills::builtin_skills()[0].name)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto project = dir / "project";
    ASSERT_TRUE(fs::create_dir_all(project, 0700));
    auto seen = flushes_during([&] { c.act(project); });
    for (const auto& folder : c.folders) {
      auto made = project / folder;
      ASSERT_TRUE(std::filesystem::is_directory(made)) << folder;
      EXPECT_TRUE(contains(seen, std::filesystem::canonical(made.parent_path()).string()))
          << "the name of the new folder " << folder << " was not flushed";
    }
  }
}


// A folder made for the Server's own files (the state directory, the
// per-user folder of the sign-in) has its name flushed in the folder above,
// each missing parent too: without it a power loss can take the identity or
// the sign-in away with the folder, although the files were flushed.
TEST(PowerLoss, EveryFolderMadeForStateIsFlushedInItsParent) {
  struct Case {
    const char* what;
    void (*act)(const std::filesystem::path& folder);
  };
  const Case cases[] = {
      {"the state directory", [](const std::filesystem::path& folder) {
         ASSERT_TRUE(state_files::create_state_dir(folder));
       }},
      {"the state directory made by the identity",
       [](const std::filesystem::path& folder) { ASSERT_TRUE(identity::load_or_create(folder, "server")); }},
      {"the per-user folder of the sign-in", [](const std::filesystem::path& folder) {
         ASSERT_TRUE(login::write_agent_json(folder, login::AgentSetup{}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto seen = flushes_during([&] { c.act(dir / "above" / "folder"); });
    for (const auto& parent : {dir.path(), dir / "above"}) {
      EXPECT_TRUE(contains(seen, std::filesystem::canonical(parent).string()))
          << "the name of the new folder in " << parent.string() << " was not flushed";
    }
  }
  // A folder named with a trailing slash (`--state-dir state/`) whose parent
  // is there: its parent is the folder above it, not the folder itself.
  for (const char* written : {"folder/", "folder//"}) {
    SCOPED_TRACE(written);
    testing::TempDir dir;
    auto seen = flushes_during([&] { ASSERT_TRUE(state_files::create_state_dir(dir.path() / written)); });
    EXPECT_TRUE(contains(seen, std::filesystem::canonical(dir.path()).string()))
        << "the name of the new folder was not flushed in the folder above it";
  }
}


// A folder the phone makes among the documents: a document written into it
// is flushed with the folder, but the folder's own name only with the one
// above, and the phone is told both were saved.
TEST(PowerLoss, AFolderMadeFromThePhoneIsFlushedInItsParent) {
  testing::TempDir dir;
  auto project = dir / "project";
  ASSERT_TRUE(fs::create_dir_all(project, 0700));
  auto handle = documents::start_mirror(mirror::MirrorSettings::with_defaults(project));
  ASSERT_TRUE(handle) << handle.error().joined();
  rt::Runtime runtime;
  documents::StreamState stream;
  auto seen = flushes_during([&] {
    auto made = runtime.block_on(
        documents::handle_write_request(*handle, &stream, messages::DocumentsMessage(messages::DocMkdir{"notes"})));
    EXPECT_TRUE(made) << made.error().joined();
  });
  ASSERT_TRUE(std::filesystem::is_directory(project / "notes"));
  EXPECT_TRUE(contains(seen, std::filesystem::canonical(project).string())) << "the new folder's name was not flushed";
  runtime.shutdown();
}


// The next flush of `path` waits until let_go_of_held_flush().
void hold_next_flush_of(std::string path, bool start_only = false) {
  std::lock_guard lock(held_lock);
  holding = std::move(path);
  holding_start = start_only;
  held_reached = false;
  held_let_go = false;
  held_let_go_in_time = false;
}

bool held_flush_reached() {
  std::unique_lock lock(held_lock);
  return held_changed.wait_for(lock, kHeldAtMost, [] { return held_reached; });
}

void let_go_of_held_flush() {
  {
    std::lock_guard lock(held_lock);
    held_let_go = true;
  }
  held_changed.notify_all();
}

struct HeldFlush {
  bool reached = false;
  // Whether the runtime's thread ran another task (the one that lets the
  // flush go) while the flush waited.
  bool went_on = false;
};

// Runs `work` on the runtime with the next flush of `folder` held as long
// as a busy disk might hold it.
template <class T>
HeldFlush flush_held_during(rt::Runtime& runtime, const std::filesystem::path& folder, asio::awaitable<T> work) {
  hold_next_flush_of(std::filesystem::canonical(folder).string());
  HeldFlush out;
  (void)flushes_during([&] {
    auto done = asio::co_spawn(runtime.context(), std::move(work), asio::use_future);
    out.reached = held_flush_reached();
    asio::post(runtime.context(), [] { let_go_of_held_flush(); });
    (void)done.get();
  });
  std::lock_guard lock(held_lock);
  out.went_on = held_let_go_in_time;
  return out;
}

asio::awaitable<void> write_document(documents::MirrorHandle handle, documents::StreamState* stream,
                                     std::string path, std::string text) {
  messages::DocumentsMessage start = messages::DocWrite{path, {}, text.size()};
  auto started = co_await documents::handle_write_request(handle, stream, std::move(start));
  if (!started || !started->empty()) co_return;
  messages::DocumentsMessage piece = messages::DocWriteChunk{to_bytes(text), true};
  (void)co_await documents::handle_write_request(handle, stream, std::move(piece));
}

// Whatever a phone's request, the Agent or a schedule writes is flushed,
// and a disk busy with another program's writes can take seconds over a
// flush: meanwhile the runtime's one thread goes on with everything else
// (every phone's Pings, Conversations and documents), here a task that lets
// the flush go.
TEST(SlowDisk, ADocumentWrittenFromThePhoneHoldsUpNothingElse) {
  testing::TempDir dir;
  auto project = dir / "project";
  ASSERT_TRUE(fs::create_dir_all(project, 0700));
  auto handle = documents::start_mirror(mirror::MirrorSettings::with_defaults(project));
  ASSERT_TRUE(handle) << handle.error().joined();
  rt::Runtime runtime;
  documents::StreamState stream;
  // The flush of the folder that gives the document its name.
  auto held = flush_held_during(runtime, project, write_document(*handle, &stream, "notes.md", "hello"));
  EXPECT_TRUE(held.reached) << "the folder was not flushed";
  EXPECT_TRUE(held.went_on) << "the runtime's thread waited for the flush";
  EXPECT_EQ(fs::read_file(project / "notes.md").value_or(""), "hello");
  runtime.shutdown();
}

TEST(SlowDisk, TheFirstConversationMadeForAnAttachOrAScheduleHoldsUpNothingElse) {
  for (bool schedule : {false, true}) {
    SCOPED_TRACE(schedule ? "a schedule's first run" : "an attach to a Server without Conversations");
    testing::SessionFixture state({});
    const auto folder = state.state_dir() / "conversations";
    ASSERT_TRUE(fs::create_dir_all(folder, 0700));
    HeldFlush held;
    if (schedule) {
      schedules::Schedule check;
      check.id = "00112233445566ff";
      check.name = "check";
      check.kind = schedules::ScheduleKind::command;
      check.text = "true";
      check.enabled = true;
      check.when = schedules::IntervalWhen{60};
      held = flush_held_during(state.runtime, folder, schedules::run_schedule(state.shared, check, true));
    } else {
      std::optional<messages::ConversationId> none;
      held = flush_held_during(state.runtime, folder, session::attach_events(state.shared, none, 0, 0));
    }
    EXPECT_TRUE(held.reached) << "the new Conversation's folder was not flushed";
    EXPECT_TRUE(held.went_on) << "the runtime's thread waited for the flush";
    auto store = state.shared->store.try_lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->conversations().size(), 1u);
  }
}

TEST(SlowDisk, AnAgentChosenOrSignedInFromThePhoneHoldsUpNothingElse) {
  testing::TempDir config;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  {
    SCOPED_TRACE("the Agent chosen");
    testing::SessionFixture state({});
    {
      auto info = state.shared->agent_info.try_lock();
      ASSERT_TRUE(info);
      (*info)->agent = "gemini";
    }
    std::string agent = "claude";
    auto held = flush_held_during(state.runtime, state.state_dir(), session::choose_agent(state.shared, agent));
    EXPECT_TRUE(held.reached) << "the choice was not flushed";
    EXPECT_TRUE(held.went_on) << "the runtime's thread waited for the flush";
    EXPECT_EQ(login::load_choice(state.state_dir()).agent, "claude");
  }
  {
    SCOPED_TRACE("a sign-in finished");
    testing::SessionFixture state({});
    login::Prihlaseni sign_in = login::Klic{"sk-ant-api03-test"};
    auto held =
        flush_held_during(state.runtime, state.state_dir(), session::save_login_from_app(state.shared, sign_in, session::next_login_job(state.shared)));
    EXPECT_TRUE(held.reached) << "the sign-in was not flushed";
    EXPECT_TRUE(held.went_on) << "the runtime's thread waited for the flush";
    auto stored = login::load_agent_setup(state.state_dir());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->auth, sign_in);
  }
}

// A home of the test's own (HOME and XDG_CONFIG_HOME point into it) with a
// `node` whose key checks answer 200, so that no vendor is reached.
struct KeyCheckHome {
  testing::TempDir home;
  std::filesystem::path node_dir = home / "node";
  testing::ScopedEnv env;
  KeyCheckHome() {
    EXPECT_TRUE(fs::create_dir_all(node_dir, 0700));
    EXPECT_TRUE(fs::write_file(node_dir / "node", "#!/bin/sh\necho 200\n", 0700));
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
  }
};

// Gemini's key from the phone goes to this device's keys and to the
// Antigravity CLI's settings, and a Gemini sign-in started from the phone
// forgets it and takes the CLI's settings off it first: every file flushed
// while the runtime's thread goes on. The key check's node answers 200 and
// the CLI answers its --version and ends at once, so that no vendor is
// reached.
TEST(SlowDisk, GeminisKeyKeptOrForgottenFromThePhoneHoldsUpNothingElse) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  const auto settings_dir = home / ".gemini" / "antigravity-cli";
  ASSERT_TRUE(fs::create_dir_all(settings_dir, 0700));
  env.set("VEMOR_GEMINI", "/bin/true");
  const std::string key = "AIzaSyTestKeyFromThePhone";
  struct Case {
    const char* what;
    bool sign_in;  // else the key
    // The flush held: of the settings file's folder, else of the state
    // directory.
    bool settings_file;
  } cases[] = {
      {"the key kept", false, false},
      {"the CLI's settings switched to the key", false, true},
      {"the key forgotten for a sign-in", true, false},
      {"the CLI's settings taken off the key for a sign-in", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });
    ASSERT_TRUE(fs::write_file(settings_dir / "settings.json", R"({"modelProvider": "gemini"})", 0600));
    if (c.sign_in) {
      auto set_key = [&key](login::Choice& choice) {
        choice.gemini_api_key = key;
        return true;
      };
      ASSERT_TRUE(login::change_choice(state.state_dir(), set_key));
    }
    const auto folder = c.settings_file ? settings_dir : state.state_dir();
    auto work = c.sign_in ? session::gemini_login_from_app(state.shared, true)
                          : session::handle_agent_login_code(state.shared, key);
    auto held = flush_held_during(state.runtime, folder, std::move(work));
    EXPECT_TRUE(held.reached) << "the file was not flushed";
    EXPECT_TRUE(held.went_on) << "the runtime's thread waited for the flush";
    auto kept = login::load_choice(state.state_dir()).gemini_api_key;
    EXPECT_EQ(kept, c.sign_in ? std::nullopt : std::optional(key));
    auto settings = fs::read_file(settings_dir / "settings.json").value_or("");
    EXPECT_EQ(settings.find("modelProvider") != std::string::npos, !c.sign_in) << settings;
    login::set_gemini_key(std::nullopt);
  }
}

// A Gemini sign-in started from one phone takes the Antigravity CLI's
// settings off the key before its dialog starts, and a busy disk can take
// seconds over that file. A key another phone sends meanwhile makes the
// sign-in that counts: the start it overtook must not land its settings
// over the key's, which would leave the CLI on a Google account nobody
// signs in to while the Agent is started with the key.
TEST(SlowDisk, AGeminiSignInOvertakenByAKeyLeavesTheCliOnTheKey) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  const auto settings_dir = home / ".gemini" / "antigravity-cli";
  ASSERT_TRUE(fs::create_dir_all(settings_dir, 0700));
  env.set("VEMOR_GEMINI", "/bin/true");
  const std::string key = "AIzaSyTestKeyFromThePhone";
  testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });
  ASSERT_TRUE(fs::write_file(settings_dir / "settings.json", R"({"modelProvider": "gemini"})", 0600));

  // The start's new settings wait on the disk before they take the file's name.
  hold_next_flush_of((std::filesystem::canonical(settings_dir) / "settings.json.tmp").string(), true);
  watching = true;
  auto started =
      asio::co_spawn(state.runtime.context(), session::gemini_login_from_app(state.shared, false), asio::use_future);
  bool reached = held_flush_reached();
  state.run(session::handle_agent_login_code(state.shared, key));
  let_go_of_held_flush();
  started.get();
  watching = false;
  ASSERT_TRUE(reached) << "the sign-in's settings were not written";

  EXPECT_EQ(login::load_choice(state.state_dir()).gemini_api_key, std::optional(key));
  auto settings = fs::read_file(settings_dir / "settings.json").value_or("");
  EXPECT_NE(settings.find("modelProvider"), std::string::npos) << "the CLI was left off the key: " << settings;
  login::set_gemini_key(std::nullopt);
}

// A Gemini sign-in with the account forgets the stored key first, and a busy
// disk can take seconds over that file. A key another phone sends meanwhile
// comes after the start and is the sign-in that counts: the start, once its
// file is written, must not go on to a dialog of its own as if it were the
// newer, leaving the key kept while the CLI is taken off it.
TEST(SlowDisk, AGeminiSignInOvertakenWhileItForgetsTheKeyStartsNothing) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  // An Antigravity CLI that answers and whose sign-in waits for a code.
  ASSERT_TRUE(fs::write_file(home / "agy", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexec sleep 600\n", 0700));
  env.set("VEMOR_GEMINI", (home / "agy").string());
  const std::string key = "AIza-newer-key";
  testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });
  auto keep_old = [](login::Choice& choice) {
    choice.gemini_api_key = "AIza-older-key";
    return true;
  };
  ASSERT_TRUE(login::change_choice(state.state_dir(), keep_old));

  // The start's forgetting waits on the disk.
  hold_next_flush_of((std::filesystem::canonical(home.path()) / "config" / "vemor" / "agent-keys.json.tmp").string(),
                     true);
  watching = true;
  auto started =
      asio::co_spawn(state.runtime.context(), session::gemini_login_from_app(state.shared, false), asio::use_future);
  bool reached = held_flush_reached();
  auto keyed =
      asio::co_spawn(state.runtime.context(), session::handle_agent_login_code(state.shared, key), asio::use_future);
  // The key's check has begun: it is the newer sign-in.
  bool checking = testing::eventually([&] { return session::agent_login_snapshot(*state.shared).phase == 2; });
  let_go_of_held_flush();
  started.get();
  keyed.get();
  watching = false;
  ASSERT_TRUE(reached) << "the key was not forgotten";
  ASSERT_TRUE(checking) << "the key was not checked";

  EXPECT_EQ(login::load_choice(state.state_dir()).gemini_api_key, std::optional(key));
  auto settings = fs::read_file(home / ".gemini" / "antigravity-cli" / "settings.json").value_or("");
  EXPECT_NE(settings.find("modelProvider"), std::string::npos) << "the CLI was left off the key: " << settings;
  auto slot = state.run(session::sign_in_state(state.shared).login_dialog.lock());
  EXPECT_FALSE(slot->has_value()) << "the older start's dialog runs";
  login::set_gemini_key(std::nullopt);
}

// A Gemini sign-in started from one phone while the other chooses Claude:
// the start read Gemini as the Agent, then the disk held it over the
// Antigravity CLI's settings while the switch went through. A dialog it
// started then would sign in an Agent no longer chosen, and once done start
// Claude's host again and show Claude as signed in: the start, finding
// another Agent chosen, starts no dialog.
TEST(SlowDisk, AGeminiSignInStartedBeforeASwitchStartsNoDialogAfterIt) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  const auto settings_dir = home / ".gemini" / "antigravity-cli";
  ASSERT_TRUE(fs::create_dir_all(settings_dir, 0700));
  ASSERT_TRUE(fs::write_file(settings_dir / "settings.json", R"({"modelProvider": "gemini"})", 0600));
  // An Antigravity CLI that answers and whose sign-in waits for a code.
  ASSERT_TRUE(fs::write_file(home / "agy", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexec sleep 600\n", 0700));
  env.set("VEMOR_GEMINI", (home / "agy").string());
  testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });
  {
    auto info = state.shared->agent_info.try_lock();
    ASSERT_TRUE(info);
    (*info)->agent = "gemini";
  }

  hold_next_flush_of((std::filesystem::canonical(settings_dir) / "settings.json.tmp").string(), true);
  watching = true;
  auto started = asio::co_spawn(state.runtime.context(), session::start_agent_login(state.shared), asio::use_future);
  bool reached = held_flush_reached();
  state.run(session::choose_agent(state.shared, "claude"));
  let_go_of_held_flush();
  started.get();
  watching = false;
  ASSERT_TRUE(reached) << "the sign-in's settings were not written";

  auto slot = state.run(session::sign_in_state(state.shared).login_dialog.lock());
  EXPECT_FALSE(slot->has_value()) << "the Gemini dialog runs after the switch to Claude";
}

// A Google key is kept for the device while the disk holds that file, and an
// Anthropic key from the other phone is checked, kept and signed in
// meanwhile. The Google key, now the older sign-in, must not go on to start
// the Agent again and put the phones back to "working" for good.
TEST(SlowDisk, AGoogleKeyOvertakenWhileKeptLeavesTheNewerSignedIn) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  env.set("VEMOR_GEMINI", (testing::source_dir() / "tests/fixtures/agy").string());
  testing::SessionFixture state(testing::stand_in_command({"silent"}),
                                [&](main::Settings& settings) { settings.node = node_dir; });

  hold_next_flush_of((std::filesystem::canonical(home.path()) / "config" / "vemor" / "agent-keys.json.tmp").string(),
                     true);
  watching = true;
  auto google = asio::co_spawn(state.runtime.context(),
                               session::handle_agent_login_code(state.shared, "AIza-older-key"), asio::use_future);
  bool reached = held_flush_reached();
  state.run(session::handle_agent_login_code(state.shared, "sk-ant-api03-newer-key"));
  let_go_of_held_flush();
  google.get();
  watching = false;
  ASSERT_TRUE(reached) << "the Google key was not kept";

  EXPECT_EQ(session::agent_login_snapshot(*state.shared), (messages::AgentLogin{3, "", ""}));
  login::set_gemini_key(std::nullopt);
}

// A sign-in found by a dialog (or taken over from another Server) is saved
// while the disk holds its agent.json; a key the other phone sends meanwhile
// is saved after it, and is the sign-in that counts. The older save must not
// land its file over the key's, nor its token over the key once it goes on.
TEST(SlowDisk, ASignInSavedBeforeAKeyLeavesTheKey) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  const std::string key = "sk-ant-api03-newer-key";
  testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });

  hold_next_flush_of((std::filesystem::canonical(home.path()) / "config" / "vemor" / "agent.json.tmp").string(), true);
  watching = true;
  login::Prihlaseni token = login::Token{"sk-ant-oat01-older-token"};
  auto older = asio::co_spawn(state.runtime.context(),
                              session::save_login_from_app(state.shared, token, session::next_login_job(state.shared)),
                              asio::use_future);
  bool reached = held_flush_reached();
  state.run(session::handle_agent_login_code(state.shared, key));
  let_go_of_held_flush();
  older.get();
  watching = false;
  ASSERT_TRUE(reached) << "the sign-in's agent.json was not written";

  EXPECT_EQ(login::device_agent_setup(), std::optional<login::Prihlaseni>(login::Klic{key}));
  EXPECT_EQ(login::oauth_token(), std::nullopt);
  EXPECT_EQ(session::agent_login_snapshot(*state.shared), (messages::AgentLogin{3, "", ""}));
  login::set_oauth_token(std::nullopt);
}

// A sign-in saved (a token found, another Server's taken over) while the
// disk holds its agent.json, and a newer sign-in started meanwhile whose
// link the phones show: the save still counts, but its "signed in" must
// not take the place of the link the user is still to open.
TEST(SlowDisk, ASignInSavedWhileANewerOneShowsItsLinkLeavesTheLink) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  env.set("VEMOR_GEMINI", (testing::source_dir() / "tests/fixtures/agy").string());
  testing::SessionFixture state({});
  // The newer sign-in is Gemini's, started while Gemini is chosen.
  {
    auto info = state.shared->agent_info.try_lock();
    ASSERT_TRUE(info);
    (*info)->agent = "gemini";
  }

  hold_next_flush_of((std::filesystem::canonical(home.path()) / "config" / "vemor" / "agent.json.tmp").string(), true);
  watching = true;
  login::Prihlaseni token = login::Token{"sk-ant-oat01-found-token"};
  auto saved = asio::co_spawn(state.runtime.context(),
                              session::save_login_from_app(state.shared, token, session::next_login_job(state.shared)),
                              asio::use_future);
  bool reached = held_flush_reached();
  state.run(session::gemini_login_from_app(state.shared, false));
  bool linked = testing::eventually([&] { return session::agent_login_snapshot(*state.shared).phase == 1; });
  let_go_of_held_flush();
  saved.get();
  watching = false;
  ASSERT_TRUE(reached) << "the sign-in's agent.json was not written";
  ASSERT_TRUE(linked) << "the newer sign-in showed no link";

  EXPECT_EQ(session::agent_login_snapshot(*state.shared).phase, 1u);
  EXPECT_EQ(login::device_agent_setup(), std::optional(token));
  login::set_oauth_token(std::nullopt);
}

// A key from the phone replaces this Server's earlier sign-in, and the disk
// holds the key's agent.json for longer than the takeover watch waits
// between looks. The file still holds the earlier sign-in meanwhile: that is
// this Server's own, not another Server's, and taking it over would put the
// earlier token back in effect and keep the key's file from landing.
TEST(SlowDisk, AKeySavedWhileTheTakeoverWatchLooksStaysInEffect) {
  KeyCheckHome fixture;
  auto& [home, node_dir, env] = fixture;
  const std::string key = "sk-ant-api03-newer-key";
  testing::SessionFixture state({}, [&](main::Settings& settings) { settings.node = node_dir; });
  login::Prihlaseni earlier = login::Token{"sk-ant-oat01-earlier-token"};
  state.run(session::save_login_from_app(state.shared, earlier, session::next_login_job(state.shared)));
  ASSERT_EQ(login::device_agent_setup(), std::optional(earlier));
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  rt::spawn(state.runtime.context().get_executor(), session::take_over_device_login(state.shared), "takeover watch");

  hold_next_flush_of((std::filesystem::canonical(home.path()) / "config" / "vemor" / "agent.json.tmp").string(), true);
  watching = true;
  auto keyed =
      asio::co_spawn(state.runtime.context(), session::handle_agent_login_code(state.shared, key), asio::use_future);
  bool reached = held_flush_reached();
  // A few of the watch's looks while the key's file is held.
  bool taken_over = log.wait_for_count("přihlášení převzato", 1, std::chrono::seconds(7));
  let_go_of_held_flush();
  keyed.get();
  watching = false;
  ASSERT_TRUE(reached) << "the key's agent.json was not written";

  EXPECT_FALSE(taken_over) << log.text();
  EXPECT_EQ(login::device_agent_setup(), std::optional<login::Prihlaseni>(login::Klic{key}));
  EXPECT_EQ(login::oauth_token(), std::nullopt);
  EXPECT_EQ(session::agent_login_snapshot(*state.shared), (messages::AgentLogin{3, "", ""}));
  login::set_oauth_token(std::nullopt);
}

// A device on this computer is handed, at every Hello, the proof that it
// can read the state directory, written anew when its file is gone.
TEST(SlowDisk, TheLocalProofWrittenAtAHelloHoldsUpNothingElse) {
  testing::SessionFixture state({});
  auto phone = identity::generate("phone");
  ASSERT_TRUE(phone) << phone.error().joined();
  const auto phone_fingerprint = identity::fingerprint_hex(*phone);
  {
    auto store = state.shared->store.try_lock();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->authorize_client(phone_fingerprint, "phone", 1));
  }
  channel::add_paired_device(*state.shared->paired, phone_fingerprint);
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto opened =
      channel::open_endpoint(state.runtime.executor(), loopback, state.shared->identity, state.shared->paired);
  ASSERT_TRUE(opened) << opened.error().joined();
  auto at = channel::local_addr(opened->endpoint);
  ASSERT_TRUE(at) << at.error().joined();
  state.serve(opened->endpoint);

  // The phone on a runtime of its own: it goes on whatever the Server's does.
  rt::Runtime phone_runtime;
  testing::TestClient::Options options;
  options.identity = *phone;
  auto client = phone_runtime.block_on(testing::TestClient::connect(
      phone_runtime.executor(), *at, identity::fingerprint_hex(state.shared->identity), options));
  ASSERT_TRUE(client) << client.error().joined();
  auto control = testing::ControlChannel::open(phone_runtime, **client);
  ASSERT_TRUE(control) << control.error().joined();
  auto welcome = [&]() -> std::optional<messages::Welcome> {
    EXPECT_TRUE(control->hello(std::nullopt));
    auto is_welcome = [](const messages::ControlMessage& m) { return std::holds_alternative<messages::Welcome>(m); };
    auto got = control->recv_until(is_welcome);
    EXPECT_TRUE(got) << got.error().joined();
    if (!got) return std::nullopt;
    return std::get<messages::Welcome>(*got);
  };
  // The first Hello writes the proof and notes the connection's last use;
  // the second, its file gone, writes only the proof again.
  auto first = welcome();
  ASSERT_TRUE(first && first->local);
  const auto proof_file = std::filesystem::path(first->local->proof_path);
  ASSERT_TRUE(std::filesystem::remove(proof_file));
  hold_next_flush_of(std::filesystem::canonical(state.state_dir()).string());
  std::optional<messages::Welcome> second;
  (void)flushes_during([&] {
    std::thread asking([&] { second = welcome(); });
    EXPECT_TRUE(held_flush_reached()) << "the proof was not flushed";
    asio::post(state.runtime.context(), [] { let_go_of_held_flush(); });
    asking.join();
  });
  {
    std::lock_guard lock(held_lock);
    EXPECT_TRUE(held_let_go_in_time) << "the runtime's thread waited for the flush";
  }
  ASSERT_TRUE(second && second->local);
  EXPECT_EQ(second->local->proof, to_bytes(fs::read_file(proof_file).value_or("")));
  client->reset();
  opened->endpoint.close(0, "");
  phone_runtime.shutdown();
}

}  // namespace
}  // namespace vemor::power_loss_test

namespace vemor::power_loss_test {
namespace {

asio::awaitable<void> hand_sign_in_complete(std::shared_ptr<session::SessionShared> shared) {
  auto job = session::next_login_job(shared);
  (void)session::sign_in_state(shared).notices.try_send(session::InternalNotice{job, login::SignInComplete{}});
  co_return;
}

asio::awaitable<void> switch_agent(std::shared_ptr<session::SessionShared> shared) {
  {
    auto info = co_await shared->agent_info.lock();
    info->agent = "gemini";
  }
  // The stand-in counts as Claude's host: the switch starts it again.
  std::string claude = "claude";
  co_await session::choose_agent(shared, std::move(claude));
}

// A switch of the Agent, or a sign-in that starts its host again, ends the
// running turns with an error after the new host is there; a busy disk may
// take its time over that error. A Prompt of such a turn still on its way
// (its snapshot being taken) belongs to a turn that is over: meanwhile it
// must not reach the new host, which would work it for a Conversation that
// counts as idle and record its answer after the turn's end.
TEST(SlowDisk, APromptOnItsWayWhileTheHostIsReplacedNeverReachesTheNewHost) {
  const struct {
    const char* name;
    asio::awaitable<void> (*replace)(std::shared_ptr<session::SessionShared> shared);
    const char* error;
  } cases[] = {
      {"the Agent switched", switch_agent, "Agent byl přepnut"},
      {"a sign-in finished", hand_sign_in_complete, "hostitel Agenta skončil"},
  };
  // A failed assertion ends only its own case.
  auto check = [](auto replace, std::string error) {
    testing::TempDir config;
    testing::GitGate gate;
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", config.path().string());
    for (const auto& [name, value] : gate.env()) env.set(name, value);
    testing::LogCapture log({"server::session"}, spdlog::level::info);
    auto received = config / "host.log";
    testing::SessionFixture f(testing::stand_in_command({"log=" + received.string()}));
    auto host_got = [&](std::string_view part) {
      return fs::read_file(received).value_or("").find(part) != std::string::npos;
    };
    ASSERT_TRUE(testing::eventually([&] { return host_got("\"event\":\"start\""); }));
    auto a = f.create_conversation();
    auto submitted = f.run(session::submit_prompt(f.shared, a, "text:first", {}, 1, false));
    ASSERT_TRUE(submitted.has_value()) << submitted.error().joined();
    ASSERT_EQ(submitted->kind, session::SubmitOutcome::Kind::queued);
    const std::string stays =
        "agent: the turn of " + text::hex(a) + " ended before its Prompt reached the host; the Prompt stays here";

    // The turn's error waits on the disk while the snapshot is done.
    auto log_file = std::filesystem::canonical(store::conversation_dir(f.state_dir(), a) / "events.frames");
    hold_next_flush_of(log_file.string());
    watching = true;
    auto replaced = asio::co_spawn(f.runtime.context(), replace(f.shared), asio::use_future);
    bool reached = held_flush_reached();
    gate.open();
    bool settled = testing::eventually([&] { return host_got("text:first") || log.count(stays) > 0; });
    let_go_of_held_flush();
    replaced.get();
    watching = false;
    ASSERT_TRUE(reached) << "the turn's error was not written";
    ASSERT_TRUE(settled) << "the snapshot never ended";
    EXPECT_FALSE(host_got("text:first")) << "the ended turn's Prompt reached the new host";

    // Held at the Server, or answered by the new host after the turn's end.
    ASSERT_TRUE(testing::eventually([&] {
      auto events = f.events(a);
      bool answered = !events.empty() && std::holds_alternative<messages::TurnFinished>(events.back().kind);
      return log.count(stays) > 0 || answered;
    }));
    EXPECT_FALSE(f.turn_running(a));
    auto events = f.events(a);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, (messages::AgentEvent{messages::PromptAccepted{"text:first", 1, 0}}));
    EXPECT_EQ(events[1].kind, (messages::AgentEvent{messages::AgentError{11, error}}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.replace, c.error);
  }
}

// A sign-in that starts the agent host again ends the turn the old host
// worked on, and a busy disk may take its time over that turn's error: the
// new host is up and ready meanwhile. The phones still see the sign-in
// finish (phase 3), rather than wait in phase 2 for a "ready" that came.
TEST(SlowDisk, ASignInWhoseNewHostIsReadyBeforeTheEndedTurnIsWrittenFinishes) {
  testing::TempDir config;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  testing::SessionFixture f(testing::stand_in_command());
  const std::string ready = "agent: the host is ready";
  ASSERT_TRUE(log.wait_for_count(ready, 1));
  auto a = f.create_conversation();
  f.start_turn(a);
  f.record(a, messages::TextDelta{"working"});

  auto log_file = std::filesystem::canonical(store::conversation_dir(f.state_dir(), a) / "events.frames");
  hold_next_flush_of(log_file.string());
  watching = true;
  asio::co_spawn(f.runtime.context(), hand_sign_in_complete(f.shared), asio::use_future).get();
  bool reached = held_flush_reached();
  bool restarted = log.wait_for_count(ready, 2);
  let_go_of_held_flush();
  watching = false;
  ASSERT_TRUE(reached) << "the turn's error was not written";
  ASSERT_TRUE(restarted) << "the new host never said it was ready";
  ASSERT_TRUE(log.wait_for_count("čekám, až naběhne", 1));
  EXPECT_TRUE(testing::eventually([&] { return session::agent_login_snapshot(*f.shared).phase == 3; }))
      << "phase " << session::agent_login_snapshot(*f.shared).phase;
}

// A switch of the Agent ends the running turn after the new host started, and
// a busy disk may take its time over that turn's error: the new host is up
// and has said what it offers meanwhile. The switch must not wipe that out,
// or the phones are left without the new Agent's version and models until
// its host starts again.
asio::awaitable<void> switch_from_an_older_host(std::shared_ptr<session::SessionShared> shared) {
  {
    auto info = co_await shared->agent_info.lock();
    info->agent = "gemini";
    info->version = "the older host";
  }
  std::string claude = "claude";
  co_await session::choose_agent(shared, std::move(claude));
}

TEST(SlowDisk, AnAgentSwitchWhoseNewHostIsReadyBeforeTheEndedTurnIsWrittenKeepsWhatItOffers) {
  testing::TempDir config;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  testing::SessionFixture f(testing::stand_in_command({"version=the new host"}));
  ASSERT_TRUE(log.wait_for_count("agent: the host is ready", 1));
  auto a = f.create_conversation();
  f.start_turn(a);
  f.record(a, messages::TextDelta{"working"});
  auto version = [&] {
    auto info = f.shared->agent_info.try_lock();
    return info ? std::optional<std::string>((*info)->version) : std::nullopt;
  };

  auto log_file = std::filesystem::canonical(store::conversation_dir(f.state_dir(), a) / "events.frames");
  hold_next_flush_of(log_file.string());
  watching = true;
  auto switched = asio::co_spawn(f.runtime.context(), switch_from_an_older_host(f.shared), asio::use_future);
  bool reached = held_flush_reached();
  bool offered = testing::eventually([&] { return version() == "the new host"; });
  let_go_of_held_flush();
  switched.get();
  watching = false;
  ASSERT_TRUE(reached) << "the turn's error was not written";
  ASSERT_TRUE(offered) << "the new host never said what it offers";
  auto info = f.run(session::agent_info(f.shared));
  EXPECT_EQ(info.agent, "claude");
  EXPECT_EQ(info.version, "the new host");
  EXPECT_FALSE(f.turn_running(a));
}

asio::awaitable<void> hold_agent_info(std::shared_ptr<session::SessionShared> shared,
                                      std::shared_ptr<std::promise<void>> held, std::shared_ptr<rt::Notify> go_on) {
  auto info = co_await shared->agent_info.lock();
  held->set_value();
  co_await go_on->wait();
}

// A switch of the Agent ends the turns that run when it looks, and then
// replaces the host. A turn that starts in between, its Prompt handed to the
// host about to go, is none of those: the new host never heard of it and
// nothing ended it, so its Conversation showed the Agent at work for good.
// The switch is held where it waits for what the phones are told of the
// Agent, as another task reading it would hold it.
TEST(SlowDisk, ATurnStartedWhileTheAgentIsSwitchedIsNotLeftRunning) {
  testing::TempDir config;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  auto received = config / "host.log";
  auto never = config / "never";
  testing::LogCapture log({"server::session"}, spdlog::level::info);
  testing::SessionFixture f(testing::stand_in_command({"log=" + received.string()}));
  auto host_got = [&](std::string_view part) {
    return fs::read_file(received).value_or("").find(part) != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return host_got("\"event\":\"start\""); }));
  auto a = f.create_conversation();
  {
    auto info = f.shared->agent_info.try_lock();
    ASSERT_TRUE(info);
    (*info)->agent = "gemini";
  }

  // Past its first look at the Agent, the switch flushes its choice: the
  // Agent's state is taken from it meanwhile.
  const auto state_dir = std::filesystem::canonical(f.state_dir()).string();
  {
    std::lock_guard lock(flushed_lock);
    flushed.clear();
  }
  hold_next_flush_of(state_dir);
  watching = true;
  std::string claude = "claude";
  auto switched = asio::co_spawn(f.runtime.context(), session::choose_agent(f.shared, claude), asio::use_future);
  bool reached = held_flush_reached();
  auto held = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<rt::Notify>();
  auto holder = rt::spawn(f.runtime.executor(), hold_agent_info(f.shared, held, go_on), "holder");
  held->get_future().wait();
  let_go_of_held_flush();
  // The switch goes on from its flush (noted once it is let go) to the turns
  // that run, and the Prompt follows.
  bool went_on = testing::eventually([&] {
    std::lock_guard lock(flushed_lock);
    return std::find(flushed.begin(), flushed.end(), state_dir) != flushed.end();
  });
  watching = false;
  ASSERT_TRUE(reached) << "the choice was not flushed";
  ASSERT_TRUE(went_on);

  auto submitted = f.run(session::submit_prompt(f.shared, a, "await:" + never.string() + " text:first", {}, 1, false));
  ASSERT_TRUE(submitted.has_value()) << submitted.error().joined();
  ASSERT_EQ(submitted->kind, session::SubmitOutcome::Kind::queued);
  // Handed to the host the switch replaces, or held back when the switch
  // counted the turn among those it ends.
  const std::string stays =
      "agent: the turn of " + text::hex(a) + " ended before its Prompt reached the host; the Prompt stays here";
  bool settled = testing::eventually([&] { return host_got("text:first") || log.count(stays) > 0; });
  go_on->notify();
  (void)f.run(holder.join());
  switched.get();
  ASSERT_TRUE(settled) << "the Prompt never left the Server";

  // Ended as every turn the switch cut short.
  EXPECT_TRUE(testing::eventually([&] { return !f.turn_running(a); })) << "the turn was left running";
  auto events = f.events(a);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, (messages::AgentEvent{messages::AgentError{11, "Agent byl přepnut"}}));
}

}  // namespace
}  // namespace vemor::power_loss_test
