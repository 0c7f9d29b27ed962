#include "server/src/tasks/projection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "server/src/tasks/store.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"

namespace vemor::tasks {
namespace {

using testing::TempDir;

constexpr std::string_view kHeader =
    "# Úkoly projektu\n\nVypisuje aplikace vemor. **Jen ke čtení** — tenhle soubor se při každé\nzměně přepisuje "
    "celý, takže úpravy v něm zmizí. Stavy posouvá uživatel\nv aplikaci, ne Agent.\n";

std::int64_t add(TaskDb& db, std::string text, TaskState state, std::string label = {},
                 std::vector<std::string> images = {}) {
  NewTask task;
  task.text = std::move(text);
  task.state = state;
  task.label = std::move(label);
  task.images = std::move(images);
  return insert_task(db, task, 1).value().id;
}

std::string file(const TempDir& dir) { return fs::read_file(dir / ".vemor" / "TASKS.md").value_or("<none>"); }

TEST(TasksProjection, RendersSectionsInTheirOrderOldestFirst) {
  EXPECT_EQ(kHeader.size(), 200u);
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  auto done1 = add(db, "hotové 1", TaskState::Done);
  auto todo1 = add(db, "první\ndruhý řádek", TaskState::Todo, "analysis", {".vemor/images/a.png"});
  add(db, "hotové 2", TaskState::Done);
  auto todo2 = add(db, "další", TaskState::Todo);
  add(db, "vráceno", TaskState::Returned);
  add(db, "někdy", TaskState::Backlog);
  ASSERT_TRUE(add_comment(db, todo1, CommentAuthor::User, "tohle\nne", {".vemor/images/c.jpg"}, 2));
  ASSERT_TRUE(add_comment(db, todo1, CommentAuthor::Agent, "opraveno", {}, 3));
  // The Client's top goes last in its section.
  ASSERT_TRUE(reorder_tasks(db, todo1, std::nullopt, 4));
  (void)done1;
  (void)todo2;

  EXPECT_EQ(file(dir), std::string(kHeader) +
                           "\n## TODO (2)\n\n"
                           "- [4] další\n"
                           "- [2] [analysis] první\ndruhý řádek\n"
                           "  - obrázek: .vemor/images/a.png\n"
                           "  - uživatel: tohle\n    ne\n"
                           "    - obrázek: .vemor/images/c.jpg\n"
                           "  - agent: opraveno\n"
                           "\n## Vráceno (1)\n\n"
                           "- [5] vráceno\n"
                           "\n## Backlog (1)\n\n"
                           "- [6] někdy\n"
                           "\n## Hotovo (2)\n\n"
                           "- [1] hotové 1\n"
                           "- [3] hotové 2\n");

  // Deleting the last tasks leaves the header alone.
  for (std::int64_t id = 1; id <= 6; ++id) ASSERT_TRUE(delete_task(db, id));
  EXPECT_EQ(file(dir), kHeader);
}

TEST(TasksProjection, WritesNothingWithoutAProjectAndNeverFailsTheChange) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  db.project.clear();
  add(db, "a", TaskState::Todo);
  EXPECT_FALSE(fs::exists(dir / ".vemor" / "TASKS.md"));

  // A TASKS.md that cannot be written is logged; the change stays.
  std::filesystem::create_directories(dir / ".vemor" / "TASKS.md");
  auto with_project = open_task_db(dir.path()).value();
  auto added = insert_task(with_project, NewTask{"b"}, 2);
  ASSERT_TRUE(added);
  EXPECT_TRUE(get_task(with_project, added->id).value());
}

// A disk that fills up while the list is written again: the Agent goes on
// reading the whole list as it was (never a list cut off part way, a task
// or a character in two), and with room again the file shows every change.
TEST(TasksProjection, AFullDiskLeavesTheListAsItWas) {
  TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto found = testing::on_small_disk(dir.path(), 64 * page, [&] {
    auto project = dir / "project";
    auto db = open_task_db(project);
    if (!db) return std::string("the database could not be made");
    for (int i = 0; i < 8; ++i) add(*db, fmt::format("úkol {} {}", i, std::string(1000, 'x')), TaskState::Todo);
    const auto before = fs::read_file(project / ".vemor" / "TASKS.md").value_or("<none>");
    // A change the file does not show yet, longer than the list itself.
    if (!db->conn.exec(fmt::format("INSERT INTO task (text, state, origin, created_at, updated_at) VALUES ('{}', "
                                   "'todo', 'manual', 1, 1)",
                                   std::string(3 * page, 'y')))) {
      return std::string("the long task could not be stored");
    }
    testing::fill_disk(dir / "ballast");
    std::string found;
    write_tasks_projection(*db);
    if (auto now = fs::read_file(project / ".vemor" / "TASKS.md").value_or("<none>"); now != before) {
      found += fmt::format("the full disk left {} B of TASKS.md instead of {} B\n", now.size(), before.size());
    }
    std::filesystem::remove(dir / "ballast");
    write_tasks_projection(*db);
    if (fs::read_file(project / ".vemor" / "TASKS.md").value_or("") != render_tasks_projection(*db).value_or("-")) {
      found += "with room again the list is not the latest\n";
    }
    for (const auto& entry : std::filesystem::directory_iterator(project / ".vemor")) {
      auto name = entry.path().filename().string();
      if (name.starts_with(".TASKS.md")) found += name + " was left behind\n";
    }
    return found;
  });
  if (!found) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(*found, "");
}

// The list goes to the file whole or not at all: a Server killed while it
// rewrote the file in place left it cut off or empty, and so the Agent read
// until the next change. The file as it was before a change stays whole
// until the new one takes its name.
TEST(TasksProjection, AChangeReplacesTheFileWholeInsteadOfCuttingItInPlace) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  add(db, "první", TaskState::Todo);
  auto before = file(dir);
  auto seen = dir / ".vemor" / "seen.md";
  std::filesystem::create_hard_link(dir / ".vemor" / "TASKS.md", seen);
  add(db, "druhý", TaskState::Todo);
  EXPECT_EQ(fs::read_file(seen).value(), before);
  EXPECT_NE(file(dir).find("druhý"), std::string::npos);
  std::filesystem::remove(seen);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir / ".vemor")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"TASKS.md", "tasks.db"})) << fmt::format("{}", fmt::join(left, " "));
}

// Two phones change the list at once, each request on its own handle and
// thread. Whichever writes the file last must write the list with both
// changes, and the file is never a mix of two writes. A long list keeps each
// rendering and write busy long enough for the other change to come between.
TEST(TasksProjection, ChangesAtOnceLeaveTheWholeLatestList) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  std::string long_text(2000, 'x');
  for (int i = 0; i < 200; ++i) add(db, long_text, TaskState::Todo);
  for (int round = 0; round < 20; ++round) {
    std::latch start(2);
    auto change = [&](std::string text) {
      auto own = open_task_db(dir.path()).value();
      start.arrive_and_wait();
      auto added = insert_task(own, NewTask{std::move(text)}, 1);
      ASSERT_TRUE(added) << added.error().joined();
    };
    std::thread other(change, "b" + std::to_string(round));
    change("a" + std::to_string(round));
    other.join();
    // The newest tasks end the file: its end tells a stale list from a torn
    // one.
    auto got = file(dir), want = render_tasks_projection(db).value();
    auto end = [](const std::string& text) { return text.substr(text.size() - std::min<std::size_t>(text.size(), 60)); };
    ASSERT_TRUE(got == want) << "round " << round << ": " << got.size() << " bytes ending\n"
                             << end(got) << "\ninstead of " << want.size() << " bytes ending\n" << end(want);
  }
}

}  // namespace
}  // namespace vemor::tasks
