// .vemor/TASKS.md: the whole task list rendered for the Agent, which reads it
// and answers through the `comment` command. Rewritten whole from the
// database after every change, so edits made in it vanish.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "server/src/tasks/db.h"

namespace vemor::tasks {

// The file's text as the database holds it now.
Result<std::string> render_tasks_projection(TaskDb& db);

// Writes TASKS.md in place (created or truncated), holding the database's
// write lock: writers take turns, and the last one shows every change. Call
// it outside a transaction. Never fails its caller:
// a failure is logged and the old file (or what the failed write left) stays.
// A handle without a project directory writes nothing.
void write_tasks_projection(TaskDb& db);

// Writes the list again from the project's task database, when it has one
// (none is made): a Server killed between a change's commit and its list
// left the file without that change. Never fails its caller.
void refresh_tasks_projection(const std::filesystem::path& project);

// For a query of two columns (a number, a text) and no parameters: the texts
// of each number, in row order.
using RowsByTask = std::unordered_map<std::int64_t, std::vector<std::string>>;
Result<RowsByTask> rows_by_task(TaskDb& db, std::string_view sql);

}  // namespace vemor::tasks
