#include "server/src/documents/mirror.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/documents/listing.h"
#include "server/src/documents/paths.h"
#include "server/src/documents/scan.h"
#include "tests/support/process.h"

namespace vemor::mirror {
namespace {

namespace stdfs = std::filesystem;

std::string b3sum(std::string_view bytes) {
  testing::RunOptions options;
  options.stdin_text = std::string(bytes);
  auto run = testing::run_program({"b3sum", "--no-names"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  return std::string(text::trim(run.out));
}

std::string hex(const Hash& h) { return text::hex(h); }

void write(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets a file's modification time to whole seconds.
void set_mtime(const stdfs::path& p, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

MirrorSettings settings_for(const stdfs::path& root) {
  return MirrorSettings::with_defaults(stdfs::canonical(root));
}

// The tree as "path kind size [nt]" lines, depth first, for comparisons.
void describe(const MirrorNode& node, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& e : node.entries) {
    auto path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.node.is_dir()) {
      out.push_back(path + "/");
      describe(e.node, path, out);
    } else {
      out.push_back(fmt::format("{} {}{}", path, e.node.size, e.node.not_transferred ? " nt" : ""));
    }
  }
}

std::vector<std::string> shape(const Mirror& m) {
  std::vector<std::string> out;
  describe(m.root(), "", out);
  return out;
}

TEST(MirrorHash, PlaceholderAndDirectoryHashesAreTheAssembledBytes) {
  for (std::uint64_t n : {0ull, 1ull, 104857601ull, 0x0102030405060708ull}) {
    std::string input = "neprenaseno:";
    for (int i = 7; i >= 0; --i) input += static_cast<char>((n >> (8 * i)) & 0xff);
    EXPECT_EQ(hex(marker_hash(n)), b3sum(input)) << n;
  }
  EXPECT_EQ(hex(dir_hash({})), b3sum(""));

  MirrorNode file;
  file.kind = NodeKind::File;
  file.hash = blake3::hash(as_bytes("# Plán\n"));
  MirrorNode folder;
  folder.rehash();
  std::vector<MirrorEntry> entries{{"Zápis.md", {}, file}, {"empty", {}, folder}};
  std::string input;
  for (const auto& e : entries) {
    input += e.name;
    input += '\0';
    input += static_cast<char>(e.node.kind);
    input += std::string(reinterpret_cast<const char*>(e.node.hash.data()), 32);
  }
  EXPECT_EQ(hex(dir_hash(entries)), b3sum(input));
}

// The scan's rules on one tree: what becomes an entry, which Documents are
// hashed, where markers go, what is left out without a trace.
// A file that grows while it is hashed (a log being written) is hashed as
// large as the scan saw it: reading on to its end could go on for ever, and
// the hash would not be of the size kept beside it.
TEST(MirrorHash, AGrowingFileIsHashedAsLargeAsTheScanSawIt) {
  testing::TempDir dir;
  auto path = dir / "grow.log";
  write(path, "");
  std::atomic<bool> stop{false};
  // The writer waits at 1 MiB until the test has taken the size: on a busy
  // machine it could otherwise reach its ceiling first, and the file would
  // never grow past the size the test waits to see passed.
  std::promise<void> size_taken;
  std::thread writer([&, taken = size_taken.get_future()] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // A ceiling, so that a hash that reads on still ends.
    for (std::size_t block = 0; block < 1024 && !stop; ++block) {
      if (block == 16) taken.wait();
      std::string bytes(65536, static_cast<char>(block % 251));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.flush();
    }
  });
  auto size_now = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
  };
  while (size_now() < (std::uint64_t{1} << 20)) std::this_thread::yield();
  const std::uint64_t seen = size_now();
  size_taken.set_value();
  while (size_now() <= seen) std::this_thread::yield();

  fs::Fd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  HashCaches caches;
  auto key = cache_key(cache_key(dir.path().string()), "grow.log");
  auto hash = hash_file(caches, dir_fd.get(), "grow.log", key, path.string(), 1, seen, 1);
  stop = true;
  writer.join();
  ASSERT_TRUE(hash);

  std::ifstream in(path, std::ios::binary);
  std::string prefix(static_cast<std::size_t>(seen), '\0');
  in.read(prefix.data(), static_cast<std::streamsize>(seen));
  EXPECT_EQ(hex(*hash), hex(blake3::hash(as_bytes(prefix))));
  EXPECT_EQ(caches.next.at(key).size, seen);
}

TEST(MirrorScan, KeepsDocumentsAndMarksWhatItLeavesOut) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "README.md", "# Projekt\n");
  write(p / "notes.txt", "not a document");             // root: marker
  write(p / "src/main.cpp", "int main() {}");            // only sources: marker-only folder
  write(p / "docs/a.md", "a");
  write(p / "docs/pic.png", "x");                        // untransferred: placeholder of 1
  write(p / "docs/empty.png", "");                       // 0 <= prefetch limit 0: hashed
  write(p / "docs/deep/er/note.MD", "upper");            // a chain with a Document
  stdfs::create_directories(p / "docs/hollow/inner");    // a chain of empty folders stays
  write(p / "node_modules/x/readme.md", "skipped");      // excluded, not counted
  write(p / "sub/build", "a file named build");          // excluded by name, not counted
  write(p / "sub/.git/HEAD", "ref");
  write(p / "sub/x.md", "x");
  write(p / "sub/x.md.vemor-write", "half");            // a write in progress: not shown, not counted
  write(p / "drafts/new.md.vemor-write", "half");       // nothing else: an empty folder
  write(p / "tests/results/report.xml", "<r/>");         // xml in tests/results
  write(p / "other/report.xml", "<r/>");                 // not a Document elsewhere
  stdfs::create_directory_symlink(p / "docs", p / "link-in");
  stdfs::create_symlink("/etc/hosts", p / "hosts.md");
  stdfs::create_directories(p / "state");
  write(p / "state/identity.key", "secret");
  write(p / "state/log.md", "the Server's own");

  auto settings = settings_for(p);
  settings.state_dir = stdfs::canonical(p / "state");
  auto m = Mirror::build(settings);
  ASSERT_TRUE(m) << m.error().joined();
  std::vector<std::string> expected = {
      ".vemor-neprenaseno 1 nt",
      "README.md 10",
      "docs/",
      "docs/a.md 1",
      "docs/deep/",
      "docs/deep/er/",
      "docs/deep/er/note.MD 5",
      "docs/empty.png 0",
      "docs/hollow/",
      "docs/hollow/inner/",
      "docs/pic.png 1 nt",
      "drafts/",
      "other/",
      "other/.vemor-neprenaseno 1 nt",
      "src/",
      "src/.vemor-neprenaseno 1 nt",
      "sub/",
      "sub/x.md 1",
      "tests/",
      "tests/results/",
      "tests/results/report.xml 4",
  };
  EXPECT_EQ(shape(*m), expected);
  EXPECT_EQ(*m->node("docs/empty.png"), blake3::hash({}));
  EXPECT_EQ(*m->node("docs/pic.png"), marker_hash(1));
  EXPECT_EQ(*m->node("README.md"), blake3::hash(as_bytes("# Projekt\n")));
  EXPECT_EQ(m->root_hash(), dir_hash(m->root().entries));

  // A Markdown file is hashed whatever its size up to the limit; above it,
  // placeholder.
  settings.document_limit_b = 4;
  auto small = Mirror::build(settings);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small->node("docs/deep/er/note.MD"), marker_hash(5));
  EXPECT_EQ(*small->node("docs/a.md"), blake3::hash(as_bytes("a")));
}

// A chain of `depth` folders named `name` (d by default) below `top` with
// deep.md at its bottom and, when asked, a level.md in every folder of it,
// made and removed through descriptors: its path is longer than a system
// call takes, and than std::filesystem can remove.
struct DeepChain {
  stdfs::path top;
  int depth;
  std::string name;
  bool documents_on_the_way;

  DeepChain(stdfs::path where, int levels, std::string folder_name = "d", bool every_level = false)
      : top(std::move(where)), depth(levels), name(std::move(folder_name)), documents_on_the_way(every_level) {
    stdfs::create_directories(top);
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      if (documents_on_the_way) put(fd, "level.md", "l");
    }
    put(fd, "deep.md", "deep");
    ::close(fd);
  }
  ~DeepChain() {
    std::vector<int> fds{::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    while (fds.back() >= 0) fds.push_back(::openat(fds.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fds.pop_back();
    if (fds.empty()) return;
    (void)::unlinkat(fds.back(), "deep.md", 0);
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
      (void)::unlinkat(fds[i], "level.md", 0);
      ::close(fds[i]);
      (void)::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
  }

  static void put(int dir, const char* file_name, std::string_view content) {
    int file = ::openat(dir, file_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(file);
  }
};

// A tree as deep as a local user cares to make it is walked to its bottom,
// and a folder as deep is counted for its deletion, without running out of
// stack.
TEST(MirrorScan, AVeryDeepTreeIsWalkedWhole) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "top.md", "t");
  constexpr int kDepth = 6000;
  DeepChain chain(p / "x", kDepth);
  write(p / "x/other.txt", "not carried");
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m) << m.error().joined();
  std::string deepest = "x";
  for (int i = 0; i < kDepth; ++i) deepest += "/d";
  EXPECT_EQ(*m->node(deepest + "/deep.md"), blake3::hash(as_bytes("deep")));
  // What the listing shows is read by that path, which is far longer than
  // the system resolves in one piece.
  auto place = check_read(*m, deepest + "/deep.md");
  ASSERT_TRUE(place) << place.error().joined();
  fs::Fd file(::openat(place->dir.get(), place->name.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  char read_back[8] = {};
  EXPECT_EQ(std::string_view(read_back, std::max<ssize_t>(0, ::read(file.get(), read_back, sizeof read_back))), "deep");
  auto rescanned = m->rescan();
  ASSERT_TRUE(rescanned) << rescanned.error().joined();
  auto counted = check_delete(*m, "x");
  ASSERT_TRUE(counted) << counted.error().joined();
  EXPECT_EQ(counted->not_carried, 1u);
}

// A deep tree of long names costs memory in proportion to its size, not to
// its depth times its longest path: scanning it, keeping the hashes of its
// Documents for the next scan and counting it for its deletion hold no path
// per level. The work runs in a child process, whose peak is its own.
TEST(MirrorScan, ADeepTreeOfLongNamesTakesMemoryByItsSize) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "top.md", "t");
  constexpr int kDepth = 2000;
  DeepChain chain(p / "x", kDepth, std::string(120, 'n'), true);
  auto growth = testing::peak_growth_kib_in_child([&] {
    auto m = Mirror::build(settings_for(p));
    bool ok = m && m->hash_cache().size() == kDepth + 2 && m->rescan();
    auto counted = ok ? check_delete(*m, "x") : Result<FolderToDelete>(fail("no mirror"));
    return ok && counted && counted->not_carried == 0;
  });
  ASSERT_TRUE(growth) << "the deep tree was scanned or counted wrong";
  // A path per level is some 240 MiB here.
  EXPECT_LT(*growth, 64 << 10) << "the deep tree took memory by its depth squared";
}

// A tree deeper than the Server may hold folders open is scanned, rescanned
// and counted for its deletion whole all the same, as none of them holds a
// folder open per level: one that did would fail at the limit and leave the
// rest of the tree out, and meanwhile every other open in the Server would
// fail too. The work runs in a child process whose limit leaves room for
// only a few more descriptors than it has open.
TEST(MirrorScan, ATreeDeeperThanTheOpenFileLimitIsWalkedWhole) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "top.md", "t");
  constexpr int kDepth = 1500;
  DeepChain chain(p / "x", kDepth);
  write(p / "x/other.txt", "not carried");
  std::string deepest = "x";
  for (int i = 0; i < kDepth; ++i) deepest += "/d";
  deepest += "/deep.md";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++open_now;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = open_now + 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(9);
    const Hash expected = blake3::hash(as_bytes("deep"));
    auto reaches_bottom = [&](const Mirror& m) { return m.node(deepest) == expected; };
    auto m = Mirror::build(settings_for(p));
    if (!m || !reaches_bottom(*m)) ::_exit(2);
    if (!m->rescan() || !reaches_bottom(*m)) ::_exit(3);
    auto counted = check_delete(*m, "x");
    if (!counted || counted->not_carried != 1) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the scan, 3: the rescan, 4: the count stopped short of the bottom";
}

// A folder moved while a scan is deep inside it, here back and forth
// between two places, costs the scan at most that folder: the folders above
// it stayed where they were, and their Documents the scan had not reached
// yet are in the mirror all the same.
TEST(MirrorScan, AFolderMovedDuringADeepScanLeavesOutNothingAboveIt) {
  testing::TempDir dir;
  auto p = dir / "p";
  constexpr int kSiblings = 20;
  for (int i = 0; i < kSiblings; ++i) write(p / "a" / fmt::format("s{:02}.md", i), "s");
  DeepChain chain(p / "a/m/d", 40);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) {
      std::error_code ignored;
      stdfs::rename(p / "a/m/d", p / "a/x", ignored);
      stdfs::rename(p / "a/x", p / "a/m/d", ignored);
    }
  });
  std::vector<std::string> missing;
  for (int scan = 0; scan < 200 && missing.empty(); ++scan) {
    auto m = Mirror::build(settings_for(p));
    if (!m) {
      missing.push_back(m.error().joined());
      break;
    }
    for (int i = 0; i < kSiblings; ++i) {
      auto path = fmt::format("a/s{:02}.md", i);
      if (!m->node(path)) missing.push_back(fmt::format("{} in scan {}", path, scan));
    }
  }
  stop = true;
  mover.join();
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// The scan goes as deep as the tree does (it holds only a few folders open,
// whatever the depth): a tree of hundreds of thousands of levels is replaced
// by the next scan's, and let go, without a call per level on the thread's stack.
TEST(MirrorScan, ATreeAsDeepAsTheScanGoesIsLetGoWithoutRecursion) {
  constexpr int kDepth = 300'000;
  auto chain = [] {
    MirrorNode top;
    MirrorNode* bottom = &top;
    for (int i = 0; i < kDepth; ++i) bottom = &bottom->insert(MirrorEntry{"d", {}, MirrorNode{}}).node;
    return top;
  };
  MirrorNode root = chain();
  root = MirrorNode{};  // as a rescan replaces the tree
  EXPECT_TRUE(root.entries.empty());
  {
    MirrorNode gone = chain();
    EXPECT_EQ(gone.entries.size(), 1u);
  }
}

TEST(MirrorScan, RootWithOnlySourcesHasNoEntriesAndAllFilesMarksNothing) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "src/lib.rs", "fn x() {}");
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->root().entries.empty());
  EXPECT_EQ(m->root_hash(), blake3::hash({}));

  auto settings = settings_for(p);
  settings.all_files = true;
  write(p / "notes.txt", "t");
  write(p / "notes.txt.vemor-write", "half");
  auto all = Mirror::build(settings);
  ASSERT_TRUE(all);
  EXPECT_EQ(shape(*all), (std::vector<std::string>{"notes.txt 1 nt", "src/", "src/lib.rs 9 nt"}));
}

TEST(MirrorScan, TestResultFoldersKeepTheirNewestFiles) {
  testing::TempDir dir;
  auto p = dir / "p";
  for (int i = 0; i < 25; ++i) {
    auto f = p / "tests/results/run-a" / fmt::format("r{:02}.xml", i);
    write(f, "<r/>");
    set_mtime(f, 1'700'000'000 + i / 2);  // pairs of equal times: the greater name wins
  }
  write(p / "tests/results/run-a/sub/deep.xml", "<r/>");
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  const auto* run = lookup(*m, "tests/results/run-a").value().node;
  std::vector<std::string> names;
  for (const auto& e : run->entries) names.push_back(e.name);
  std::vector<std::string> expected{"r05.xml", "r06.xml", "r07.xml", "r08.xml", "r09.xml", "r10.xml", "r11.xml",
                                    "r12.xml", "r13.xml", "r14.xml", "r15.xml", "r16.xml", "r17.xml", "r18.xml",
                                    "r19.xml", "r20.xml", "r21.xml", "r22.xml", "r23.xml", "r24.xml", "sub"};
  EXPECT_EQ(names, expected);
}

// A result dated before 1970 (an archive unpacked with its times kept) is
// older than every other, not the newest of all.
TEST(MirrorScan, ATestResultFromBefore1970IsTheOldest) {
  testing::TempDir dir;
  auto p = dir / "p";
  const auto run = p / "tests/results/run";
  for (int i = 0; i < 20; ++i) {
    write(run / fmt::format("r{:02}.xml", i), "<r/>");
    set_mtime(run / fmt::format("r{:02}.xml", i), 1'700'000'000 + i);
  }
  write(run / "old.xml", "<r/>");
  set_mtime(run / "old.xml", -100);
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  const auto* folder = lookup(*m, "tests/results/run").value().node;
  std::vector<std::string> names;
  for (const auto& e : folder->entries) names.push_back(e.name);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(fmt::format("r{:02}.xml", i));
  EXPECT_EQ(names, expected);
}

// A name that is not UTF-8 is listed with each invalid sequence replaced by
// one U+FFFD: a name cut in the middle of a character shows one replacement,
// not one per byte of the broken character, and the Document is still read
// by its name on disk.
TEST(MirrorScan, ANameCutInsideACharacterShowsOneReplacement) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "cut\xe2\x82.md", "cut");
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  EXPECT_EQ(shape(*m), (std::vector<std::string>{"cut\uFFFD.md 3"}));
  auto place = check_read(*m, "cut\uFFFD.md");
  ASSERT_TRUE(place) << place.error().joined();
  EXPECT_EQ(place->name, "cut\xe2\x82.md");
}

TEST(MirrorRescan, UsesTheCacheAndRecoversFromAnUnreadableRoot) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "a.md", "first");
  set_mtime(p / "a.md", 1'700'000'000);
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  auto before = *m->node("a.md");

  // Same size and time: the cached hash stays though the bytes changed.
  write(p / "a.md", "FIRST");
  set_mtime(p / "a.md", 1'700'000'000);
  ASSERT_TRUE(m->rescan());
  EXPECT_EQ(*m->node("a.md"), before);

  // A renamed Document keeps its hash; its folders' hashes change.
  auto root_before = m->root_hash();
  stdfs::rename(p / "a.md", p / "b.md");
  set_mtime(p / "b.md", 1'700'000'000);
  ASSERT_TRUE(m->rescan());
  EXPECT_NE(m->root_hash(), root_before);

  // An unreadable root fails the rescan, keeps the tree, empties the cache:
  // the next scan reads the file again.
  stdfs::rename(p, dir / "gone");
  auto failed = m->rescan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "reading the directory " + (dir / "p").string());
  EXPECT_TRUE(m->node("b.md"));
  EXPECT_TRUE(m->hash_cache().empty());
  stdfs::rename(dir / "gone", p);
  ASSERT_TRUE(m->rescan());
  EXPECT_EQ(*m->node("b.md"), blake3::hash(as_bytes("FIRST")));
}

// The clock that stamps files moves in ticks of milliseconds: a checkout or
// a shell loop writes many files with one modification time to the
// nanosecond. One of them moved over another of its size (an Agent's `mv`,
// a write put in place by rename) is another file under the old name, and
// its own bytes must be seen, from this folder or from another.
TEST(MirrorRescan, AFileMovedOverAnotherOfOneSizeAndTimeIsReadAgain) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "a.md", "one");
  write(p / "b.md", "two");
  write(p / "drafts/c.md", "six");
  for (const char* name : {"a.md", "b.md", "drafts/c.md"}) set_mtime(p / name, 1'700'000'000);
  auto m = Mirror::build(settings_for(p));
  ASSERT_TRUE(m);
  ASSERT_EQ(*m->node("a.md"), blake3::hash(as_bytes("one")));

  stdfs::rename(p / "b.md", p / "a.md");
  ASSERT_TRUE(m->rescan());
  EXPECT_EQ(hex(*m->node("a.md")), hex(blake3::hash(as_bytes("two"))));

  stdfs::rename(p / "drafts/c.md", p / "a.md");
  ASSERT_TRUE(m->rescan());
  EXPECT_EQ(hex(*m->node("a.md")), hex(blake3::hash(as_bytes("six"))));

  // The same file of that size and time is still not read again.
  write(p / "a.md", "SIX");
  set_mtime(p / "a.md", 1'700'000'000);
  ASSERT_TRUE(m->rescan());
  EXPECT_EQ(hex(*m->node("a.md")), hex(blake3::hash(as_bytes("six"))));
}

TEST(MirrorMarkers, ExtraMarkersMakeTheirFolders) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "a.md", "a");
  auto settings = settings_for(p);
  settings.extra_markers = {{"x/y/z", 7}, {"a.md/q", 3}};
  auto m = Mirror::build(settings);
  ASSERT_TRUE(m);
  EXPECT_EQ(shape(*m), (std::vector<std::string>{"a.md 1", "x/", "x/y/", "x/y/z 7 nt"}));
  EXPECT_EQ(m->root_hash(), dir_hash(m->root().entries));
}

// Every refusal a Client path can meet, with its exact text, and the
// escapes through links that only the resolved folder shows.
TEST(MirrorPaths, ChecksRefuseWhatLeavesTheProject) {
  testing::TempDir dir;
  auto p = dir / "p";
  auto outside = dir / "outside";
  write(p / "docs/a.md", "a");
  write(p / "docs/Zápis.md", "composed");
  write(p / "docs/pic.png", "png");
  write(p / "big.md", std::string(20, 'x'));
  write(p / "notes/n.md", "n");
  write(p / "assets/app.js", "js");
  write(p / ".hidden/style.css", "css");
  write(p / "docs/sub/c.md", "c");
  write(p / "gone/x.md", "x");
  write(outside / "secret.css", "s");
  write(outside / "x.md", "x");
  stdfs::create_directory_symlink(outside, p / "out");
  stdfs::create_symlink(outside / "secret.css", p / "assets/linked.css");
  write(p / "state/identity.key", "k");
  write(p / "state/app.js", "k");
  // Links into excluded folders, as a cloned repository may carry them.
  write(p / ".git/HEAD", "ref");
  write(p / "node_modules/pkg/index.js", "js");
  stdfs::create_directory_symlink(".git", p / "g");
  stdfs::create_directory_symlink("../node_modules/pkg", p / "docs/pkg");
  auto settings = settings_for(p);
  settings.document_limit_b = 10;
  settings.state_dir = stdfs::canonical(p / "state");
  auto m = Mirror::build(settings).value();
  stdfs::remove_all(p / "gone");  // the mirror is a scan old

  struct Case {
    const char* check;
    std::string path;
    std::string expected;  // "" when accepted
  };
  const std::string root = stdfs::canonical(p).string();
  const Case cases[] = {
      {"read", "docs/../secret.md", "cesta docs/../secret.md obsahuje nepovolený prvek"},
      {"read", "/etc/hosts", "cesta /etc/hosts obsahuje nepovolený prvek"},
      {"read", "D:\\x.md", "cesta D:\\x.md obsahuje nepovolený prvek"},
      {"read", "./a.md", "cesta ./a.md obsahuje nepovolený prvek"},
      {"read", "\\\\host\\share\\a.md", "cesta \\\\host\\share\\a.md obsahuje nepovolený prvek"},
      {"read", "docs/./a.md", "uzel docs/./a.md neexistuje"},
      {"read", "docs/a.md", ""},
      {"read", "docs/Za\u0301pis.md", ""},  // decomposed finds composed
      {"read", "docs", "docs je adresář"},
      {"read", "docs/a.md/x", "docs/a.md/x vede skrz soubor"},
      {"read", "big.md", "big.md přesahuje mez 10 B"},
      {"read", "gone/x.md", "No such file or directory (os error 2)"},
      {"read", "state/identity.key", "uzel state/identity.key neexistuje"},
      {"page", "assets/app.js", ""},
      // The file's kind is that of the last name, whatever follows it.
      {"page", "assets/app.js/", ""},
      {"page", "assets/app.js/.", ""},
      {"page", "assets/app.js//", ""},
      {"page", "assets/.js/", "assets/.js/ není soubor, který stránka načítá"},
      {"page", "docs/a.md/", "docs/a.md/ není soubor, který stránka načítá"},
      {"page", ".hidden/style.css", "cesta .hidden/style.css obsahuje nepovolený prvek"},
      {"page", "assets/linked.css", "assets/linked.css vede ven z projektu"},
      {"page", "out/secret.css", "out/secret.css vede ven z projektu"},
      {"page", "docs/a.md", "docs/a.md není soubor, který stránka načítá"},
      {"page", "state/app.js", "do state zrcadlo nezasahuje"},
      {"page", "assets/none.js", "assets/none.js v projektu není: No such file or directory (os error 2)"},
      {"mkdir", "node_modules/x", "do node_modules zrcadlo nezasahuje"},
      {"mkdir", "build", "do build zrcadlo nezasahuje"},
      {"mkdir", "docs", "docs už existuje"},
      {"mkdir", "", "prázdná cesta"},
      {"mkdir", "nowhere/x", "adresář " + root + "/nowhere neexistuje"},
      {"mkdir", "out/new", "out/new vede ven z projektu"},
      {"mkdir", "state/new", "do state zrcadlo nezasahuje"},
      {"mkdir", "docs/new", ""},
      {"write", "notes/build", ""},
      {"write", "notes/build/x.md", "do build zrcadlo nezasahuje"},
      {"write", "docs/a.md", "docs/a.md už existuje"},
      {"write", "out/y.md", "out/y.md vede ven z projektu"},
      {"write", "state/identity.md", "do state zrcadlo nezasahuje"},
      {"write", "docs/new.txt", ""},
      {"write", "g/x.md", "do .git zrcadlo nezasahuje"},
      {"write", "g/config", "do .git zrcadlo nezasahuje"},
      {"write", "docs/pkg/x.md", "do node_modules zrcadlo nezasahuje"},
      {"mkdir", "g/y", "do .git zrcadlo nezasahuje"},
      {"mkdir", "docs/pkg/y", "do node_modules zrcadlo nezasahuje"},
  };
  for (const auto& c : cases) {
    std::string check = c.check;
    auto refusal = [](const auto& r) { return r ? std::string() : r.error().joined(); };
    std::string got;
    if (check == "read") got = refusal(check_read(m, c.path));
    if (check == "page") got = refusal(check_page_resource(m, c.path));
    if (check == "mkdir") got = refusal(check_mkdir(m, c.path));
    if (check == "write") got = refusal(check_write(m, c.path, false));
    EXPECT_EQ(got, c.expected) << check << " " << c.path;
  }

  const std::pair<std::pair<std::string, std::string>, std::string> moves[] = {
      {{"docs", "docs/sub/x"}, "docs nejde přesunout do sebe sama"},
      {{"/docs/", "docs"}, "docs nejde přesunout do sebe sama"},
      {{"docs/a.md", "docs/a.txt"}, "a.txt není Dokument, který zrcadlo přenáší"},
      {{"nothing.md", "x.md"}, "nothing.md mezi Dokumenty není"},
      {{"docs/a.md", "out/a.md"}, "out/a.md vede ven z projektu"},
      {{"docs/a.md", "docs/pic.png"}, "docs/pic.png už existuje"},
      {{"docs/a.md", "docsx/a.md"}, "adresář " + root + "/docsx neexistuje"},
      {{"docs/sub", "docs/sub2"}, ""},
      {{"docs/a.md", "docs/b.md"}, ""},
  };
  for (const auto& [pair, expected] : moves) {
    auto outcome = check_move(m, pair.first, pair.second);
    if (expected.empty()) {
      EXPECT_TRUE(outcome) << pair.first << " -> " << pair.second << ": " << outcome.error().joined();
    } else {
      ASSERT_FALSE(outcome) << pair.first << " -> " << pair.second;
      EXPECT_EQ(outcome.error().joined(), expected);
    }
  }
}

// The place the check `check` gives for `path`: the folder to delete, the
// target of a move of top.md.
Result<Place> checked_place(const Mirror& m, std::string_view check, const std::string& path) {
  if (check == "read") return check_read(m, path);
  if (check == "write") return check_write(m, path, false);
  if (check == "mkdir") return check_mkdir(m, path);
  if (check == "delete") {
    auto folder = TRY(check_delete(m, path));
    return std::move(folder.place);
  }
  if (check == "move") {
    auto moved = TRY(check_move(m, "top.md", path));
    return std::move(moved.to);
  }
  return fail("no check");
}

// A repository made elsewhere may carry names with a backslash, which is a
// character of the name here: every check reaches the entry of that very
// name, never a file in a folder named like its first half.
TEST(MirrorPaths, ABackslashIsPartOfTheName) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "a\\b.md", "one");
  write(p / "a/b.md", "other");
  write(p / "notes/keep.md", "k");
  write(p / "build\\out/r.md", "r");
  write(p / "x\\..\\y.md", "dots");
  auto m = Mirror::build(settings_for(p)).value();
  const auto root = stdfs::canonical(p);

  struct Case {
    const char* check;
    std::string path;
    std::string reached;  // relative to the project; "!" + the refusal when refused
  };
  const Case cases[] = {
      {"read", "a\\b.md", "a\\b.md"},
      {"write", "a\\c.md", "a\\c.md"},
      {"write", "notes\\n.md", "notes\\n.md"},
      {"write", "notes/n\\m.md", "notes/n\\m.md"},
      {"mkdir", "new\\folder", "new\\folder"},
      {"mkdir", "build\\x", "build\\x"},
      {"delete", "build\\out", "build\\out"},
      // Where a backslash separates names, these lead out of the project.
      {"read", "\\a.md", "!cesta \\a.md obsahuje nepovolený prvek"},
      {"read", "x\\..\\y.md", "!cesta x\\..\\y.md obsahuje nepovolený prvek"},
      {"write", "C:\\x.md", "!cesta C:\\x.md obsahuje nepovolený prvek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " " + c.path);
    auto place = checked_place(m, c.check, c.path);
    if (c.reached.starts_with('!')) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().joined(), c.reached.substr(1));
      continue;
    }
    ASSERT_TRUE(place) << place.error().joined();
    EXPECT_EQ(stdfs::path(place->folder) / place->name, root / c.reached);
  }

  // A rename within the root keeps the document in the root.
  auto moved = check_move(m, "a\\b.md", "a\\c.md");
  ASSERT_TRUE(moved) << moved.error().joined();
  EXPECT_EQ(stdfs::path(moved->from.folder) / moved->from.name, root / "a\\b.md");
  EXPECT_EQ(stdfs::path(moved->to.folder) / moved->to.name, root / "a\\c.md");
}

// A folder whose name is not UTF-8 is listed with a replacement character,
// and one in decomposed form is found by its composed name: a new document,
// folder or move target the phone names inside it lands in that folder.
TEST(MirrorPaths, ANewEntryLandsInTheFolderTheListingShows) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "bad\xff/a.md", "a");
  write(p / "Za\u0301pis/z.md", "z");
  write(p / "top.md", "t");
  auto m = Mirror::build(settings_for(p)).value();
  const auto root = stdfs::canonical(p);
  const std::string shown_bad = "bad\uFFFD";
  struct Case {
    const char* check;
    std::string path;
    stdfs::path reached;
  };
  const Case cases[] = {
      {"write", shown_bad + "/new.md", root / "bad\xff/new.md"},
      {"mkdir", shown_bad + "/sub", root / "bad\xff/sub"},
      {"move", shown_bad + "/top.md", root / "bad\xff/top.md"},
      {"write", "Z\u00e1pis/new.md", root / "Za\u0301pis/new.md"},
      {"mkdir", "Z\u00e1pis/sub", root / "Za\u0301pis/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " " + c.path);
    auto place = checked_place(m, c.check, c.path);
    ASSERT_TRUE(place) << place.error().joined();
    EXPECT_EQ(stdfs::path(place->folder) / place->name, c.reached);
  }
}

TEST(MirrorPaths, DeleteCountsWhatTheMirrorDoesNotCarry) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "f/a.md", "a");
  write(p / "f/one.txt", "1");
  write(p / "f/two.txt", "2");
  write(p / "f/.git/HEAD", "h");
  write(p / "f/g/b.md", "b");
  write(p / "f/g/c.txt", "c");
  stdfs::create_symlink("a.md", p / "f/link.md");
  auto m = Mirror::build(settings_for(p)).value();
  auto counted = check_delete(m, "f");
  ASSERT_TRUE(counted) << counted.error().joined();
  // .git, one.txt, two.txt, the link, and g/c.txt
  EXPECT_EQ(counted->not_carried, 5u);
  EXPECT_EQ(check_delete(m, "").error().joined(), "kořen projektu smazat nejde");
  EXPECT_EQ(check_delete(m, "f/a.md").error().joined(), "f/a.md není složka");
  EXPECT_EQ(check_delete(m, "f/.git").error().joined(), "do .git zrcadlo nezasahuje");

  // A folder that holds the Server's state cannot go.
  write(p / "keep/state/identity.key", "k");
  write(p / "keep/k.md", "k");
  auto settings = settings_for(p);
  settings.state_dir = stdfs::canonical(p / "keep/state");
  auto guarded = Mirror::build(settings).value();
  EXPECT_EQ(check_delete(guarded, "keep").error().joined(), "do state zrcadlo nezasahuje");
  // Two names that are not UTF-8 and read alike are one entry in the mirror:
  // the other file is not carried, and deleting the folder must say so.
  write(p / "twins/a.md", "a");
  write(p / "twins/n\xff.md", "one");
  write(p / "twins/n\xfe.md", "two");
  auto twins = Mirror::build(settings_for(p)).value();
  auto twin_count = check_delete(twins, "twins");
  ASSERT_TRUE(twin_count) << twin_count.error().joined();
  EXPECT_EQ(twin_count->not_carried, 1u);
}

TEST(MirrorListing, BreadthFirstWithinTheBudget) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "b/c.md", "c");
  write(p / "a.md", "a");
  for (int i = 0; i < 10'000; ++i) write(p / "big" / fmt::format("f{:05}.md", i), "");
  write(p / "big/sub/x.md", "x");
  auto m = Mirror::build(settings_for(p)).value();

  auto top = list_node(m, "", kListingBudget).value();
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(top[0].name, "a.md");
  EXPECT_EQ(top[1].name, "b");
  EXPECT_EQ(top[1].kind, messages::ItemKind::Directory);
  EXPECT_EQ(top[1].size, 1u);
  EXPECT_EQ(top[2].name, "big");
  EXPECT_EQ(top[3].name, "b/c.md");

  // The big folder comes whole; its subfolder is left for its own request.
  auto big = list_node(m, "big", 1000).value();
  EXPECT_EQ(big.size(), 10'001u);
  EXPECT_EQ(big.back().name, "sub");
  EXPECT_TRUE(big.back().not_expanded);
  EXPECT_EQ(list_node(m, "big/sub", 1000).value().size(), 1u);
  EXPECT_EQ(list_node(m, "a.md", 1000).error().joined(), "a.md není adresář");
  EXPECT_TRUE(list_node(m, "b/c.md/x", 10).error().joined().ends_with("vede skrz soubor"));
}

// An answer must fit into one frame: a folder too large for it is left for
// its own request, and that request is refused rather than sent too big.
TEST(MirrorListing, AnswersFitIntoOneFrame) {
  testing::TempDir dir;
  auto p = dir / "p";
  write(p / "a.md", "a");
  for (int i = 0; i < 11'000; ++i) write(p / "huge" / fmt::format("a-rather-long-file-name-number-{:05}.md", i), "");
  write(p / "z/x.md", "x");
  auto m = Mirror::build(settings_for(p)).value();
  auto top = list_node(m, "", kListingBudget * 10).value();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_TRUE(top[1].not_expanded);
  EXPECT_EQ(top[1].size, 11'000u);
  EXPECT_TRUE(top[2].not_expanded);
  EXPECT_EQ(list_node(m, "huge", kListingBudget).error().joined(),
            "složka huge má víc položek, než se vejde do jednoho výpisu (11000)");
  EXPECT_EQ(list_node(m, "z", kListingBudget).value().size(), 1u);
}

}  // namespace
}  // namespace vemor::mirror
