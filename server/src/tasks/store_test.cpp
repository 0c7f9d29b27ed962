#include "server/src/tasks/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::tasks {
namespace {

using testing::TempDir;

std::string store_sql(const std::filesystem::path& project, const std::string& query) {
  auto result = testing::run_program({"sqlite3", (project / ".vemor" / "tasks.db").string(), query});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

struct Project {
  TempDir dir;
  TaskDb db = open_task_db(dir.path()).value();

  std::int64_t add(std::string text, TaskState state = TaskState::Todo, std::int64_t now = 100) {
    NewTask task;
    task.text = std::move(text);
    task.state = state;
    return insert_task(db, task, now).value().id;
  }
  std::vector<std::int64_t> ids(std::vector<TaskState> states, std::uint32_t limit = kAllTasks,
                                std::optional<std::int64_t> before = std::nullopt) {
    std::vector<std::int64_t> out;
    auto page = list_tasks_page(db, states, limit, before).value();
    for (const auto& task : page) out.push_back(task.id);
    return out;
  }
  std::string tasks_md() { return fs::read_file(dir / ".vemor" / "TASKS.md").value_or("<none>"); }
};

const std::vector<TaskState> kEvery = {TaskState::Backlog, TaskState::Todo, TaskState::Review, TaskState::Returned,
                                       TaskState::Done};

TEST(TaskStore, InsertPutsTheTaskOnTopWithItsHistoryImagesAndTrimmedLabel) {
  Project p;
  NewTask first;
  first.text = "první\núkol";
  first.context = "ctx";
  first.conversation = "00112233445566778899aabbccddeeff";
  first.images = {".vemor/images/a.png", ".vemor/images/b.gif"};
  first.label = "  feature  ";
  first.origin = TaskOrigin::Prompt;
  first.state = TaskState::Backlog;
  auto created = insert_task(p.db, first, 1000).value();
  EXPECT_EQ(created.ord, 1);
  EXPECT_EQ(created.label, "feature");
  EXPECT_EQ(created.images, first.images);
  EXPECT_EQ(created.created_at, 1000);
  EXPECT_EQ(created.updated_at, 1000);
  EXPECT_EQ(created.origin, TaskOrigin::Prompt);
  EXPECT_EQ(task_history(p.db, created.id).value(), (std::vector<TaskMove>{{std::nullopt, TaskState::Backlog, 1000}}));

  // A later task of any state stands above all; a blank label stays empty.
  NewTask second;
  second.text = "druhý";
  second.label = "   ";
  second.state = TaskState::Done;
  auto top = insert_task(p.db, second, 1001).value();
  EXPECT_EQ(top.ord, 2);
  EXPECT_EQ(top.label, "");
  EXPECT_EQ(p.ids(kEvery), (std::vector<std::int64_t>{top.id, created.id}));
  EXPECT_EQ(store_sql(p.dir.path(), "SELECT origin || ',' || state || ',' || context FROM task ORDER BY id"),
            "prompt,backlog,ctx\nmanual,done,\n");
}

TEST(TaskStore, StateChangesWriteHistoryOnlyWhenTheStateMoves) {
  Project p;
  auto id = p.add("a");
  auto before = p.tasks_md();
  std::filesystem::remove(p.dir / ".vemor" / "TASKS.md");
  EXPECT_TRUE(change_task_state(p.db, id, TaskState::Todo, 200).value());
  EXPECT_FALSE(fs::exists(p.dir / ".vemor" / "TASKS.md"));  // nothing changed, nothing written
  EXPECT_FALSE(change_task_state(p.db, 777, TaskState::Done, 200).value());
  EXPECT_TRUE(change_task_state(p.db, id, TaskState::Review, 300).value());
  EXPECT_TRUE(change_task_state(p.db, id, TaskState::Done, 400).value());
  EXPECT_EQ(task_history(p.db, id).value(), (std::vector<TaskMove>{{TaskState::Review, TaskState::Done, 400},
                                                                   {TaskState::Todo, TaskState::Review, 300},
                                                                   {std::nullopt, TaskState::Todo, 100}}));
  EXPECT_EQ(get_task(p.db, id).value()->updated_at, 400);
  EXPECT_NE(p.tasks_md(), before);
}

TEST(TaskStore, ReorderRenumbersEveryTask) {
  struct Case {
    std::string name;
    std::int64_t moved;
    std::optional<std::int64_t> after;
    std::vector<std::int64_t> order;  // top first
  };
  // Tasks 1..4 created in order: the list shows 4, 3, 2, 1.
  const Case cases[] = {
      {"to the top", 1, std::nullopt, {1, 4, 3, 2}}, {"below another", 4, 2, {3, 2, 4, 1}},
      {"below the last", 3, 1, {4, 2, 1, 3}},        {"after a missing task", 2, 99, {2, 4, 3, 1}},
      {"after itself", 2, 2, {2, 4, 3, 1}},          {"a missing task", 99, 1, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    Project p;
    for (int i = 0; i < 4; ++i) p.add("t", i % 2 ? TaskState::Todo : TaskState::Done);
    ASSERT_TRUE(reorder_tasks(p.db, c.moved, c.after, 500)) << c.name;
    EXPECT_EQ(p.ids(kEvery), c.order) << c.name;
    if (c.moved == 99) continue;
    EXPECT_EQ(store_sql(p.dir.path(), "SELECT group_concat(ord) FROM (SELECT ord FROM task ORDER BY ord DESC)"), "4,3,2,1\n")
        << c.name;
    // Only the moved task counts as changed.
    EXPECT_EQ(store_sql(p.dir.path(), "SELECT group_concat(id) FROM task WHERE updated_at = 500"),
              std::to_string(c.moved) + "\n")
        << c.name;
  }
  Project alone;
  auto only = alone.add("sám");
  ASSERT_TRUE(reorder_tasks(alone.db, only, only, 600));
  EXPECT_EQ(get_task(alone.db, only).value()->ord, 1);
}

TEST(TaskStore, PagesGoByTheOrdCursor) {
  Project p;
  auto a = p.add("a", TaskState::Todo);
  auto b = p.add("b", TaskState::Review);
  p.add("c", TaskState::Done);
  auto d = p.add("d", TaskState::Todo);
  std::vector<TaskState> filter = {TaskState::Todo, TaskState::Review};
  auto first = list_tasks_page(p.db, filter, 2, std::nullopt).value();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, d);
  EXPECT_EQ(first[1].id, b);
  EXPECT_EQ(p.ids(filter, 2, first[1].ord), (std::vector<std::int64_t>{a}));
  EXPECT_TRUE(p.ids({}).empty());
  // However often a state is named.
  std::vector<TaskState> repeated(100000, TaskState::Review);
  repeated.push_back(TaskState::Todo);
  EXPECT_EQ(p.ids(repeated), (std::vector<std::int64_t>{d, b, a}));
}

// Pages of several states, walked by the cursor, give every task of them
// once, highest place first, whatever the page size.
TEST(TaskStore, PagesOfSeveralStatesMergeByPlace) {
  Project p;
  const TaskState cycle[] = {TaskState::Todo, TaskState::Review, TaskState::Todo, TaskState::Done,
                             TaskState::Backlog, TaskState::Todo, TaskState::Returned};
  std::vector<std::int64_t> listed;  // highest place first
  for (int i = 0; i < 40; ++i) {
    auto state = cycle[i % std::size(cycle)];
    auto id = p.add(std::to_string(i), state);
    if (state != TaskState::Done) listed.insert(listed.begin(), id);
  }
  const std::vector<TaskState> filter = {TaskState::Review, TaskState::Backlog, TaskState::Todo,
                                         TaskState::Returned};
  for (std::uint32_t size : {1u, 3u, 7u, 34u, 200u}) {
    std::vector<std::int64_t> walked;
    std::optional<std::int64_t> cursor;
    while (true) {
      auto page = list_tasks_page(p.db, filter, size, cursor).value();
      ASSERT_LE(page.size(), size);
      for (const auto& task : page) walked.push_back(task.id);
      if (page.size() < size) break;
      cursor = page.back().ord;
    }
    EXPECT_EQ(walked, listed) << "pages of " << size;
  }
}

TEST(TaskStore, RowsAreReadLeniently) {
  Project p;
  auto id = p.add("a");
  store_sql(p.dir.path(),
      "INSERT INTO task (text, state, origin, created_at, updated_at, ord, label) VALUES "
      "('b', 'weird', 'alien', 5, 5, 'high', X'07');"
      "INSERT INTO task_history (task, from_state, to_state, at) VALUES (1, 'nonsense', 'other', 9);");
  auto odd = get_task(p.db, id + 1).value().value();
  EXPECT_EQ(odd.state, TaskState::Todo);
  EXPECT_EQ(odd.origin, TaskOrigin::Manual);
  EXPECT_EQ(odd.ord, 0);
  EXPECT_EQ(odd.label, "");
  EXPECT_EQ(task_history(p.db, id).value().front(), (TaskMove{std::nullopt, TaskState::Todo, 9}));
  // Counts skip states nobody knows.
  EXPECT_EQ(state_counts(p.db).value(), (std::vector<std::pair<TaskState, std::int64_t>>{{TaskState::Todo, 1}}));
  // A time that is no number fails the read.
  store_sql(p.dir.path(), "UPDATE task SET created_at = 'x' WHERE id = 1");
  EXPECT_FALSE(get_task(p.db, id));
}

// The counts are read again after every change, made on this connection,
// on another one in this process or by another process, and after a change
// rolled back; asked again without a change they stay the same.
TEST(TaskStore, CountsFollowEveryChange) {
  Project p;
  using Counts = std::vector<std::pair<TaskState, std::int64_t>>;
  auto a = p.add("a");
  auto b = p.add("b", TaskState::Review);
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Review, 1}, {TaskState::Todo, 1}}));
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Review, 1}, {TaskState::Todo, 1}}));

  ASSERT_TRUE(change_task_state(p.db, a, TaskState::Done, 5));
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Done, 1}, {TaskState::Review, 1}}));

  store_sql(p.dir.path(), "UPDATE task SET state = 'backlog' WHERE id = " + std::to_string(b));
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Backlog, 1}, {TaskState::Done, 1}}));

  {
    auto other = open_task_db(p.dir.path()).value();
    ASSERT_TRUE(delete_task(other, a));
  }
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Backlog, 1}}));

  {
    auto undone = Transaction::begin(p.db.conn).value();
    ASSERT_TRUE(p.db.conn.exec("UPDATE task SET state = 'todo'"));
    EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Todo, 1}}));
  }
  EXPECT_EQ(state_counts(p.db).value(), (Counts{{TaskState::Backlog, 1}}));
}

TEST(TaskStore, TextImagesLabelAndComments) {
  Project p;
  NewTask with_images;
  with_images.text = "a";
  with_images.images = {"x.png", "y.png"};
  auto id = insert_task(p.db, with_images, 1).value().id;

  EXPECT_TRUE(set_task_label(p.db, id, " bug ", 2).value());
  EXPECT_FALSE(set_task_label(p.db, 99, "bug", 2).value());
  EXPECT_TRUE(set_task_text(p.db, id, "  b  ", 3).value());
  EXPECT_FALSE(edit_task_text_images(p.db, 99, "z", {"q.png"}, 4).value());
  EXPECT_TRUE(edit_task_text_images(p.db, id, "c", {}, 4).value());
  auto task = get_task(p.db, id).value().value();
  EXPECT_EQ(task.text, "c");
  EXPECT_EQ(task.label, "bug");
  EXPECT_TRUE(task.images.empty());

  auto user = add_comment(p.db, id, CommentAuthor::User, "proč?", {"s.png"}, 10).value();
  auto agent = add_comment(p.db, id, CommentAuthor::Agent, "protože", {}, 11).value();
  EXPECT_EQ(get_task(p.db, id).value()->updated_at, 11);
  EXPECT_FALSE(add_comment(p.db, 99, CommentAuthor::User, "x", {}, 12));  // no such task
  // Only the person's comments, under their own task, can be edited.
  EXPECT_FALSE(edit_comment(p.db, id, agent.id, "jinak", {}, 13).value());
  EXPECT_FALSE(edit_comment(p.db, id + 1, user.id, "jinak", {}, 13).value());
  EXPECT_TRUE(edit_comment(p.db, id, user.id, "proč ne?", {"t.png", "u.png"}, 14).value());
  auto thread = load_task_details(p.db, id).value();
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0], (TaskComment{user.id, CommentAuthor::User, "proč ne?", 10, {"t.png", "u.png"}}));
  EXPECT_EQ(thread[1], (TaskComment{agent.id, CommentAuthor::Agent, "protože", 11, {}}));
}

TEST(TaskStore, DeleteTakesEverythingOfTheTaskAndItsNumberComesBack) {
  Project p;
  p.add("a");
  NewTask task;
  task.text = "b";
  task.images = {"i.png"};
  auto id = insert_task(p.db, task, 1).value().id;
  auto comment = add_comment(p.db, id, CommentAuthor::User, "c", {"j.png"}, 2).value();
  (void)comment;
  EXPECT_TRUE(delete_task(p.db, id).value());
  EXPECT_FALSE(delete_task(p.db, id).value());
  EXPECT_EQ(store_sql(p.dir.path(),
                "SELECT (SELECT count(*) FROM task_history WHERE task = 2) || (SELECT count(*) FROM task_image) || "
                "(SELECT count(*) FROM task_comment) || (SELECT count(*) FROM comment_image)"),
            "0000\n");
  EXPECT_EQ(p.add("again"), id);
}

// Two phones change the list at once, each request on its own handle and
// thread: every change reads before it writes, and none may fail because
// the other holds the database.
TEST(TaskStore, ChangesAtOnceAllGoThrough) {
  Project p;
  constexpr int kRounds = 30;
  auto first = p.add("shared");
  std::latch start(2);
  auto change = [&](std::string name) {
    auto db = open_task_db(p.dir.path()).value();
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      NewTask task;
      task.text = name + std::to_string(i);
      auto added = insert_task(db, task, 200);
      ASSERT_TRUE(added) << added.error().joined();
      auto moved = change_task_state(db, added->id, TaskState::Review, 201);
      ASSERT_TRUE(moved) << moved.error().joined();
      auto reordered = reorder_tasks(db, first, added->id, 202);
      ASSERT_TRUE(reordered) << reordered.error().joined();
      auto commented = add_comment(db, first, CommentAuthor::User, name, {}, 203);
      ASSERT_TRUE(commented) << commented.error().joined();
    }
  };
  std::thread other(change, "b");
  change("a");
  other.join();
  EXPECT_EQ(p.ids({TaskState::Review}).size(), 2u * kRounds);
  EXPECT_EQ(load_task_details(p.db, first).value().size(), 2u * kRounds);
}

// Runs `change` on a handle of its own while `busy`, another request's
// handle, holds the database in changes that follow each other with hardly
// a gap, each a while (a slow disk).
template <class Change>
auto between_back_to_back_changes(Project& p, TaskDb& busy, Change change) {
  std::atomic<bool> through{false};
  std::latch holding(1);
  std::thread other([&] {
    for (int i = 0; i < 60 && !through; ++i) {
      auto held = Transaction::begin(busy.conn).value();
      if (i == 0) holding.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_TRUE(held.commit());
    }
  });
  holding.wait();
  auto db = open_task_db(p.dir.path()).value();
  auto result = change(db);
  through = true;
  other.join();
  return result;
}

// A change of another request that comes meanwhile gets its turn after the
// one running, not only when SQLite happens to look in a gap.
TEST(TaskStore, AChangeBetweenAnothersBackToBackChangesGetsItsTurn) {
  Project p;
  auto busy = open_task_db(p.dir.path()).value();
  auto added = between_back_to_back_changes(p, busy, [](TaskDb& db) {
    NewTask task;
    task.text = "mezi";
    return insert_task(db, task, 1);
  });
  ASSERT_TRUE(added) << added.error().joined();
  EXPECT_TRUE(get_task(p.db, added->id).value().has_value());
}

// The changes of one row (text, label, deletion) come between another
// request's back-to-back changes as well: they wait their turn like the
// rest instead of finding the database taken whenever SQLite looks.
TEST(TaskStore, AOneRowChangeBetweenAnothersBackToBackChangesGetsItsTurn) {
  Project p;
  auto id = p.add("úkol");
  auto busy = open_task_db(p.dir.path()).value();
  struct Case {
    const char* name;
    std::function<Result<bool>(TaskDb&)> change;
  };
  const Case cases[] = {
      {"text", [&](TaskDb& db) { return set_task_text(db, id, "nový", 300); }},
      {"label", [&](TaskDb& db) { return set_task_label(db, id, "štítek", 301); }},
      {"delete", [&](TaskDb& db) { return delete_task(db, id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = between_back_to_back_changes(p, busy, c.change);
    ASSERT_TRUE(changed) << changed.error().joined();
    EXPECT_TRUE(*changed);
  }
  EXPECT_FALSE(get_task(p.db, id).value().has_value());
}

TEST(TaskStore, CommentAsAgentNeedsTheTask) {
  Project p;
  auto missing = comment_as_agent(p.dir.path(), 7, "x", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "úkol 7 v tomhle projektu není");
  EXPECT_EQ(store_sql(p.dir.path(), "SELECT count(*) FROM task_comment"), "0\n");
  auto id = p.add("a");
  ASSERT_TRUE(comment_as_agent(p.dir.path(), id, "řádek 1\nřádek 2", 50));
  auto thread = load_task_details(p.db, id).value();
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0].author, CommentAuthor::Agent);
  EXPECT_EQ(thread[0].text, "řádek 1\nřádek 2");
  EXPECT_NE(p.tasks_md().find("  - agent: řádek 1\n    řádek 2\n"), std::string::npos);
}


}  // namespace
}  // namespace vemor::tasks
