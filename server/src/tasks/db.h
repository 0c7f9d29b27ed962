// The project's task database, .vemor/tasks.db: opened for each request
// (the folder checked and the schema brought up to date every time) and let
// go when the request ends; its connection may serve a later request to the
// same file (see open_task_db).
// SQLite's own file locks serialise the Server's requests and the `comment`
// command; a writer waits up to 5000 ms for another's transaction, and the
// Server's own writers to one file take their turns in the order they came.
//
// Everything here blocks: callers inside the Server run it on the blocking
// pool (rt::blocking). A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vemor::tasks {

// The log target of the task list.
log::Logger& logger();

// The schema version the migrations lead to.
inline constexpr std::int64_t kSchemaVersion = 6;

class Statement;

// The Server's writers of one database file, let in one at a time in the
// order they came (see Transaction).
class WriterTurns;

// One SQLite connection; closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept
      : counted(std::move(other.counted)),
        turns(std::move(other.turns)),
        db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of the text (a batch), no rows expected.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The row id of the last insert.
  std::int64_t last_insert_rowid() const;
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  bool autocommit() const;
  // The library's text for the last failure of this connection.
  Error last_error() const;

  sqlite3* handle() const { return db_; }

  // What the database holds now, as far as this connection can tell: equal
  // to an earlier one only when nobody committed a change in between (SQLite's
  // data version counts the others' commits, the change count this
  // connection's own rows).
  struct Version {
    std::int64_t others = 0;
    std::int64_t own = 0;
    bool operator==(const Version&) const = default;
  };
  Result<Version> version();

  // The tasks counted by their state text, when they were last counted on
  // this connection, and the version they were counted at.
  struct Counted {
    Version at;
    std::vector<std::pair<std::string, std::int64_t>> rows;
  };
  std::optional<Counted> counted;

  // The queue of this process's writers to the file the connection has
  // open; none when the file could not be told apart (SQLite alone then).
  std::shared_ptr<WriterTurns> turns;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, std::optional<std::int64_t> value);
  Result<void> bind_null(int index);

  // True while a row is there to read; false once the statement is done.
  Result<bool> step();
  // Runs a statement that gives no rows.
  Result<void> run();
  // Ready to run again with new parameters.
  void reset();

  // Typed reads that fail when the column holds another type than asked.
  Result<std::int64_t> integer(int column) const;
  Result<std::string> text(int column) const;
  bool is_null(int column) const;
  bool is_integer(int column) const;
  bool is_text(int column) const;

 private:
  Error column_type_error(int column, std::string_view wanted) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
};

// A writing transaction, begun holding the write lock. Each change reads
// before it writes: begun deferred, two of them at once (two phones, or a
// phone and the `comment` command) would both read, and the second to write
// would fail at once with "database is locked" instead of waiting its turn.
// Rolled back on destruction unless committed (and only while the connection
// is inside one).
//
// The Server's own writers to one file first queue in the order they came:
// SQLite lets a waiting writer look again only every 100 ms or so, and one
// request's changes that follow each other closely (on a slow disk each
// holds the lock for tens of milliseconds) would keep finding the lock taken
// until the other's 5000 ms ran out. The queue's wait has the same limit.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), turns_(std::move(other.turns_)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(Connection& conn, std::shared_ptr<WriterTurns> turns) : conn_(&conn), turns_(std::move(turns)) {}
  void leave_turn();
  Connection* conn_;
  // Held while this transaction's turn lasts.
  std::shared_ptr<WriterTurns> turns_;
};

// The open task database of one project, owned by one request. Its
// connection is kept for the next request to the same file when the request
// ends outside a transaction (see open_task_db).
struct TaskDb {
  TaskDb() = default;
  TaskDb(std::filesystem::path project, Connection conn) : project(std::move(project)), conn(std::move(conn)) {}
  TaskDb(TaskDb&&) noexcept = default;
  TaskDb& operator=(TaskDb&&) noexcept = default;
  ~TaskDb();

  // As the caller gave it: TASKS.md is written under it, and nothing is
  // written when it is empty.
  std::filesystem::path project;
  Connection conn;

  // The file the connection has open: its path as opened and its identity.
  struct Opened {
    std::string file;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  Opened opened;
};

// Creates <project>/.vemor (and missing parents), opens tasks.db there,
// switches foreign keys on, migrates to version 6 and checks the project's
// .gitignore. The file is opened by its absolute path, so a relative project
// such as "file:x" is never read as a URI.
//
// The folder is checked on every call as on the first (no link, reached from
// the project's descriptor). A connection an earlier request left is taken
// again only when tasks.db, reached that way without following a link, is
// the very file it has open (which it keeps from being replaced by another
// under the same number); its version is read again and a lower one migrated.
Result<TaskDb> open_task_db(const std::filesystem::path& project);

// Makes sure the project's .gitignore (when there is one) keeps .vemor/ out
// of git: appends the comment line and ".vemor/" when no line names the
// folder. The file is never created or truncated; a failed write is logged.
void check_gitignore(const std::filesystem::path& project);

}  // namespace vemor::tasks
