// Control messages of the task list: tasks with a state, a label, images,
// comments and a history of state moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/src/messages/common.h"
#include "platform/bytes.h"

namespace vemor::messages {

enum class TaskState : std::uint8_t { Backlog, Todo, Review, Returned, Done };
template <>
struct EnumNames<TaskState> {
  static constexpr std::string_view names[] = {"Backlog", "Todo", "Review", "Returned", "Done"};
};

enum class TaskOrigin : std::uint8_t { Prompt, Plan, Manual };
template <>
struct EnumNames<TaskOrigin> {
  static constexpr std::string_view names[] = {"Prompt", "Plan", "Manual"};
};

struct TaskInfo {
  std::uint64_t id = 0;
  std::string text;
  TaskState state = TaskState::Todo;
  std::string context;
  TaskOrigin origin = TaskOrigin::Manual;
  std::string conversation;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t ord = 0;  // higher is listed first
  std::vector<std::string> images;
  std::string label;
  bool operator==(const TaskInfo&) const = default;
};

struct NewTaskInfo {
  std::string text;
  TaskState state = TaskState::Todo;
  std::vector<std::uint32_t> images;  // upload numbers
  std::string label;
  bool operator==(const NewTaskInfo&) const = default;
};

// One state move; no `from` for the move that created the task.
struct TaskMove {
  std::optional<TaskState> from;
  TaskState to = TaskState::Todo;
  std::uint64_t at = 0;
  bool operator==(const TaskMove&) const = default;
};

struct TaskCommentInfo {
  std::uint64_t id = 0;
  std::vector<std::string> images;
  bool by_user = false;
  std::string text;
  std::uint64_t at = 0;
  bool operator==(const TaskCommentInfo&) const = default;
};

struct TaskStateCount {
  TaskState state = TaskState::Backlog;
  std::uint64_t count = 0;
  bool operator==(const TaskStateCount&) const = default;
};

struct TasksRequest {
  std::vector<TaskState> states;  // empty: every state but Done
  std::uint32_t limit = 0;
  std::uint64_t before = 0;  // paging cursor: 0 for the first page
  bool operator==(const TasksRequest&) const = default;
};
struct TasksPage {
  std::vector<TaskInfo> tasks;
  bool more = false;
  std::vector<TaskStateCount> counts;
  bool operator==(const TasksPage&) const = default;
};
struct TaskLabel {
  std::uint64_t id = 0;
  std::string label;
  bool operator==(const TaskLabel&) const = default;
};
struct TasksCreate {
  std::string conversation;
  std::string context;
  std::vector<NewTaskInfo> items;
  TaskOrigin origin = TaskOrigin::Prompt;
  bool operator==(const TasksCreate&) const = default;
};
// state 0 leaves the state; text, when present, replaces the task's text.
struct TaskUpdate {
  std::uint64_t id = 0;
  std::uint64_t state = 0;
  std::optional<std::string> text;
  bool operator==(const TaskUpdate&) const = default;
};
struct TaskDelete {
  std::uint64_t id = 0;
  bool operator==(const TaskDelete&) const = default;
};
struct TaskReorder {
  std::uint64_t id = 0;
  std::uint64_t after = 0;  // 0: first
  bool operator==(const TaskReorder&) const = default;
};
struct TaskCommentAdd {
  std::uint64_t task = 0;
  std::string text;
  std::vector<std::uint32_t> images;
  bool operator==(const TaskCommentAdd&) const = default;
};
struct TaskCommentsRequest {
  std::uint64_t task = 0;
  bool operator==(const TaskCommentsRequest&) const = default;
};
// comment 0 edits the task itself.
struct TaskEdit {
  std::uint64_t task = 0;
  std::uint64_t comment = 0;
  std::string text;
  std::vector<std::string> keep;
  std::vector<std::uint32_t> images;
  bool operator==(const TaskEdit&) const = default;
};
// order 0 starts the upload anew.
struct TaskUploadChunk {
  std::uint32_t upload = 0;
  std::uint32_t order = 0;
  Bytes data;
  bool end = false;
  bool operator==(const TaskUploadChunk&) const = default;
};
struct TaskComments {
  std::uint64_t task = 0;
  std::vector<TaskCommentInfo> items;
  bool operator==(const TaskComments&) const = default;
};
struct TasksChanged {
  bool operator==(const TasksChanged&) const = default;
};
struct TaskHistoryRequest {
  std::uint64_t id = 0;
  bool operator==(const TaskHistoryRequest&) const = default;
};
struct TaskHistory {
  std::uint64_t id = 0;
  std::vector<TaskMove> moves;  // newest first
  bool operator==(const TaskHistory&) const = default;
};
// task 0: every task in `states`.
struct TasksDispatch {
  std::string conversation;
  std::uint64_t task = 0;
  std::vector<TaskState> states;
  bool operator==(const TasksDispatch&) const = default;
};

}  // namespace vemor::messages
