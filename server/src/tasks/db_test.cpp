#include "server/src/tasks/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <future>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"

namespace vemor::tasks {
namespace {

using testing::TempDir;

// sqlite3's own reading of a database: the reference these tests check against.
std::string sql(const std::filesystem::path& db, const std::string& query) {
  auto result = testing::run_program({"sqlite3", db.string(), query});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

std::filesystem::path db_file(const std::filesystem::path& project) { return project / ".vemor" / "tasks.db"; }

constexpr std::string_view kComment = "# úkoly a databáze aplikace vemor";

TEST(TaskDb, NewProjectGetsTheWholeSchemaInOneOpen) {
  TempDir dir;
  auto project = dir / "not" / "yet";
  auto db = open_task_db(project);
  ASSERT_TRUE(db) << db.error().joined();
  EXPECT_EQ(db->project, project);
  auto file = db_file(project);
  EXPECT_EQ(sql(file, "PRAGMA user_version"), "6\n");
  EXPECT_EQ(sql(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "comment_image\ntask\ntask_comment\ntask_history\ntask_image\n");
  EXPECT_EQ(sql(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            "task_by_label\ntask_by_state\ntask_by_state_ord\ntask_comment_by_task\ntask_history_by_task\n");
  EXPECT_EQ(sql(file, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(sql(file, "PRAGMA integrity_check"), "ok\n");
  // Opening writes no TASKS.md.
  EXPECT_FALSE(fs::exists(project / ".vemor" / "TASKS.md"));
}

TEST(TaskDb, VersionsDecideWhichStepsRun) {
  struct Case {
    std::string name;
    std::string seed;  // run by sqlite3 before the open
    std::string check;
    std::string expected;
  };
  const Case cases[] = {
      // Newer than this Server: used as it is.
      {"newer", "CREATE TABLE x (a); PRAGMA user_version = 9;", "PRAGMA user_version; SELECT name FROM sqlite_master",
       "9\nx\n"},
      // Below 0 counts as 0.
      {"negative", "PRAGMA user_version = -3;",
       "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE type='table'", "6\n5\n"},
      // Tasks made before the order existed keep their order: ord = id.
      {"version 1",
       "CREATE TABLE task (id INTEGER PRIMARY KEY, text TEXT NOT NULL, state TEXT NOT NULL, context TEXT NOT NULL "
       "DEFAULT '', origin TEXT NOT NULL, conversation TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, "
       "updated_at INTEGER NOT NULL); CREATE INDEX task_by_state ON task (state, id DESC);"
       "CREATE TABLE task_history (id INTEGER PRIMARY KEY, task INTEGER NOT NULL, from_state TEXT, to_state TEXT NOT "
       "NULL, at INTEGER NOT NULL); CREATE TABLE task_image (task INTEGER NOT NULL, ord INTEGER NOT NULL, path TEXT "
       "NOT NULL, PRIMARY KEY (task, ord));"
       "INSERT INTO task VALUES (4, 'a', 'todo', '', 'manual', '', 1, 1), (9, 'b', 'todo', '', 'manual', '', 1, 1);"
       "PRAGMA user_version = 1;",
       "SELECT id || '=' || ord || ':' || label FROM task ORDER BY id", "4=4:\n9=9:\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / ".vemor");
    sql(db_file(dir.path()), c.seed);
    auto db = open_task_db(dir.path());
    ASSERT_TRUE(db) << c.name << ": " << db.error().joined();
    EXPECT_EQ(sql(db_file(dir.path()), c.check), c.expected) << c.name;
  }
}

TEST(TaskDb, VersionFiveKeepsTheFirstLabelInTextOrder) {
  TempDir dir;
  ASSERT_TRUE(open_task_db(dir.path()));
  auto file = db_file(dir.path());
  // Back to version 5 as an older Server left it: labels in their own table.
  sql(file,
      "DROP INDEX task_by_label; ALTER TABLE task DROP COLUMN label;"
      "CREATE TABLE task_label (task INTEGER NOT NULL REFERENCES task (id) ON DELETE CASCADE, label TEXT NOT NULL, "
      "PRIMARY KEY (task, label)); CREATE INDEX task_by_label ON task_label (label);"
      "INSERT INTO task (id, text, state, origin, created_at, updated_at) VALUES (1, 'a', 'todo', 'manual', 1, 1),"
      "(2, 'b', 'todo', 'manual', 1, 1);"
      "INSERT INTO task_label VALUES (1, 'feature'), (1, 'analysis'); PRAGMA user_version = 5;");
  auto db = open_task_db(dir.path());
  ASSERT_TRUE(db) << db.error().joined();
  EXPECT_EQ(sql(file, "SELECT id || ':' || label FROM task ORDER BY id"), "1:analysis\n2:\n");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE name = 'task_label'"), "0\n");
  EXPECT_EQ(sql(file, "SELECT tbl_name FROM sqlite_master WHERE name = 'task_by_label'"), "task\n");
}

TEST(TaskDb, FailedStepLeavesTheStepsBeforeItAndTheNextOpenRetries) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".vemor");
  auto file = db_file(dir.path());
  // Steps 1 and 2 are done; step 3 meets a table of its name.
  sql(file, "CREATE TABLE task_comment (x); PRAGMA user_version = 0;");
  auto db = open_task_db(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().joined(), "zakládám komentáře úkolů: table task_comment already exists");
  EXPECT_EQ(sql(file, "PRAGMA user_version"), "2\n");
  sql(file, "DROP TABLE task_comment");
  ASSERT_TRUE(open_task_db(dir.path()));
  EXPECT_EQ(sql(file, "PRAGMA user_version"), "6\n");
}

TEST(TaskDb, ErrorsNameTheDirectory) {
  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / "file", "x"));
  auto blocked = open_task_db(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain().front(), "zakládám " + (dir / "file" / ".vemor").string());

  std::filesystem::create_directories(dir / "p" / ".vemor" / "tasks.db");
  auto not_a_file = open_task_db(dir / "p");
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().chain().front(), "otevírám databázi úkolů v " + (dir / "p" / ".vemor").string());
}

TEST(TaskDb, RelativeProjectNamedLikeAUriIsAFolder) {
  TempDir dir;
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = open_task_db("file:x?mode=ro");
  std::filesystem::current_path(before);
  ASSERT_TRUE(db) << db.error().joined();
  EXPECT_EQ(db->project, std::filesystem::path("file:x?mode=ro"));
  EXPECT_TRUE(fs::exists(dir / "file:x?mode=ro" / ".vemor" / "tasks.db"));
}

// The project's own path is the caller's to give, links and all (the
// comment command takes --dir as typed): only what lies in the project is
// refused as a link. One database serves each way of naming the project.
TEST(TaskDb, ProjectNamedThroughALinkOpensItsOwnDatabase) {
  TempDir dir;
  auto real = dir / "real" / "p";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(dir / "real", dir / "parent-link");
  std::filesystem::create_directory_symlink(real, dir / "project-link");
  {
    auto db = open_task_db(real).value();
    ASSERT_TRUE(db.conn.exec("INSERT INTO task (text, state, origin, created_at, updated_at) "
                             "VALUES ('a', 'todo', 'manual', 1, 1)"));
  }
  for (const auto& named : {dir / "parent-link" / "p", dir / "project-link"}) {
    auto db = open_task_db(named);
    ASSERT_TRUE(db) << named << ": " << db.error().joined();
    EXPECT_EQ(db->project, named);
    auto count = db->conn.prepare("SELECT count(*) FROM task").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.integer(0).value(), 1) << named;
  }
}

TEST(TaskDb, GitignoreGetsItsLineOnceAndIsNeverCreated) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // nothing: unchanged
  };
  const std::string addition = "\n" + std::string(kComment) + "\n.vemor/\n";
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"named with blanks", "node_modules\n  /.vemor/  \n", std::nullopt},
      {"crlf", "build\r\n.vemor\r\n", std::nullopt},
      {"no final line break", "node_modules", "node_modules\n" + addition},
      {"empty", "", addition},
      {"a pattern is not the folder", ".vemor/*\n", ".vemor/*\n" + addition},
      {"not utf-8", "a\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / ".gitignore";
    ino_t inode = 0;
    if (c.before) {
      ASSERT_TRUE(fs::write_file(path, *c.before));
      struct stat st {};
      ::stat(path.c_str(), &st);
      inode = st.st_ino;
    }
    ASSERT_TRUE(open_task_db(dir.path())) << c.name;
    ASSERT_TRUE(open_task_db(dir.path())) << c.name;  // a second open adds nothing
    if (!c.before) {
      EXPECT_FALSE(fs::exists(path)) << c.name;
      continue;
    }
    EXPECT_EQ(fs::read_file(path).value(), c.after.value_or(*c.before)) << c.name;
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_ino, inode) << c.name;
  }
}

TEST(TaskDb, GitignoreThatCannotBeWrittenDoesNotFailTheOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / ".gitignore", "x\n", 0444));
  EXPECT_TRUE(open_task_db(dir.path()));
  EXPECT_EQ(fs::read_file(dir / ".gitignore").value(), "x\n");
}

// A disk that fills up in the middle of the line's append: the user's
// .gitignore keeps none of it (a character cut in two would leave a file
// that is not UTF-8, never to get the line), and the open once there is
// room again appends the whole line.
TEST(TaskDb, GitignoreAppendOnAFullDiskLeavesNoPartOfTheLine) {
  TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Room in its last page for the line's break, "# " and the first byte
  // of "ú", and none beyond it.
  const std::string before = std::string(page - 5, 'x') + "\n";
  const std::string whole = before + "\n" + std::string(kComment) + "\n.vemor/\n";
  auto found = testing::on_small_disk(dir.path(), 64 * page, [&] {
    auto project = dir / "project";
    auto gitignore = project / ".gitignore";
    if (!open_task_db(project)) return std::string("the database could not be made");
    if (!fs::write_file(gitignore, before)) return std::string(".gitignore could not be written");
    testing::fill_disk(dir / "ballast");
    std::string found;
    if (!open_task_db(project)) found += "the open on the full disk failed\n";
    if (auto now = fs::read_file(gitignore).value_or(""); now != before) {
      found += fmt::format("the full disk left {} B of the line\n", now.size() - before.size());
    }
    std::filesystem::remove(dir / "ballast");
    if (!open_task_db(project)) found += "the open with room again failed\n";
    if (fs::read_file(gitignore).value_or("") != whole) found += "with room again the line is not whole\n";
    return found;
  });
  if (!found) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(*found, "");
}

// A project planted with links where the database lives: the open is
// refused and nothing is made behind the link; a .gitignore that is a link,
// a FIFO or too large is left alone at once.
// A later request takes the connection an earlier one left, but only for
// the very file it has open; the folder is checked again each time.
TEST(TaskDb, ConnectionsAreTakenAgainOnlyForTheSameFile) {
  TempDir dir;
  auto project = dir / "p";
  sqlite3* first = nullptr;
  {
    auto db = open_task_db(project).value();
    first = db.conn.handle();
    ASSERT_TRUE(db.conn.exec("INSERT INTO task (text, state, origin, created_at, updated_at) "
                             "VALUES ('a', 'todo', 'manual', 1, 1)"));
  }
  {
    auto db = open_task_db(project).value();
    EXPECT_EQ(db.conn.handle(), first);
    // Held by this request: the next one opens its own.
    auto other = open_task_db(project).value();
    EXPECT_NE(other.conn.handle(), first);
  }
  // A file put in its place is read, not the one the kept connection has.
  std::filesystem::remove(db_file(project));
  sql(db_file(project), "CREATE TABLE x (a); PRAGMA user_version = 9;");
  {
    auto db = open_task_db(project).value();
    auto version = db.conn.prepare("PRAGMA user_version").value();
    ASSERT_TRUE(version.step().value());
    EXPECT_EQ(version.integer(0).value(), 9);
  }
  // A folder swapped for a link is refused as at the first open.
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::rename(project / ".vemor", dir / "outside" / ".vemor");
  std::filesystem::create_directory_symlink(dir / "outside" / ".vemor", project / ".vemor");
  auto linked = open_task_db(project);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().joined(), fmt::format("zakládám {0}: {0} is a link, which is not followed",
                                                 (project / ".vemor").string()));
}

TEST(TaskDb, PlantedLinksAreRefusedAndPlantedGitignoresLeftAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "outside");
  auto project = dir / "p";
  std::filesystem::create_directories(project);
  std::filesystem::create_directory_symlink(dir / "outside", project / ".vemor");
  auto linked = open_task_db(project);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().joined(), fmt::format("zakládám {0}: {0} is a link, which is not followed",
                                                 (project / ".vemor").string()));
  std::filesystem::remove(project / ".vemor");
  std::filesystem::create_directories(project / ".vemor");
  std::filesystem::create_symlink(dir / "outside" / "db", project / ".vemor" / "tasks.db");
  auto linked_file = open_task_db(project);
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error().chain().front(), "otevírám databázi úkolů v " + (project / ".vemor").string());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));

  ASSERT_TRUE(fs::write_file(dir / "outside" / "ignore", "x\n"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string large(1 << 20 | 1, '\n');
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"link", [&](const auto& p) { std::filesystem::create_symlink(dir / "outside" / "ignore", p); }},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a fifo", [&](const auto& p) { std::filesystem::create_symlink(dir / "fifo", p); }},
      {"over 1 MiB", [&](const auto& p) { ASSERT_TRUE(fs::write_file(p, large)); }},
  };
  for (const auto& c : cases) {
    TempDir each;
    auto path = each / ".gitignore";
    c.plant(path);
    ASSERT_TRUE(open_task_db(each.path())) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), large.size()) << c.name;
    }
  }
  EXPECT_EQ(fs::read_file(dir / "outside" / "ignore").value(), "x\n");
}

// SQLite reads a journal it finds beside its database, and the database
// itself; a write-ahead log beside it, and the log's shared memory, it
// writes: a FIFO planted in any of these places is refused at once, by
// name, whether the database was opened before or has a connection kept
// from an earlier request; the FIFO stays as it was.
TEST(TaskDb, AFifoInTheJournalsOrTheDatabasesPlaceIsRefusedNotWaitedOn) {
  struct Case {
    const char* name;
    const char* file;  // in .vemor, made a FIFO
    bool kept;         // a connection of an earlier request left
    bool wal = false;  // the database in write-ahead-log mode
  } cases[] = {{"journal, database there", "tasks.db-journal", false},
               {"journal, connection kept", "tasks.db-journal", true},
               {"database", "tasks.db", false},
               {"database, connection kept", "tasks.db", true},
               {"write-ahead log", "tasks.db-wal", false},
               {"write-ahead log, connection kept", "tasks.db-wal", true},
               {"shared memory", "tasks.db-shm", false, true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto project = dir / "p";
    std::filesystem::create_directories(project / ".vemor");
    sql(db_file(project), c.wal ? "PRAGMA journal_mode = WAL; CREATE TABLE x (a);" : "CREATE TABLE x (a);");
    if (c.kept) {
      ASSERT_TRUE(open_task_db(project)) << c.name;
    }
    auto fifo = project / ".vemor" / c.file;
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << c.name;

    auto opening = std::async(std::launch::async, [&] { return open_task_db(project); });
    if (opening.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // Stuck reading the FIFO: what is not a database lets it on.
      ADD_FAILURE() << c.name << ": the open waits on the FIFO";
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        const std::string junk(4096, 'x');
        (void)::write(writer, junk.data(), junk.size());
        ::close(writer);
      }
    }
    auto opened = opening.get();
    if (opened) {
      ADD_FAILURE() << c.name << ": opened";
      continue;
    }
    EXPECT_EQ(opened.error().joined(), fmt::format("otevírám databázi úkolů v {0}: {0}/{1} is not a "
                                                   "regular file",
                                                   (project / ".vemor").string(), c.file))
        << c.name;
    struct stat st {};
    EXPECT_EQ(::lstat(fifo.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
  }
}

// A journal as SQLite leaves one when a transaction over several databases
// is cut short: its last bytes name the super-journal that ties them
// together, anywhere on the disk.
std::string journal_naming(const std::string& super) {
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  auto be32 = [](std::size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::size_t sum = 0;
  for (char c : super) sum += static_cast<unsigned char>(c);
  return magic + std::string(504, '\0') + be32(1) + super + be32(super.size()) + be32(sum & 0xffffffff) + magic;
}

// A repository can bring such a journal beside its database. Rolling it
// back, SQLite opens the super-journal it names to see whether another
// database still needs it, and deletes it when none does: a file of the
// user's outside the project went, and a FIFO there held the open for good.
// Both stay as they were; the journal is used up and the tasks open.
TEST(TaskDb, AJournalItBringsReachesNoFileOutsideTheProject) {
  for (bool fifo : {false, true}) {
    TempDir dir;
    auto outside = dir / "outside";
    if (fifo) {
      ASSERT_EQ(::mkfifo(outside.c_str(), 0600), 0);
    } else {
      ASSERT_TRUE(fs::write_file(outside, "mine\n"));
    }
    auto project = dir / "p";
    std::filesystem::create_directories(project / ".vemor");
    sql(db_file(project), "CREATE TABLE x (a);");
    ASSERT_TRUE(fs::write_file(project / ".vemor" / "tasks.db-journal", journal_naming(outside.string())));

    auto opening = std::async(std::launch::async, [&] { return open_task_db(project); });
    if (opening.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "fifo " << fifo << ": the open waits on the FIFO outside";
      int writer = ::open(outside.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    (void)opening.get();
    struct stat st {};
    if (::lstat(outside.c_str(), &st) != 0) {
      ADD_FAILURE() << "fifo " << fifo << ": deleted";
    } else if (fifo) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(fs::read_file(outside).value_or("?"), "mine\n");
    }
    auto again = open_task_db(project);
    ASSERT_TRUE(again) << "fifo " << fifo << ": " << again.error().joined();
    EXPECT_EQ(sql(db_file(project), "PRAGMA user_version"), "6\n");
  }
}

}  // namespace
// A transaction that cannot begin (the connection is inside one already)
// leaves the one that is open alone: its changes still commit.
TEST(TaskDb, ATransactionThatCannotBeginLeavesTheOpenOneAlone) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  auto open = Transaction::begin(db.conn).value();
  ASSERT_TRUE(db.conn.exec("INSERT INTO task (text, state, origin, created_at, updated_at) "
                           "VALUES ('x', 'todo', 'manual', 1, 1)"));
  EXPECT_FALSE(Transaction::begin(db.conn));
  auto committed = open.commit();
  ASSERT_TRUE(committed) << committed.error().joined();
  auto count = db.conn.prepare("SELECT count(*) FROM task").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.integer(0).value(), 1);
}

}  // namespace vemor::tasks
