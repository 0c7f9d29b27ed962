#include "server/src/state/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "kernel/src/frame.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::store {
namespace {

using testing::TempDir;

std::string clients_text(const TempDir& dir) { return fs::read_file(dir / "clients.json").value_or("<none>"); }

TEST(StoreClients, PairRevokeTouchAndPushToken) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  ASSERT_TRUE(store.authorize_client("aa", "Telefon", 10).has_value());
  ASSERT_TRUE(store.touch_client("aa", 20).has_value());
  ASSERT_TRUE(store.set_push_token("aa", "tok", 2).has_value());
  // Pairing again keeps the time of pairing, the connection and the token.
  ASSERT_TRUE(store.authorize_client("aa", "Jiný", 99).has_value());
  const auto& c = store.clients().clients.at(0);
  EXPECT_EQ(c.name, "Jiný");
  EXPECT_EQ(c.paired_unix, 10u);
  EXPECT_EQ(c.last_connected_unix, 20u);
  EXPECT_EQ(c.push_token, "tok");

  // The file follows every change and reloads the same.
  auto again = load_server_state(dir.path()).value();
  EXPECT_EQ(again.clients().clients.at(0).name, "Jiný");

  // Unknown fingerprints change nothing and are no error.
  ASSERT_TRUE(store.touch_client("zz", 1).has_value());
  ASSERT_TRUE(store.set_push_token("zz", "x", 1).has_value());
  EXPECT_FALSE(store.revoke_client("zz").value());
  EXPECT_FALSE(store.revoke_client("AA").value());

  // The same token and platform write nothing; another platform does.
  auto before = clients_text(dir);
  std::filesystem::remove(dir / "clients.json");
  ASSERT_TRUE(store.set_push_token("aa", "tok", 2).has_value());
  EXPECT_FALSE(fs::exists(dir / "clients.json"));
  ASSERT_TRUE(store.set_push_token("aa", "tok", 1).has_value());
  EXPECT_TRUE(fs::exists(dir / "clients.json"));

  ASSERT_TRUE(store.revoke_client("aa").value());
  EXPECT_EQ(clients_text(dir), "{\n  \"clients\": []\n}");
}

// A Client that keeps coming back is noted at most once a minute.
TEST(StoreClients, ConnectionsAreNotedToTheMinute) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  ASSERT_TRUE(store.authorize_client("aa", "Telefon", 10).has_value());
  EXPECT_TRUE(store.touch_due("aa", 1000));
  EXPECT_FALSE(store.touch_due("zz", 1000));
  ASSERT_TRUE(store.touch_client("aa", 1000).has_value());
  std::filesystem::remove(dir / "clients.json");
  for (std::uint64_t t : {1000, 1030, 1059}) {
    EXPECT_FALSE(store.touch_due("aa", t)) << t;
    ASSERT_TRUE(store.touch_client("aa", t).has_value());
  }
  EXPECT_FALSE(fs::exists(dir / "clients.json"));
  EXPECT_EQ(store.clients().clients.at(0).last_connected_unix, 1000u);
  // A minute later, or a clock set back, is noted.
  EXPECT_TRUE(store.touch_due("aa", 1060));
  EXPECT_TRUE(store.touch_due("aa", 500));
  ASSERT_TRUE(store.touch_client("aa", 1060).has_value());
  EXPECT_EQ(store.clients().clients.at(0).last_connected_unix, 1060u);
  ASSERT_TRUE(store.touch_client("aa", 500).has_value());
  EXPECT_EQ(store.clients().clients.at(0).last_connected_unix, 500u);
  EXPECT_TRUE(fs::exists(dir / "clients.json"));
}

// A failed save leaves memory as the file is.
TEST(StoreClients, FailedSaveRestoresTheList) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  ASSERT_TRUE(store.authorize_client("aa", "Telefon", 10).has_value());
  auto saved = clients_text(dir);
  std::filesystem::create_directory(dir / "clients.new");

  auto paired = store.authorize_client("bb", "Druhý", 11);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message(), "writing " + (dir / "clients.new").string());
  EXPECT_EQ(store.clients().clients.size(), 1u);

  EXPECT_FALSE(store.revoke_client("aa").has_value());
  EXPECT_TRUE(store.clients().contains("aa"));
  EXPECT_FALSE(store.touch_client("aa", 50).has_value());
  EXPECT_EQ(store.clients().clients.at(0).last_connected_unix, std::nullopt);
  EXPECT_FALSE(store.set_push_token("aa", "t", 1).has_value());
  EXPECT_EQ(store.clients().clients.at(0).push_token, "");
  EXPECT_EQ(clients_text(dir), saved);

  std::filesystem::remove(dir / "clients.new");
  EXPECT_TRUE(store.revoke_client("aa").value());
}


using namespace messages;

std::filesystem::path log_path(const TempDir& dir, const ConversationId& id) {
  return conversation_dir(dir.path(), id) / "events.frames";
}

ConversationId id_of(std::uint8_t b) {
  ConversationId id{};
  id.fill(b);
  return id;
}

Bytes frames_of(std::initializer_list<Event> events) {
  Bytes out;
  for (const auto& e : events) {
    auto f = encode_event_frame(e);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void write_log(const TempDir& dir, const ConversationId& id, ByteView bytes) {
  std::filesystem::create_directories(conversation_dir(dir.path(), id));
  ASSERT_TRUE(fs::write_file(log_path(dir, id), as_chars(bytes)).has_value());
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StoreConversations, RecordAndReloadGiveTheSameState) {
  TempDir dir;
  ConversationId first, second;
  std::vector<Event> recorded;
  {
    auto store = load_server_state(dir.path()).value();
    first = store.create_conversation(100).value();
    EXPECT_EQ(store.last_used(), first);
    second = store.create_conversation(100).value();
    EXPECT_EQ(store.last_used(), second);
    recorded.push_back(store.record_event(first, PromptAccepted{"Ahoj\nsvěte", 1, 0}, 101).value());
    recorded.push_back(store.record_event(first, TextDelta{"odpověď"}, 102).value());
    recorded.push_back(store.record_event(first, ConversationTopic{"Pozdrav"}, 103).value());
    EXPECT_EQ(recorded.back().seq, 3u);
    EXPECT_EQ(store.last_used(), first);
    // Each event is one frame, the same bytes a Conversation stream sends.
    auto log = fs::read_file(log_path(dir, first)).value();
    auto want = frames_of({recorded[0], recorded[1], recorded[2]});
    EXPECT_EQ(log, as_chars(want));
  }
  auto store = load_server_state(dir.path()).value();
  EXPECT_EQ(store.last_used(), first);
  const auto* c = store.conversation(first);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->events, recorded);
  EXPECT_EQ(c->name, "Ahoj");
  EXPECT_EQ(c->topic, "Pozdrav");
  // A Conversation without a log loads empty, with activity 0.
  const auto* empty = store.conversation(second);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->updated, 0u);
  EXPECT_EQ(store.conversation_ids(), (std::vector<ConversationId>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(store.record_event(first, SystemNote{"dál"}, 200).value().seq, 4u);
}

TEST(StoreConversations, LoadSkipsForeignEntriesAndLowersUpperCaseNames) {
  TempDir dir;
  auto root = dir / "conversations";
  std::filesystem::create_directories(root / "not-an-id");
  ASSERT_TRUE(fs::write_file(root / "stray.txt", "x").has_value());
  // Named like a removal left half-way, but of no Conversation: not ours to remove.
  std::filesystem::create_directories(root / "notes.removed");
  ASSERT_TRUE(fs::write_file(root / "notes.removed" / "keep.txt", "x").has_value());
  auto id = id_of(0xab);
  auto upper = root / "ABABABABABABABABABABABABABABABAB";
  std::filesystem::create_directories(upper);
  ASSERT_TRUE(fs::write_file(upper / "events.frames", as_chars(frames_of({{1, TextDelta{"a"}}}))).has_value());

  auto store = load_server_state(dir.path()).value();
  EXPECT_EQ(store.conversations().size(), 1u);
  ASSERT_NE(store.conversation(id), nullptr);
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(log_path(dir, id)));
  EXPECT_TRUE(fs::exists(root / "notes.removed" / "keep.txt"));
  EXPECT_EQ(store.record_event(id, TextDelta{"b"}, 5).value().seq, 2u);
  auto again = load_server_state(dir.path()).value();
  EXPECT_EQ(again.conversation(id)->events.size(), 2u);
}

TEST(StoreConversations, TornTailIsCutAndAppendingGoesOn) {
  TempDir dir;
  auto id = id_of(1);
  auto whole = frames_of({{1, TextDelta{"a"}}, {2, TextDelta{"b"}}});
  auto torn = whole;
  auto third = frames_of({{3, TextDelta{"ccc"}}});
  torn.insert(torn.end(), third.begin(), third.end() - 2);
  write_log(dir, id, torn);
  set_mtime(log_path(dir, id), 5000);

  auto store = load_server_state(dir.path()).value();
  EXPECT_EQ(store.conversation(id)->events.size(), 2u);
  EXPECT_EQ(store.conversation(id)->updated, 5000u);
  EXPECT_EQ(fs::read_file(log_path(dir, id)).value(), as_chars(whole));
  EXPECT_EQ(store.record_event(id, TextDelta{"d"}, 6000).value().seq, 3u);
  EXPECT_EQ(load_server_state(dir.path()).value().conversation(id)->events.size(), 3u);

  // An empty log loads without a word and stays as it is.
  auto empty = id_of(2);
  write_log(dir, empty, {});
  EXPECT_TRUE(load_server_state(dir.path()).value().conversation(empty)->events.empty());
}

// Makes the file unwritable, for root too (which writes past the mode bits
// but not past the immutable flag); false when this system allows neither.
bool set_unwritable(const std::filesystem::path& path, bool unwritable) {
  if (::geteuid() != 0) return ::chmod(path.c_str(), unwritable ? 0444 : 0644) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = unwritable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A log the Server may read but not write (a copied state directory, a
// file restored from a backup) is loaded all the same: its torn tail stays
// until the log can be written again, and only writing into it fails.
TEST(StoreConversations, AnUnwritableLogWithATornTailStillLoads) {
  TempDir dir;
  auto id = id_of(3);
  auto whole = frames_of({{1, TextDelta{"a"}}, {2, TextDelta{"b"}}});
  auto torn = whole;
  auto third = frames_of({{3, TextDelta{"ccc"}}});
  torn.insert(torn.end(), third.begin(), third.end() - 2);
  write_log(dir, id, torn);
  if (!set_unwritable(log_path(dir, id), true)) GTEST_SKIP() << "no file here can be made unwritable";

  auto store = load_server_state(dir.path());
  ASSERT_TRUE(set_unwritable(log_path(dir, id), false));
  ASSERT_TRUE(store) << store.error().joined();
  EXPECT_EQ(store->conversation(id)->events.size(), 2u);
  EXPECT_EQ(fs::read_file(log_path(dir, id)).value(), as_chars(torn));

  ASSERT_TRUE(set_unwritable(log_path(dir, id), true));
  auto refused = store->record_event(id, TextDelta{"d"}, 10);
  ASSERT_TRUE(set_unwritable(log_path(dir, id), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "opening " + log_path(dir, id).string());
  EXPECT_EQ(store->record_event(id, TextDelta{"e"}, 11).value().seq, 3u);
  auto reloaded = load_server_state(dir.path()).value();
  ASSERT_EQ(reloaded.conversation(id)->events.size(), 3u);
  EXPECT_EQ(std::get<TextDelta>(reloaded.conversation(id)->events[2].kind).text, "e");
}

TEST(StoreConversations, DamagedLogsFailTheLoadNamingTheFile) {
  struct Case {
    Bytes log;
    std::string want;  // {} stands for the log's path
  };
  Bytes foreign = frame::encode(1, encode_event_body({1, TextDelta{"x"}})).value();
  Bytes oversized;
  (void)frame::write_varint(frame::kMaxBody + 1, oversized);
  (void)frame::write_varint(3, oversized);
  // A flipped bit in a length field in the middle: the frame claims more
  // than the rest of the log, and whole events follow where it really ends.
  // That is damage, not a write cut short, and the events behind it must
  // not be cut away.
  Bytes flipped = frames_of({{1, TextDelta{"a"}}, {2, TextDelta{"b"}}, {3, TextDelta{"c"}}, {4, TextDelta{"d"}}});
  const auto second = frames_of({{1, TextDelta{"a"}}}).size();
  flipped[second] |= 0x40;
  const Case cases[] = {
      {frames_of({{1, TextDelta{"a"}}, {3, TextDelta{"c"}}}), "the record {} is damaged: event 2 is missing"},
      {flipped, "the record {} is damaged: event 2 is missing"},
      {frames_of({{2, TextDelta{"a"}}}), "the record {} is damaged: event 1 is missing"},
      {foreign, "{} contains a message of type 1, an event was expected"},
      {oversized, "reading {}: rámec hlásí tělo 1048577 B, mez je 1048576 B"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_log(dir, id_of(7), c.log);
    auto loaded = load_server_state(dir.path());
    ASSERT_FALSE(loaded);
    auto want = c.want;
    want.replace(want.find("{}"), 2, log_path(dir, id_of(7)).string());
    EXPECT_EQ(loaded.error().joined(), want);
    EXPECT_EQ(fs::read_file(log_path(dir, id_of(7))).value(), as_chars(c.log)) << want;
  }
}

// A log that is no file (a FIFO, a device, reached directly or through a
// link) fails the start naming it, at once: reading it waited for a writer
// that never came, or read without end.
TEST(StoreConversations, ALogThatIsNoFileFailsTheLoadWithoutWaiting) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& log)> make;
  } cases[] = {
      {"a FIFO", [](const auto& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to a FIFO",
       [](const auto& log) {
         auto fifo = log.parent_path() / "fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::create_symlink(fifo, log);
       }},
      {"a link to a device without end", [](const auto& log) { std::filesystem::create_symlink("/dev/zero", log); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_log(dir, id_of(1), frames_of({{1, TextDelta{"a"}}}));
    const auto log = log_path(dir, id_of(2));
    std::filesystem::create_directories(log.parent_path());
    c.make(log);
    auto loading = std::async(std::launch::async, [&] { return load_server_state(dir.path()); });
    bool waited = loading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
    if (waited) {
      // Lets a reader waiting on the FIFO go, so that the test can end.
      int fd = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    auto loaded = loading.get();
    ASSERT_FALSE(waited) << c.what;
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().message(), "reading " + log.string()) << c.what;
  }
}

// A log replaced by a FIFO while the Server runs fails that one append: it
// waited for a reader under the hold of the store, and every Conversation's
// recording with it. Once a regular log can be written, it is written anew.
TEST(StoreConversations, ALogThatBecameAFifoFailsTheAppendWithoutWaiting) {
  TempDir dir;
  auto id = id_of(4);
  write_log(dir, id, frames_of({{1, TextDelta{"a"}}}));
  auto store = load_server_state(dir.path()).value();
  const auto log = log_path(dir, id);
  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto recording = std::async(std::launch::async, [&] { return store.record_event(id, TextDelta{"b"}, 5); });
  bool waited = recording.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
  if (waited) {
    // Takes what the waiting append writes, so that the test can end.
    int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[4096];
    while (recording.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
      if (fd >= 0) (void)!::read(fd, sink, sizeof sink);
    }
    if (fd >= 0) ::close(fd);
  }
  auto recorded = recording.get();
  ASSERT_FALSE(waited);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "opening " + log.string());
  EXPECT_EQ(store.conversation(id)->events.size(), 1u);

  std::filesystem::remove(log);
  EXPECT_EQ(store.record_event(id, TextDelta{"c"}, 6).value().seq, 2u);
  EXPECT_EQ(load_server_state(dir.path()).value().conversation(id)->events.size(), 2u);
}

TEST(StoreConversations, LastUsedAtLoad) {
  TempDir dir;
  // Equal modification times: the one listed later wins.
  write_log(dir, id_of(1), frames_of({{1, TextDelta{"a"}}}));
  write_log(dir, id_of(2), frames_of({{1, TextDelta{"a"}}}));
  set_mtime(log_path(dir, id_of(1)), 1000);
  set_mtime(log_path(dir, id_of(2)), 1000);
  std::filesystem::create_directories(conversation_dir(dir.path(), id_of(3)));
  ConversationId listed_last{};
  for (const auto& e : std::filesystem::directory_iterator(dir / "conversations")) {
    auto name = e.path().filename().string();
    if (name != text::hex(id_of(3))) listed_last = id_of(name == text::hex(id_of(1)) ? 1 : 2);
  }
  EXPECT_EQ(load_server_state(dir.path()).value().last_used(), listed_last);
  set_mtime(log_path(dir, id_of(1)), 2000);
  EXPECT_EQ(load_server_state(dir.path()).value().last_used(), id_of(1));

  // Without logs: the greatest activity, a tie to the greater id.
  TempDir bare;
  std::filesystem::create_directories(conversation_dir(bare.path(), id_of(4)));
  std::filesystem::create_directories(conversation_dir(bare.path(), id_of(9)));
  EXPECT_EQ(load_server_state(bare.path()).value().last_used(), id_of(9));
}

TEST(StoreConversations, CurrentAndRemove) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  auto created = store.current_conversation(10).value();
  EXPECT_EQ(store.conversations().size(), 1u);
  EXPECT_EQ(store.current_conversation(11).value(), created);

  auto other = store.create_conversation(20).value();
  ASSERT_TRUE(store.record_event(other, TextDelta{"x"}, 30).has_value());
  ASSERT_TRUE(store.remove_conversation(other).has_value());
  EXPECT_FALSE(store.last_used());
  EXPECT_FALSE(fs::exists(conversation_dir(dir.path(), other)));
  EXPECT_EQ(store.remove_conversation(other).error().message(), "Konverzace už neexistuje");
  // The most active one is picked and remembered.
  auto third = store.create_conversation(5).value();
  ASSERT_TRUE(store.remove_conversation(third).has_value());
  EXPECT_EQ(store.current_conversation(40).value(), created);
  EXPECT_EQ(store.last_used(), created);

  // Refused while the Agent works on it or Prompts wait.
  ASSERT_TRUE(store.queue_prompt(created, {"p", {}, 1, false}, 50).has_value());
  EXPECT_EQ(store.remove_conversation(created).error().message(),
            "Na Konverzaci Agent právě pracuje \u2014 smazat ji jde, až doběhne.");
  auto started = store.start_next_prompt(created, 51).value();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first.seq, 1u);
  EXPECT_FALSE(store.remove_conversation(created).has_value());
  store.conversation(created)->finish_turn();
  // A directory already gone is no obstacle.
  std::filesystem::remove_all(conversation_dir(dir.path(), created));
  EXPECT_TRUE(store.remove_conversation(created).has_value());

  EXPECT_EQ(store.record_event(created, TextDelta{"x"}, 1).error().message(),
            "Konverzace " + text::hex(created) + " neexistuje");

  // A removal cut short by a crash is finished at the next load.
  auto leftover = conversation_dir(dir.path(), created);
  leftover += ".removed";
  std::filesystem::create_directories(leftover);
  ASSERT_TRUE(fs::write_file(leftover / "events.frames", "torn"));
  auto reloaded = load_server_state(dir.path()).value();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(reloaded.conversations().empty());
}

// An event that cannot be stored leaves memory and the log as they were, so
// the numbering stays gap-free.
TEST(StoreConversations, FailedAppendsLeaveNoTrace) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  ASSERT_TRUE(store.record_event(id, TextDelta{"a"}, 2).has_value());
  auto log = fs::read_file(log_path(dir, id)).value();

  auto huge = store.record_event(id, TextDelta{std::string(frame::kMaxBody, 'x')}, 3);
  ASSERT_FALSE(huge);
  EXPECT_EQ(store.conversation(id)->events.size(), 1u);
  EXPECT_EQ(store.conversation(id)->updated, 2u);
  EXPECT_EQ(fs::read_file(log_path(dir, id)).value(), log);

  std::filesystem::rename(log_path(dir, id), dir / "saved");
  std::filesystem::create_directory(log_path(dir, id));
  auto failed = store.record_event(id, ConversationTopic{"T"}, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "opening " + log_path(dir, id).string());
  EXPECT_EQ(store.conversation(id)->topic, "");
  store.conversation(id)->queue_prompt({"q", {}, 1, false}, 4);
  EXPECT_FALSE(store.start_next_prompt(id, 5).has_value());
  EXPECT_FALSE(store.conversation(id)->running);
  EXPECT_EQ(store.conversation(id)->queue.size(), 1u);

  std::filesystem::remove(log_path(dir, id));
  std::filesystem::rename(dir / "saved", log_path(dir, id));
  EXPECT_EQ(store.record_event(id, TextDelta{"b"}, 6).value().seq, 2u);
  auto reloaded = load_server_state(dir.path()).value();
  EXPECT_EQ(reloaded.conversation(id)->events.size(), 2u);
}

// A group is numbered on from the log, written in one append, and stored
// whole or not at all.
TEST(StoreConversations, AGroupIsStoredWholeOrNotAtAll) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  ASSERT_TRUE(store.record_event(id, TextDelta{"a"}, 2).has_value());
  std::vector<AgentEvent> group{TextDelta{"b"}, ConversationTopic{"T"}, TextDelta{"c"}};
  auto stored = store.record_events(id, group, 3).value();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i].seq, i + 2);
  EXPECT_EQ(store.conversation(id)->topic, "T");
  auto log = fs::read_file(log_path(dir, id)).value();
  EXPECT_EQ(log, std::string(as_chars(frames_of({{1, TextDelta{"a"}},
                                                  {2, TextDelta{"b"}},
                                                  {3, ConversationTopic{"T"}},
                                                  {4, TextDelta{"c"}}}))));

  // One event too large, or a log that cannot be written: none of the group.
  std::vector<AgentEvent> with_huge{TextDelta{"d"}, TextDelta{std::string(frame::kMaxBody, 'x')}};
  EXPECT_FALSE(store.record_events(id, with_huge, 4));
  std::filesystem::rename(log_path(dir, id), dir / "saved");
  std::filesystem::create_directory(log_path(dir, id));
  std::vector<AgentEvent> blocked{ConversationTopic{"U"}, TextDelta{"e"}};
  EXPECT_FALSE(store.record_events(id, blocked, 5));
  EXPECT_EQ(store.conversation(id)->events.size(), 4u);
  EXPECT_EQ(store.conversation(id)->topic, "T");
  EXPECT_EQ(store.conversation(id)->updated, 3u);
  std::filesystem::remove(log_path(dir, id));
  std::filesystem::rename(dir / "saved", log_path(dir, id));
  EXPECT_EQ(fs::read_file(log_path(dir, id)).value(), log);
  EXPECT_EQ(store.record_events(id, {TextDelta{"f"}}, 6).value().front().seq, 5u);
  EXPECT_EQ(load_server_state(dir.path()).value().conversation(id)->events.size(), 5u);
}

// Whatever an append left behind it (a torn frame it could not cut back)
// is gone before the next one, and a log that lost its folder behind the
// Server's back is written anew: either way the log loads without a gap.
TEST(StoreConversations, TheNextAppendHealsTheLog) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  auto id = store.create_conversation(1).value();
  ASSERT_TRUE(store.record_event(id, TextDelta{"a"}, 2).has_value());
  ASSERT_TRUE(store.record_event(id, TextDelta{"b"}, 2).has_value());
  auto whole = fs::read_file(log_path(dir, id)).value();
  auto torn = frames_of({{3, TextDelta{"torn"}}});
  ASSERT_TRUE(fs::write_file(log_path(dir, id), whole + std::string(as_chars(torn).substr(0, 5))));
  ASSERT_EQ(store.record_event(id, TextDelta{"c"}, 3).value().seq, 3u);
  auto reloaded = load_server_state(dir.path()).value();
  ASSERT_EQ(reloaded.conversation(id)->events.size(), 3u);
  EXPECT_EQ(std::get<TextDelta>(reloaded.conversation(id)->events[2].kind).text, "c");

  std::filesystem::remove_all(conversation_dir(dir.path(), id));
  ASSERT_EQ(store.record_event(id, TextDelta{"d"}, 4).value().seq, 4u);
  reloaded = load_server_state(dir.path()).value();
  ASSERT_EQ(reloaded.conversation(id)->events.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(reloaded.conversation(id)->events[i].seq, i + 1);

  // Events a caller records in memory itself are stored with the next
  // append, also after one failed.
  std::filesystem::rename(log_path(dir, id), dir / "saved");
  std::filesystem::create_directory(log_path(dir, id));
  auto fifth = store.conversation(id)->push_event(TextDelta{"e"}, 5);
  EXPECT_FALSE(store.append_encoded_event(id, encode_event_frame(fifth)));
  std::filesystem::remove(log_path(dir, id));
  std::filesystem::rename(dir / "saved", log_path(dir, id));
  auto sixth = store.conversation(id)->push_event(TextDelta{"f"}, 6);
  ASSERT_TRUE(store.append_encoded_event(id, encode_event_frame(sixth)));
  reloaded = load_server_state(dir.path()).value();
  ASSERT_EQ(reloaded.conversation(id)->events.size(), 6u);
  EXPECT_EQ(std::get<TextDelta>(reloaded.conversation(id)->events[4].kind).text, "e");
}

}  // namespace
}  // namespace vemor::store
