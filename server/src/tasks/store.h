// The task store: every operation on an open task database. Plain functions
// of the handle that keep nothing between calls; each one that changed
// something rewrites .vemor/TASKS.md before it returns. Task numbers are
// SQLite row ids (signed 64-bit); times are whole seconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/src/messages/control_tasks.h"
#include "platform/error.h"
#include "server/src/tasks/db.h"

namespace vemor::tasks {

using messages::TaskOrigin;
using messages::TaskState;

// One task as the store reads it.
struct TaskInfo {
  std::int64_t id = 0;
  std::string text;
  TaskState state = TaskState::Todo;
  std::string context;
  TaskOrigin origin = TaskOrigin::Manual;
  std::string conversation;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t ord = 0;
  // Filled only by the operations that say so.
  std::vector<std::string> images;
  std::string label;
  bool operator==(const TaskInfo&) const = default;
};

// One history entry; no `from` for the entry written at creation.
struct TaskMove {
  std::optional<TaskState> from;
  TaskState to = TaskState::Todo;
  std::int64_t at = 0;
  bool operator==(const TaskMove&) const = default;
};

enum class CommentAuthor { User, Agent };

struct TaskComment {
  std::int64_t id = 0;
  CommentAuthor author = CommentAuthor::User;
  std::string text;
  std::int64_t at = 0;
  std::vector<std::string> images;
  bool operator==(const TaskComment&) const = default;
};

// What a caller gives to create a task.
struct NewTask {
  std::string text;
  std::string context;
  std::string conversation;
  std::vector<std::string> images;  // already stored in the project
  std::string label;
  TaskOrigin origin = TaskOrigin::Manual;
  TaskState state = TaskState::Todo;
};

// "backlog", "todo", "review", "returned", "done".
std::string_view state_text(TaskState state);
std::optional<TaskState> parse_task_state(std::string_view text);
// "prompt", "plan", "manual".
std::string_view origin_text(TaskOrigin origin);
std::optional<TaskOrigin> parse_task_origin(std::string_view text);

// The largest page: every task.
inline constexpr std::uint32_t kAllTasks = 4294967295u;

Result<std::optional<TaskInfo>> get_task(TaskDb& db, std::int64_t id);
Result<std::vector<std::string>> task_images(TaskDb& db, std::int64_t id);
// Tasks of the states, highest `ord` first, strictly below `before`, at most
// `limit`; without images. No states: empty, without touching the database.
Result<std::vector<TaskInfo>> list_tasks_page(TaskDb& db, const std::vector<TaskState>& states, std::uint32_t limit,
                                              std::optional<std::int64_t> before);
// The same page, each task with its images.
Result<std::vector<TaskInfo>> list_tasks(TaskDb& db, const std::vector<TaskState>& states, std::uint32_t limit,
                                         std::optional<std::int64_t> before);
// (state, count) in the query's order; unknown states are skipped.
Result<std::vector<std::pair<TaskState, std::int64_t>>> state_counts(TaskDb& db);
// Newest first.
Result<std::vector<TaskMove>> task_history(TaskDb& db, std::int64_t id);
// The comment thread, oldest first, each comment with its images.
Result<std::vector<TaskComment>> load_task_details(TaskDb& db, std::int64_t id);

// A new task at the top of the whole list, with one history entry.
Result<TaskInfo> insert_task(TaskDb& db, const NewTask& task, std::int64_t now);
// False for a missing task; the same state again writes nothing. With
// `only_from`, also false (and nothing written) for a task in another state:
// compared in the same transaction, so a change committed meanwhile stands.
Result<bool> change_task_state(TaskDb& db, std::int64_t id, TaskState state, std::int64_t now,
                               std::optional<TaskState> only_from = std::nullopt);
// Puts the task right below `after` (at the top without one, or when `after`
// is not found) and renumbers every task 1..n; a missing task is no error.
Result<void> reorder_tasks(TaskDb& db, std::int64_t id, std::optional<std::int64_t> after, std::int64_t now);
Result<bool> set_task_label(TaskDb& db, std::int64_t id, std::string_view label, std::int64_t now);
Result<bool> set_task_text(TaskDb& db, std::int64_t id, std::string_view text, std::int64_t now);
// Replaces text and the whole image list; false for a missing task.
Result<bool> edit_task_text_images(TaskDb& db, std::int64_t id, std::string_view text,
                                   const std::vector<std::string>& images, std::int64_t now);
// History, images and comments go with the task; image files stay.
Result<bool> delete_task(TaskDb& db, std::int64_t id);
// A missing task fails with SQLite's foreign key error.
Result<TaskComment> add_comment(TaskDb& db, std::int64_t task, CommentAuthor author, std::string_view text,
                                const std::vector<std::string>& images, std::int64_t now);
// Only the person's comments under the task named change.
Result<bool> edit_comment(TaskDb& db, std::int64_t task, std::int64_t comment, std::string_view text,
                          const std::vector<std::string>& images, std::int64_t now);

// The `comment` command's work: the Agent's comment under an existing task.
// Fails with "úkol {} v tomhle projektu není" when there is no such task.
Result<void> comment_as_agent(const std::filesystem::path& project, std::int64_t task, std::string_view text,
                              std::int64_t now);

}  // namespace vemor::tasks
