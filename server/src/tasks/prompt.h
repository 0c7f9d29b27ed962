// Tasks handed to the Agent as a Prompt the Server writes: at most five per
// text, the rest kept as a queue for the following turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/src/conversation.h"
#include "kernel/src/messages/control_tasks.h"

namespace vemor::tasks {

using conversation::TaskQueueEntry;

// Which tasks to hand over.
namespace selection {
struct One {
  std::int64_t id = 0;
};
// No states: Todo and Returned.
struct States {
  std::vector<messages::TaskState> states;
};
struct AllTodo {};
struct Queue {
  std::vector<TaskQueueEntry> entries;
};
}  // namespace selection
using TaskSelection = std::variant<selection::One, selection::States, selection::AllTodo, selection::Queue>;

struct TasksPrompt {
  std::string text;
  // The tasks in the text, in its order.
  std::vector<TaskQueueEntry> batch;
  // The tasks selected beyond the first five, for later turns.
  std::vector<TaskQueueEntry> rest;
};

// At most five tasks in one text.
inline constexpr std::size_t kBatchSize = 5;

// The text for the selected tasks, lowest `ord` first, in the language's
// catalogue texts; nothing when no task is selected or the tasks cannot be
// read (only a database that does not open is logged).
std::optional<TasksPrompt> build_tasks_prompt(const std::filesystem::path& project, const TaskSelection& selection,
                                              std::string_view language);

}  // namespace vemor::tasks
