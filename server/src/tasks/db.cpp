#include "server/src/tasks/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/fs_beneath.h"
#include "platform/text.h"

namespace vemor::tasks {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The longest text or blob, and row, a task database connection makes or
// reads. What the Server stores is far below it: a phone's message carries
// at most 1 MiB, a comment's argument less.
constexpr int kMostValueBytes = 4 << 20;

// The most instructions of one statement's program; ours have hundreds.
constexpr int kMostStatementSteps = 20000;

struct Migration {
  std::int64_t version;
  std::string_view sql;
  std::string_view context;
};

// Each step is one batch that moves the version with its own commit, so a
// failed step leaves the database at the step before it.
constexpr Migration kMigrations[] = {
    {1, R"(BEGIN;
CREATE TABLE task (
    id           INTEGER PRIMARY KEY,
    text         TEXT NOT NULL,
    state        TEXT NOT NULL,
    context      TEXT NOT NULL DEFAULT '',
    origin       TEXT NOT NULL,
    conversation TEXT NOT NULL DEFAULT '',
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
);
-- Výpis se ptá vždycky na stav a řadí podle `id` sestupně; složený
-- index to obslouží bez seřazování (NFR-8).
CREATE INDEX task_by_state ON task (state, id DESC);
CREATE TABLE task_history (
    id         INTEGER PRIMARY KEY,
    task       INTEGER NOT NULL REFERENCES task (id) ON DELETE CASCADE,
    from_state TEXT,
    to_state   TEXT NOT NULL,
    at         INTEGER NOT NULL
);
CREATE INDEX task_history_by_task ON task_history (task, id DESC);
CREATE TABLE task_image (
    task INTEGER NOT NULL REFERENCES task (id) ON DELETE CASCADE,
    ord  INTEGER NOT NULL,
    path TEXT NOT NULL,
    PRIMARY KEY (task, ord)
);
PRAGMA user_version = 1;
COMMIT;)",
     "zakládám schéma úkolů"},
    {2, R"(BEGIN;
ALTER TABLE task ADD COLUMN ord INTEGER NOT NULL DEFAULT 0;
UPDATE task SET ord = id;
-- Výpis se ptá na stav a řadí podle pořadí; složený index to obslouží
-- bez seřazování, stejně jako to dřív dělal ten podle `id` (NFR-8).
CREATE INDEX task_by_state_ord ON task (state, ord DESC);
PRAGMA user_version = 2;
COMMIT;)",
     "doplňuji pořadí úkolů"},
    {3, R"(BEGIN;
-- 'user' nebo 'agent'. Kdo to řekl je u komentáře to podstatné:
-- výtka od člověka a odpověď Agenta se čtou úplně jinak.
CREATE TABLE task_comment (
    id     INTEGER PRIMARY KEY,
    task   INTEGER NOT NULL REFERENCES task (id) ON DELETE CASCADE,
    author TEXT NOT NULL,
    text   TEXT NOT NULL,
    at     INTEGER NOT NULL
);
-- Čte se vždycky celé vlákno jednoho úkolu, od nejstaršího.
CREATE INDEX task_comment_by_task ON task_comment (task, id);
PRAGMA user_version = 3;
COMMIT;)",
     "zakládám komentáře úkolů"},
    {4, R"(BEGIN;
CREATE TABLE comment_image (
    comment INTEGER NOT NULL REFERENCES task_comment (id) ON DELETE CASCADE,
    ord     INTEGER NOT NULL,
    path    TEXT NOT NULL,
    PRIMARY KEY (comment, ord)
);
PRAGMA user_version = 4;
COMMIT;)",
     "zakládám obrázky komentářů"},
    {5, R"(BEGIN;
CREATE TABLE task_label (
    task  INTEGER NOT NULL REFERENCES task (id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    PRIMARY KEY (task, label)
);
CREATE INDEX task_by_label ON task_label (label);
PRAGMA user_version = 5;
COMMIT;)",
     "zakládám štítky úkolů"},
    {6, R"(BEGIN;
ALTER TABLE task ADD COLUMN label TEXT NOT NULL DEFAULT '';
UPDATE task SET label = COALESCE(
    (SELECT label FROM task_label WHERE task = task.id ORDER BY label LIMIT 1),
    ''
);
DROP TABLE task_label;
CREATE INDEX task_by_label ON task (label);
PRAGMA user_version = 6;
COMMIT;)",
     "sjednocuji štítek úkolu na jeden"},
};

Error sqlite_error(sqlite3* db, int code) {
  if (db != nullptr) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(code));
}

// A .gitignore is a list of patterns; one larger than this is not read.
constexpr std::size_t kGitignoreCap = 1 << 20;

constexpr std::string_view kGitignoreComment = "# úkoly a databáze aplikace vemor";

bool names_vemor(std::string_view line) {
  auto trimmed = text::trim(line);
  return trimmed == ".vemor" || trimmed == "/.vemor" || trimmed == ".vemor/" || trimmed == "/.vemor/";
}

// The check on the project opened as a folder descriptor: .gitignore is
// read only as a regular file of at most 1 MiB, and extended without
// following a link.
void check_gitignore_in(const fs::Beneath& project) {
  auto content = fs::read_regular(project, ".gitignore", kGitignoreCap);
  if (!content || !text::is_utf8(*content)) return;
  for (auto line : text::split(*content, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (names_vemor(line)) return;
  }
  std::string addition;
  if (!content->empty() && content->back() != '\n') addition += '\n';
  addition += '\n';
  addition += kGitignoreComment;
  addition += "\n.vemor/\n";
  // Appended, never created or truncated: the user's own lines stay whatever
  // happens to this write.
  if (auto written = fs::append_existing(project, ".gitignore", addition); !written) {
    logger().warn("{} nejde doplnit: {}", project.show(".gitignore"), written.error().joined());
  }
}

Result<std::int64_t> read_user_version(Connection& conn) {
  auto statement = TRY(conn.prepare("PRAGMA user_version"));
  bool row = TRY(statement.step());
  if (!row) return std::int64_t{0};
  return statement.integer(0);
}

}  // namespace

log::Logger& logger() {
  static auto& l = log::get("server::tasks");
  return l;
}

// --- Connection ------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    counted = std::move(other.counted);
    turns = std::move(other.turns);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string owned(sql);
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, rc));
  }
  return Statement(*this, stmt);
}

Result<Connection::Version> Connection::version() {
  auto statement = TRY(prepare("PRAGMA data_version"));
  if (!TRY(statement.step())) return fail(Error("PRAGMA data_version gave no row"));
  return Version{TRY(statement.integer(0)), sqlite3_total_changes64(db_)};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
Error Connection::last_error() const { return Error(sqlite3_errmsg(db_)); }

// --- Statement -------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(conn_->last_error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return fail(conn_->last_error());
  }
  return {};
}

Result<void> Statement::bind(int index, std::optional<std::int64_t> value) {
  if (value) return bind(index, *value);
  return bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(conn_->last_error());
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(conn_->handle(), rc));
}

Result<void> Statement::run() {
  // A statement that yields rows is stepped to its end all the same.
  while (TRY(step())) {
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
bool Statement::is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
bool Statement::is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

Error Statement::column_type_error(int column, std::string_view wanted) const {
  static constexpr std::string_view kTypes[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int type = sqlite3_column_type(stmt_, column);
  auto type_name = type >= 1 && type <= 5 ? kTypes[type] : kTypes[0];
  const char* name = sqlite3_column_name(stmt_, column);
  return Error(
      fmt::format("column {} ({}) holds {} where {} was expected", column, name ? name : "?", type_name, wanted));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (!is_integer(column)) return fail(column_type_error(column, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::text(int column) const {
  if (!is_text(column)) return fail(column_type_error(column, "Text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

// --- Transaction -----------------------------------------------------------

// Tickets in the order of arrival; a writer that gave up leaves its ticket
// to be skipped. The thread whose turn it is passes at once when it begins
// another transaction on the same file (on another connection): that one
// meets SQLite's lock as it always did instead of waiting on itself.
class WriterTurns {
 public:
  bool enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(lock_);
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return true;
    }
    auto ticket = next_++;
    if (!changed_.wait_until(hold, deadline, [&] { return serving_ == ticket && depth_ == 0; })) {
      given_up_.insert(ticket);
      return false;
    }
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    return true;
  }

  void leave() {
    std::lock_guard hold(lock_);
    if (--depth_ > 0) return;
    owner_ = {};
    ++serving_;
    while (given_up_.erase(serving_) > 0) ++serving_;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;
  std::thread::id owner_;
  int depth_ = 0;
};

namespace {

// One queue per file while some connection has it open.
std::shared_ptr<WriterTurns> writer_turns_of(std::uint64_t device, std::uint64_t inode) {
  static std::mutex lock;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<WriterTurns>> files;
  std::lock_guard hold(lock);
  std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = files[{device, inode}];
  auto turns = slot.lock();
  if (!turns) {
    turns = std::make_shared<WriterTurns>();
    slot = turns;
  }
  return turns;
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn) {
  auto turns = conn.turns;
  if (turns && !turns->enter(std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs))) {
    return fail(Error(sqlite3_errstr(SQLITE_BUSY)));
  }
  // Only a transaction that began is one to roll back: a BEGIN that fails
  // inside another must leave that one as it is.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    if (turns) turns->leave();
    return fail(std::move(begun.error()));
  }
  return Transaction(conn, std::move(turns));
}

void Transaction::leave_turn() {
  if (auto turns = std::exchange(turns_, nullptr)) turns->leave();
}

Transaction::~Transaction() {
  if (conn_ != nullptr && !conn_->autocommit()) (void)conn_->exec("ROLLBACK");
  leave_turn();
}

Result<void> Transaction::commit() {
  TRY(conn_->exec("COMMIT"));
  conn_ = nullptr;
  leave_turn();
  return {};
}

// --- Opening ---------------------------------------------------------------

void check_gitignore(const std::filesystem::path& project) {
  if (auto root = fs::open_root(project)) check_gitignore_in(*root);
}

namespace {

// Connections of finished requests, the oldest first.
class IdleTaskConnections {
 public:
  static IdleTaskConnections& get() {
    static IdleTaskConnections idle;
    return idle;
  }

  void put(TaskDb::Opened opened, Connection conn) {
    std::lock_guard hold(lock_);
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back({std::move(opened), std::move(conn)});
  }

  // One left for this very file, if any.
  std::optional<Connection> take(const TaskDb::Opened& opened) {
    std::lock_guard hold(lock_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const auto& o = it->opened;
      if (o.file == opened.file && o.device == opened.device && o.inode == opened.inode) {
        Connection conn = std::move(it->conn);
        entries_.erase(std::next(it).base());
        return conn;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Entry {
    TaskDb::Opened opened;
    Connection conn;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// The identity of tasks.db in the folder, not following a link.
std::optional<std::pair<std::uint64_t, std::uint64_t>> task_db_identity(const fs::Beneath& folder) {
  struct stat st {};
  if (::fstatat(folder.dir.get(), "tasks.db", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The refusal of a FIFO in the place of one of SQLite's files: SQLite opens
// each for reading and writing, which a FIFO lets through at once, and then
// waits on it for bytes that never come, or fails. (SQLite opens them
// without following a link, so a link there does no harm.)
std::optional<Error> fifo_refused(const fs::Beneath& folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) {
    return std::nullopt;
  }
  return Error(fmt::format("{} is not a regular file", folder.show(name)));
}

// The system's own VFS, except that it opens no super-journal. SQLite uses
// one only to commit a transaction over several attached databases, which
// these connections never make; but a journal that came with the project
// can name one anywhere on the disk, and rolling that journal back, SQLite
// opens the file it names (waiting for good on a FIFO) and deletes it. The
// refused open fails that one rollback before either; the journal is used
// up by then, so the next open finds the database as the journal left it.
const char* task_db_vfs() {
  static const char* const name = [] {
    static sqlite3_vfs* const base = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *base;
    vfs.zName = "vemor-tasks";
    vfs.pNext = nullptr;
    vfs.xOpen = [](sqlite3_vfs* self, const char* file, sqlite3_file* out, int flags, int* out_flags) {
      if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) return SQLITE_CANTOPEN;
      return base->xOpen(self, file, out, flags, out_flags);
    };
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

// Whether the connection's file is still the one at its path.
bool task_db_unmoved(Connection& conn) {
  int moved = 1;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved == 0;
}

// Brings the schema up to date from the version the file holds. A kept
// connection may know the schema from before someone else changed it: a
// statement over the schema table makes it read the schema again first.
Result<void> migrate_task_db(Connection& conn, bool kept) {
  auto version = TRY(read_user_version(conn));
  if (kept && version < kSchemaVersion) TRY(conn.exec("SELECT count(*) FROM sqlite_master"));
  for (const auto& step : kMigrations) {
    if (step.version <= version) continue;
    if (auto migrated = conn.exec(step.sql); !migrated) {
      if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
      return fail(std::move(migrated.error()).context(std::string(step.context)));
    }
  }
  return {};
}

}  // namespace

TaskDb::~TaskDb() {
  if (conn.handle() == nullptr || opened.file.empty() || !conn.autocommit()) return;
  IdleTaskConnections::get().put(std::move(opened), std::move(conn));
}

Result<TaskDb> open_task_db(const std::filesystem::path& project) {
  auto dir = project / ".vemor";
  auto creating = [&](Error error) { return fail(std::move(error).context(fmt::format("zakládám {}", dir.string()))); };
  // The project is outside input: .vemor is reached from the project's own
  // descriptor without following a link, and so is everything written in it.
  auto root = fs::open_root(project, true);
  if (!root) return creating(std::move(root.error()));
  auto folder = fs::open_beneath(*root, {".vemor"}, true);
  if (!folder) return creating(std::move(folder.error()));

  // Absolute, so that with URI names allowed a relative "file:..." is a file;
  // and through the project's real path, since SQLite, told to follow no
  // link, refuses one anywhere in the name, also above the project, where
  // the caller may well name it through one.
  std::error_code ec;
  auto file = std::filesystem::canonical(project, ec) / ".vemor" / "tasks.db";
  if (ec) file = std::filesystem::absolute(dir / "tasks.db", ec);
  if (ec) file = dir / "tasks.db";

  auto opening = [&](Error error) {
    return fail(std::move(error).context(fmt::format("otevírám databázi úkolů v {}", dir.string())));
  };
  // SQLite reads the database, and a journal it finds beside it as a hot
  // journal: a FIFO planted under either name would hold the open (and every
  // later request) for good. A write-ahead log found beside it puts the
  // database in that mode, and the log and its shared memory are written:
  // a FIFO under either name failed the open or the next change with "disk
  // I/O error", naming nothing. Its own files are always regular files.
  for (const char* name : {"tasks.db", "tasks.db-journal", "tasks.db-wal", "tasks.db-shm"}) {
    if (auto refused = fifo_refused(*folder, name)) return opening(std::move(*refused));
  }

  TaskDb::Opened opened{file.string()};
  if (auto identity = task_db_identity(*folder)) {
    opened.device = identity->first;
    opened.inode = identity->second;
    if (auto kept = IdleTaskConnections::get().take(opened); kept && task_db_unmoved(*kept)) {
      TRY(migrate_task_db(*kept, true));
      check_gitignore_in(*root);
      TaskDb db(project, std::move(*kept));
      db.opened = std::move(opened);
      return db;
    }
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           task_db_vfs());
  Connection conn(raw);
  if (rc != SQLITE_OK) return opening(sqlite_error(raw, rc));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return opening(conn.last_error());
  // The file may come with the repository, and so may statements in its
  // schema: a trigger runs with every change, a view with every read, and
  // either can keep the connection busy for good. Our schema has neither.
  for (int option : {SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW}) {
    if (sqlite3_db_config(raw, option, 0, nullptr) != SQLITE_OK) return opening(conn.last_error());
  }
  // Its expressions run as well, with every change: a check on a column, an
  // index over an expression or of part of a table. Each could build a
  // value of a gigabyte from a few bytes of schema; none grows beyond this.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMostValueBytes);
  // Nor do they run for hours: tens of thousands of small terms, each
  // under that bound, made one change take minutes, holding the request and
  // the database's lock. Every expression of a table is written into the
  // program of each change to it, and no statement of ours needs a long one.
  sqlite3_limit(raw, SQLITE_LIMIT_VDBE_OP, kMostStatementSteps);

  TRY(conn.exec("PRAGMA foreign_keys = ON"));
  TRY(migrate_task_db(conn, false));
  check_gitignore_in(*root);
  TaskDb db(project, std::move(conn));
  // Kept for the next request only when the file at the path is the one the
  // connection has open.
  if (auto identity = task_db_identity(*folder); identity && task_db_unmoved(db.conn)) {
    db.conn.turns = writer_turns_of(identity->first, identity->second);
    db.opened = std::move(opened);
    db.opened.device = identity->first;
    db.opened.inode = identity->second;
  }
  return db;
}

}  // namespace vemor::tasks
