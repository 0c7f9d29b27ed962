#include "server/src/tasks/prompt.h"

#include <gtest/gtest.h>

#include "kernel/src/frame.h"
#include "server/src/tasks/store.h"
#include "tests/support/process.h"

namespace vemor::tasks {
namespace {

using testing::TempDir;

std::int64_t add_task(TaskDb& db, std::string text, TaskState state = TaskState::Todo, std::string label = {},
                 std::vector<std::string> images = {}) {
  NewTask task;
  task.text = std::move(text);
  task.state = state;
  task.label = std::move(label);
  task.images = std::move(images);
  return insert_task(db, task, 1).value().id;
}

std::vector<std::int64_t> ids(const std::vector<TaskQueueEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(TasksPrompt, TwoTasksWithLabelImageAndCommentMakeEightLines) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  auto first = add_task(db, "oprav zarovnání\nna úvodní stránce", TaskState::Todo, "bug", {".vemor/images/a.png"});
  auto second = add_task(db, "přidej export", TaskState::Returned);
  ASSERT_TRUE(add_comment(db, second, CommentAuthor::User, "chybí\nCSV", {".vemor/images/c.png"}, 2));
  add_task(db, "hotové", TaskState::Done);

  auto prompt = build_tasks_prompt(dir.path(), selection::States{}, "en").value();
  EXPECT_EQ(prompt.text,
            "Do these tasks:\n\n"
            "- [1] [bug] oprav zarovnání\nna úvodní stránce\n"
            "  - image: .vemor/images/a.png\n"
            "- [2] přidej export\n"
            "  - user: chybí CSV\n"
            "    - image: .vemor/images/c.png\n"
            "\nThe full record of the tasks is in `.vemor/TASKS.md`; to reply to a task, run `vemor-server comment "
            "<number> \"text\"`.\n");
  EXPECT_EQ(prompt.batch, (std::vector<TaskQueueEntry>{{first, TaskState::Todo}, {second, TaskState::Returned}}));
  EXPECT_TRUE(prompt.rest.empty());

  auto czech = build_tasks_prompt(dir.path(), selection::One{first}, "cs-CZ").value();
  EXPECT_EQ(czech.text,
            "Vyřeš tenhle úkol:\n\n"
            "- [1] [bug] oprav zarovnání\nna úvodní stránce\n"
            "  - obrázek: .vemor/images/a.png\n"
            "\nCelý záznam úkolů je v `.vemor/TASKS.md`; odpovědět k úkolu jde příkazem `vemor-server comment "
            "<číslo> \"text\"`.\n");
  EXPECT_TRUE(
      build_tasks_prompt(dir.path(), selection::States{}, "cs").value().text.starts_with("Udělej tyhle úkoly:\n\n"));
}

// The text becomes a Prompt in the Conversation's log, which holds only
// UTF-8: a comment typed with other bytes, or a task a cloned project
// brought, shows them as U+FFFD.
TEST(TasksPrompt, TextsThatAreNotUtf8AreMadeReadable) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  auto id = add_task(db, "a\xfe", TaskState::Todo, "\x80", {".\xff"});
  ASSERT_TRUE(add_comment(db, id, CommentAuthor::Agent, "b\xc0", {"\xff"}, 2));
  auto prompt = build_tasks_prompt(dir.path(), selection::One{id}, "en").value();
  EXPECT_EQ(prompt.text,
            "Solve this task:\n\n"
            "- [1] [\uFFFD] a\uFFFD\n"
            "  - image: .\uFFFD\n"
            "  - agent: b\uFFFD\n"
            "    - image: \uFFFD\n"
            "\nThe full record of the tasks is in `.vemor/TASKS.md`; to reply to a task, run `vemor-server comment "
            "<number> \"text\"`.\n");
}

// Cut to fit one event of the log: the long texts are kept to one length,
// each cut one ending in "…"; short texts stay whole, every task keeps its
// line, and the last line points to the full record.
TEST(TasksPrompt, LongTextsAreCutToFitTheLogToOneLength) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  auto first = add_task(db, std::string(600 * 1024, 'a'));
  auto second = add_task(db, "krátký");
  ASSERT_TRUE(add_comment(db, second, CommentAuthor::Agent, std::string(700 * 1024, 'c'), {}, 2));
  ASSERT_TRUE(add_comment(db, second, CommentAuthor::User, "ano", {}, 3));
  auto prompt = build_tasks_prompt(dir.path(), selection::States{}, "en").value();
  const auto& text = prompt.text;
  EXPECT_LE(text.size(), frame::kMaxBody - 1024);
  EXPECT_GE(text.size(), frame::kMaxBody - 2048);
  // The length of the run of `c` that starts at `from`.
  auto run = [&](std::size_t from, char c) {
    std::size_t end = from;
    while (end < text.size() && text[end] == c) ++end;
    return end - from;
  };
  auto task_line = text.find(fmt::format("- [{}] a", first));
  auto comment_line = text.find(fmt::format("\n- [{}] krátký\n  - agent: c", second));
  ASSERT_NE(task_line, std::string::npos);
  ASSERT_NE(comment_line, std::string::npos);
  auto as = run(task_line + fmt::format("- [{}] ", first).size(), 'a');
  auto cs = run(comment_line + fmt::format("\n- [{}] krátký\n  - agent: ", second).size(), 'c');
  EXPECT_LT(as, 600u * 1024);
  EXPECT_EQ(as, cs);
  EXPECT_NE(text.find("a\u2026\n"), std::string::npos);
  EXPECT_NE(text.find("c\u2026\n  - user: ano\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("`vemor-server comment <number> \"text\"`.\n"));
  EXPECT_EQ(prompt.batch.size(), 2u);
}

// One upload named many times stores its path as many times: a task or a
// comment can have more picture lines than the log takes. The Agent still
// reads every task's text and comment whole, the first picture lines, and
// where the full record lies.
TEST(TasksPrompt, MorePictureLinesThanTheLogTakesKeepTheTextsWhole) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  const std::vector<std::string> many(30000, ".vemor/images/rucni-1765938782-1-1a2b3c4d5e6f7a8b.png");
  auto first = add_task(db, "oprav zarovnání", TaskState::Todo, {}, many);
  auto second = add_task(db, "přidej export");
  ASSERT_TRUE(add_comment(db, second, CommentAuthor::User, "chybí CSV", many, 2));
  auto prompt = build_tasks_prompt(dir.path(), selection::States{}, "en").value();
  const auto& text = prompt.text;
  EXPECT_LE(text.size(), frame::kMaxBody - 1024);
  auto picture = fmt::format("  - image: {}\n", many[0]);
  EXPECT_NE(text.find(fmt::format("- [{}] oprav zarovnání\n{}", first, picture)), std::string::npos);
  EXPECT_NE(text.find(fmt::format("- [{}] přidej export\n  - user: chybí CSV\n    - image: {}\n", second, many[0])),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("`vemor-server comment <number> \"text\"`.\n"));
}

TEST(TasksPrompt, FiveGoOutLowestOrdFirstAndTheRestWaits) {
  TempDir dir;
  auto db = open_task_db(dir.path()).value();
  for (int i = 1; i <= 7; ++i) add_task(db, fmt::format("úkol {}", i));
  add_task(db, "jinde", TaskState::Backlog);
  auto prompt = build_tasks_prompt(dir.path(), selection::AllTodo{}, "en").value();
  EXPECT_EQ(ids(prompt.batch), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(prompt.rest), (std::vector<std::int64_t>{6, 7}));
  EXPECT_TRUE(prompt.text.starts_with("Do these tasks:\n\n- [1] úkol 1\n- [2] úkol 2\n"));

  // The queue keeps its order and drops tasks moved or gone since.
  ASSERT_TRUE(change_task_state(db, 6, TaskState::Done, 2));
  auto queued = build_tasks_prompt(dir.path(), selection::Queue{prompt.rest}, "en").value();
  EXPECT_EQ(ids(queued.batch), (std::vector<std::int64_t>{7}));
  EXPECT_TRUE(queued.text.starts_with("Solve this task:\n\n- [7] úkol 7\n"));
  ASSERT_TRUE(delete_task(db, 7));
  EXPECT_FALSE(build_tasks_prompt(dir.path(), selection::Queue{prompt.rest}, "en"));
  EXPECT_FALSE(build_tasks_prompt(dir.path(), selection::One{99}, "en"));
  EXPECT_FALSE(build_tasks_prompt(dir.path(), selection::States{{TaskState::Review}}, "en"));
}

}  // namespace
}  // namespace vemor::tasks
