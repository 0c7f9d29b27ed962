#include "server/src/tasks/store.h"

#include <algorithm>

#include "platform/text.h"
#include "server/src/tasks/projection.h"

namespace vemor::tasks {

namespace {

constexpr std::string_view kStateTexts[] = {"backlog", "todo", "review", "returned", "done"};
constexpr std::string_view kOriginTexts[] = {"prompt", "plan", "manual"};

constexpr std::string_view kTaskColumns =
    "SELECT id, text, state, context, origin, conversation, created_at, updated_at, ord, label FROM task";

// A task row of kTaskColumns. Unknown state and origin texts read as Todo and
// Manual; an `ord` or `label` of another type reads as 0 or empty.
Result<TaskInfo> read_task_row(const Statement& row) {
  TaskInfo task;
  task.id = TRY(row.integer(0));
  task.text = TRY(row.text(1));
  task.state = parse_task_state(TRY(row.text(2))).value_or(TaskState::Todo);
  task.context = TRY(row.text(3));
  task.origin = parse_task_origin(TRY(row.text(4))).value_or(TaskOrigin::Manual);
  task.conversation = TRY(row.text(5));
  task.created_at = TRY(row.integer(6));
  task.updated_at = TRY(row.integer(7));
  task.ord = row.integer(8).value_or(0);
  task.label = row.text(9).value_or("");
  return task;
}

Result<std::vector<std::string>> paths(Statement& statement) {
  std::vector<std::string> out;
  while (TRY(statement.step())) out.push_back(TRY(statement.text(0)));
  return out;
}

Result<void> insert_images(Connection& conn, std::string_view sql, std::int64_t owner,
                           const std::vector<std::string>& images) {
  if (images.empty()) return {};
  auto insert = TRY(conn.prepare(sql));
  for (size_t i = 0; i < images.size(); ++i) {
    insert.reset();
    TRY(insert.bind(1, owner));
    TRY(insert.bind(2, static_cast<std::int64_t>(i)));
    TRY(insert.bind(3, images[i]));
    TRY(insert.run());
  }
  return {};
}

constexpr std::string_view kInsertTaskImage = "INSERT INTO task_image (task, ord, path) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertCommentImage = "INSERT INTO comment_image (comment, ord, path) VALUES (?1, ?2, ?3)";

// One statement and its commit; whether it changed a row. In a transaction
// of its own all the same: that is how it waits its turn among the other
// writers instead of meeting SQLite's lock alone.
template <class Bind>
Result<bool> change_one(TaskDb& db, std::string_view sql, Bind&& bind) {
  bool changed = false;
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto statement = TRY(db.conn.prepare(sql));
    TRY(bind(statement));
    TRY(statement.run());
    changed = db.conn.changes() > 0;
    TRY(transaction.commit());
  }
  if (changed) write_tasks_projection(db);
  return changed;
}

Result<void> touch_task(Connection& conn, std::int64_t id, std::int64_t now) {
  auto touch = TRY(conn.prepare("UPDATE task SET updated_at = ?1 WHERE id = ?2"));
  TRY(touch.bind(1, now));
  TRY(touch.bind(2, id));
  return touch.run();
}

}  // namespace

std::string_view state_text(TaskState state) { return kStateTexts[static_cast<size_t>(state)]; }

std::optional<TaskState> parse_task_state(std::string_view text) {
  for (size_t i = 0; i < std::size(kStateTexts); ++i) {
    if (kStateTexts[i] == text) return static_cast<TaskState>(i);
  }
  return std::nullopt;
}

std::string_view origin_text(TaskOrigin origin) { return kOriginTexts[static_cast<size_t>(origin)]; }

std::optional<TaskOrigin> parse_task_origin(std::string_view text) {
  for (size_t i = 0; i < std::size(kOriginTexts); ++i) {
    if (kOriginTexts[i] == text) return static_cast<TaskOrigin>(i);
  }
  return std::nullopt;
}

// --- Reading ---------------------------------------------------------------

Result<std::optional<TaskInfo>> get_task(TaskDb& db, std::int64_t id) {
  auto statement = TRY(db.conn.prepare(fmt::format("{} WHERE id = ?1", kTaskColumns)));
  TRY(statement.bind(1, id));
  if (!TRY(statement.step())) return std::optional<TaskInfo>();
  auto task = TRY(read_task_row(statement));
  task.images = TRY(task_images(db, id));
  return std::optional<TaskInfo>(std::move(task));
}

Result<std::vector<std::string>> task_images(TaskDb& db, std::int64_t id) {
  auto statement = TRY(db.conn.prepare("SELECT path FROM task_image WHERE task = ?1 ORDER BY ord"));
  TRY(statement.bind(1, id));
  return paths(statement);
}

Result<std::vector<TaskInfo>> list_tasks_page(TaskDb& db, const std::vector<TaskState>& states, std::uint32_t limit,
                                              std::optional<std::int64_t> before) {
  std::vector<TaskInfo> out;
  if (states.empty()) return out;
  // A state named twice selects nothing more; five parameters at most,
  // however long the list a Client sent.
  std::vector<TaskState> distinct;
  for (auto state : states) {
    if (std::find(distinct.begin(), distinct.end(), state) == distinct.end()) distinct.push_back(state);
  }
  // Each state's page is read along the index on (state, ord), one state
  // after another with the same statement, and the pages are merged here:
  // with "state IN (...)" SQLite sorts every task of the states to give the
  // first few, and a compound of the pages sorts each page in a temporary
  // tree of its own, whose page cache every request set up and gave back.
  auto statement = TRY(db.conn.prepare(
      fmt::format("{} WHERE state = ?1 AND (?2 IS NULL OR ord < ?2) ORDER BY ord DESC LIMIT ?3", kTaskColumns)));
  for (auto state : distinct) {
    statement.reset();
    TRY(statement.bind(1, state_text(state)));
    TRY(statement.bind(2, before));
    TRY(statement.bind(3, static_cast<std::int64_t>(limit)));
    while (TRY(statement.step())) out.push_back(TRY(read_task_row(statement)));
  }
  // Each state's page is in order already; among equal places the earlier
  // state in the filter stays first.
  std::stable_sort(out.begin(), out.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.ord > b.ord; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::vector<TaskInfo>> list_tasks(TaskDb& db, const std::vector<TaskState>& states, std::uint32_t limit,
                                         std::optional<std::int64_t> before) {
  auto tasks = TRY(list_tasks_page(db, states, limit, before));
  if (tasks.empty()) return tasks;
  auto images = TRY(db.conn.prepare("SELECT path FROM task_image WHERE task = ?1 ORDER BY ord"));
  for (auto& task : tasks) {
    images.reset();
    TRY(images.bind(1, task.id));
    task.images = TRY(paths(images));
  }
  return tasks;
}

Result<std::vector<std::pair<TaskState, std::int64_t>>> state_counts(TaskDb& db) {
  // Counting walks every task; a page asked for again while nothing changed
  // takes the counts this connection made last. Inside a transaction they
  // are counted afresh and not kept: a rollback takes its changes back
  // without a trace in the version.
  bool keep = db.conn.autocommit();
  std::optional<Connection::Version> version;
  if (keep) version = TRY(db.conn.version());
  Connection::Counted fresh;
  const Connection::Counted* counted = &fresh;
  if (version && db.conn.counted && db.conn.counted->at == *version) {
    counted = &*db.conn.counted;
  } else {
    auto statement = TRY(db.conn.prepare("SELECT state, COUNT(*) FROM task GROUP BY state"));
    while (TRY(statement.step())) {
      // A state stored as something other than text is as unknown as a text
      // that names no state.
      auto count = TRY(statement.integer(1));
      if (statement.is_text(0)) fresh.rows.emplace_back(TRY(statement.text(0)), count);
    }
    if (version) {
      fresh.at = *version;
      db.conn.counted = std::move(fresh);
      counted = &*db.conn.counted;
    }
  }
  std::vector<std::pair<TaskState, std::int64_t>> out;
  for (const auto& [text, count] : counted->rows) {
    if (auto state = parse_task_state(text)) out.emplace_back(*state, count);
  }
  return out;
}

Result<std::vector<TaskMove>> task_history(TaskDb& db, std::int64_t id) {
  auto statement =
      TRY(db.conn.prepare("SELECT from_state, to_state, at FROM task_history WHERE task = ?1 ORDER BY id DESC"));
  TRY(statement.bind(1, id));
  std::vector<TaskMove> out;
  while (TRY(statement.step())) {
    TaskMove move;
    if (statement.is_text(0)) move.from = parse_task_state(TRY(statement.text(0)));
    move.to = parse_task_state(TRY(statement.text(1))).value_or(TaskState::Todo);
    move.at = TRY(statement.integer(2));
    out.push_back(move);
  }
  return out;
}

Result<std::vector<TaskComment>> load_task_details(TaskDb& db, std::int64_t id) {
  auto statement = TRY(db.conn.prepare("SELECT id, author, text, at FROM task_comment WHERE task = ?1 ORDER BY id"));
  TRY(statement.bind(1, id));
  std::vector<TaskComment> out;
  while (TRY(statement.step())) {
    TaskComment comment;
    comment.id = TRY(statement.integer(0));
    comment.author = TRY(statement.text(1)) == "user" ? CommentAuthor::User : CommentAuthor::Agent;
    comment.text = TRY(statement.text(2));
    comment.at = TRY(statement.integer(3));
    out.push_back(std::move(comment));
  }
  if (out.empty()) return out;
  auto images = TRY(db.conn.prepare("SELECT path FROM comment_image WHERE comment = ?1 ORDER BY ord"));
  for (auto& comment : out) {
    images.reset();
    TRY(images.bind(1, comment.id));
    comment.images = TRY(paths(images));
  }
  return out;
}

// --- Changing --------------------------------------------------------------

Result<TaskInfo> insert_task(TaskDb& db, const NewTask& task, std::int64_t now) {
  std::int64_t id = 0;
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto top = TRY(db.conn.prepare("SELECT COALESCE(MAX(ord), 0) + 1 FROM task"));
    TRY(top.step());
    auto ord = TRY(top.integer(0));

    auto insert = TRY(
        db.conn.prepare("INSERT INTO task (text, state, context, origin, conversation, created_at, updated_at, ord) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)"));
    TRY(insert.bind(1, task.text));
    TRY(insert.bind(2, state_text(task.state)));
    TRY(insert.bind(3, task.context));
    TRY(insert.bind(4, origin_text(task.origin)));
    TRY(insert.bind(5, task.conversation));
    TRY(insert.bind(6, now));
    TRY(insert.bind(7, ord));
    TRY(insert.run());
    id = db.conn.last_insert_rowid();

    auto history =
        TRY(db.conn.prepare("INSERT INTO task_history (task, from_state, to_state, at) VALUES (?1, NULL, ?2, ?3)"));
    TRY(history.bind(1, id));
    TRY(history.bind(2, state_text(task.state)));
    TRY(history.bind(3, now));
    TRY(history.run());

    TRY(insert_images(db.conn, kInsertTaskImage, id, task.images));

    auto label = text::trim(task.label);
    if (!label.empty()) {
      auto set_label = TRY(db.conn.prepare("UPDATE task SET label = ?1 WHERE id = ?2"));
      TRY(set_label.bind(1, label));
      TRY(set_label.bind(2, id));
      TRY(set_label.run());
    }
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  auto created = TRY(get_task(db, id));
  if (!created) return fail("úkol zmizel hned po založení");
  return std::move(*created);
}

Result<bool> change_task_state(TaskDb& db, std::int64_t id, TaskState state, std::int64_t now,
                               std::optional<TaskState> only_from) {
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto current = TRY(db.conn.prepare("SELECT state FROM task WHERE id = ?1"));
    TRY(current.bind(1, id));
    if (!TRY(current.step())) return false;
    auto old_state = TRY(current.text(0));
    // As a task row reads it: a state we do not know is Todo.
    if (only_from && parse_task_state(old_state).value_or(TaskState::Todo) != *only_from) return false;
    if (old_state == state_text(state)) return true;

    auto update = TRY(db.conn.prepare("UPDATE task SET state = ?2, updated_at = ?3 WHERE id = ?1"));
    TRY(update.bind(1, id));
    TRY(update.bind(2, state_text(state)));
    TRY(update.bind(3, now));
    TRY(update.run());

    auto history =
        TRY(db.conn.prepare("INSERT INTO task_history (task, from_state, to_state, at) VALUES (?1, ?2, ?3, ?4)"));
    TRY(history.bind(1, id));
    TRY(history.bind(2, old_state));
    TRY(history.bind(3, state_text(state)));
    TRY(history.bind(4, now));
    TRY(history.run());
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  return true;
}

Result<void> reorder_tasks(TaskDb& db, std::int64_t id, std::optional<std::int64_t> after, std::int64_t now) {
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto all = TRY(db.conn.prepare("SELECT id FROM task ORDER BY ord DESC"));
    std::vector<std::int64_t> order;
    while (TRY(all.step())) order.push_back(TRY(all.integer(0)));

    auto moved = std::find(order.begin(), order.end(), id);
    if (moved == order.end()) return {};
    bool alone = order.size() == 1;
    order.erase(moved);
    size_t place = 0;
    if (after && !alone) {
      auto found = std::find(order.begin(), order.end(), *after);
      if (found != order.end()) place = static_cast<size_t>(found - order.begin()) + 1;
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(place), id);

    auto renumber = TRY(db.conn.prepare("UPDATE task SET ord = ?1 WHERE id = ?2"));
    auto n = static_cast<std::int64_t>(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      renumber.reset();
      TRY(renumber.bind(1, n - static_cast<std::int64_t>(i)));
      TRY(renumber.bind(2, order[i]));
      TRY(renumber.run());
    }
    TRY(touch_task(db.conn, id, now));
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  return {};
}

Result<bool> set_task_label(TaskDb& db, std::int64_t id, std::string_view label, std::int64_t now) {
  return change_one(db, "UPDATE task SET label = ?1, updated_at = ?2 WHERE id = ?3", [&](Statement& s) -> Result<void> {
    TRY(s.bind(1, text::trim(label)));
    TRY(s.bind(2, now));
    return s.bind(3, id);
  });
}

Result<bool> set_task_text(TaskDb& db, std::int64_t id, std::string_view text, std::int64_t now) {
  return change_one(db, "UPDATE task SET text = ?2, updated_at = ?3 WHERE id = ?1", [&](Statement& s) -> Result<void> {
    TRY(s.bind(1, id));
    TRY(s.bind(2, text));
    return s.bind(3, now);
  });
}

Result<bool> delete_task(TaskDb& db, std::int64_t id) {
  return change_one(db, "DELETE FROM task WHERE id = ?1", [&](Statement& s) { return s.bind(1, id); });
}

Result<bool> edit_task_text_images(TaskDb& db, std::int64_t id, std::string_view text,
                                   const std::vector<std::string>& images, std::int64_t now) {
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto update = TRY(db.conn.prepare("UPDATE task SET text = ?2, updated_at = ?3 WHERE id = ?1"));
    TRY(update.bind(1, id));
    TRY(update.bind(2, text));
    TRY(update.bind(3, now));
    TRY(update.run());
    if (db.conn.changes() == 0) return false;

    auto clear = TRY(db.conn.prepare("DELETE FROM task_image WHERE task = ?1"));
    TRY(clear.bind(1, id));
    TRY(clear.run());
    TRY(insert_images(db.conn, kInsertTaskImage, id, images));
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  return true;
}

Result<TaskComment> add_comment(TaskDb& db, std::int64_t task, CommentAuthor author, std::string_view text,
                                const std::vector<std::string>& images, std::int64_t now) {
  TaskComment comment;
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto insert = TRY(db.conn.prepare("INSERT INTO task_comment (task, author, text, at) VALUES (?1, ?2, ?3, ?4)"));
    TRY(insert.bind(1, task));
    TRY(insert.bind(2, author == CommentAuthor::User ? std::string_view("user") : std::string_view("agent")));
    TRY(insert.bind(3, text));
    TRY(insert.bind(4, now));
    TRY(insert.run());
    comment.id = db.conn.last_insert_rowid();
    TRY(insert_images(db.conn, kInsertCommentImage, comment.id, images));
    TRY(touch_task(db.conn, task, now));
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  comment.author = author;
  comment.text = std::string(text);
  comment.at = now;
  comment.images = images;
  return comment;
}

Result<bool> edit_comment(TaskDb& db, std::int64_t task, std::int64_t comment, std::string_view text,
                          const std::vector<std::string>& images, std::int64_t now) {
  {
    auto transaction = TRY(Transaction::begin(db.conn));
    auto update = TRY(db.conn.prepare("UPDATE task_comment SET text = ?3 WHERE id = ?2 AND task = ?1 AND author = ?4"));
    TRY(update.bind(1, task));
    TRY(update.bind(2, comment));
    TRY(update.bind(3, text));
    TRY(update.bind(4, std::string_view("user")));
    TRY(update.run());
    if (db.conn.changes() == 0) return false;

    auto clear = TRY(db.conn.prepare("DELETE FROM comment_image WHERE comment = ?1"));
    TRY(clear.bind(1, comment));
    TRY(clear.run());
    TRY(insert_images(db.conn, kInsertCommentImage, comment, images));
    TRY(touch_task(db.conn, task, now));
    TRY(transaction.commit());
  }
  write_tasks_projection(db);
  return true;
}

Result<void> comment_as_agent(const std::filesystem::path& project, std::int64_t task, std::string_view text,
                              std::int64_t now) {
  auto db = TRY(open_task_db(project));
  auto found = TRY(get_task(db, task));
  if (!found) return failf("úkol {} v tomhle projektu není", task);
  TRY(add_comment(db, task, CommentAuthor::Agent, text, {}, now));
  return {};
}

}  // namespace vemor::tasks
