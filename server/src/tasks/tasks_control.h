// The Client's task requests as the task list serves them: which store
// operations run, what goes back to the asking Client and what is logged.
// Every request opens the project's database itself and drops it when done.
// Everything here blocks (SQLite, image files): the session runs it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/src/messages/control.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "server/src/tasks/db.h"
#include "server/src/tasks/prompt.h"
#include "server/src/tasks/store.h"

namespace vemor::tasks_control {

// Upload number to the bytes received so far.
using Uploads = std::unordered_map<std::uint32_t, Bytes>;

// The largest upload kept (20 MiB); one byte more and it is dropped.
inline constexpr std::size_t kUploadLimit = 20'971'520;

// A task number from the wire: numbers above the signed 64-bit range name no task.
std::optional<std::int64_t> task_number(std::uint64_t wire);

// Wire forms: negative numbers from the database go out as 0.
messages::TaskInfo to_wire(const tasks::TaskInfo& task);
messages::TaskCommentInfo to_wire(const tasks::TaskComment& comment);
messages::TaskMove to_wire(const tasks::TaskMove& move);

// The TaskComments of a thread as one frame of the Client holds it: a thread
// too long for one (the Agent's comments may be long reports) keeps every
// comment, with the longest texts shortened, or else the longest lists of
// pictures cut to their first paths; one of more comments than a frame holds
// even so keeps its first comments whole, as many as fit.
messages::TaskComments comments_reply(std::uint64_t task, std::vector<messages::TaskCommentInfo> comments);

// open_task_db; a failure is logged ("úkoly: databázi nejde otevřít — …").
std::optional<tasks::TaskDb> open_task_db_logged(const std::filesystem::path& project);

// TasksRequest, TaskLabel, TaskUpdate, TaskDelete, TaskReorder,
// TaskCommentsRequest and TaskHistoryRequest: the encoded reply frames (none
// or one). Any other message gives none.
Result<std::vector<Bytes>> handle_task_request(const std::filesystem::path& project,
                                               const messages::ControlMessage& message, std::int64_t now);

// One image reference of a new task: the upload of that number when the
// table holds it, else the n-th attachment of the Conversation's latest
// Prompt (0 counts as 1). The stored path, or nothing.
std::optional<std::string> save_task_image(const Uploads& uploads, const std::vector<std::string>& attachments,
                                           const std::filesystem::path& project, std::uint32_t reference,
                                           std::int64_t now);
// The data of one comment upload, stored under upload number 0.
std::optional<std::string> save_comment_image(ByteView data, const std::filesystem::path& project, std::int64_t now);

// TasksCreate: every item becomes a task; the first failing insert ends the
// request (those before it stay).
Result<void> save_new_task_images(const std::filesystem::path& project, const std::string& conversation,
                                  const std::string& context, const std::vector<messages::NewTaskInfo>& items,
                                  messages::TaskOrigin origin, const std::vector<std::string>& attachments,
                                  const Uploads& uploads, std::int64_t now);

// TaskCommentAdd: the person's comment (trimmed; with the stored images);
// then the task's thread.
Result<std::vector<messages::TaskCommentInfo>> comment_from_client(const std::filesystem::path& project,
                                                                   std::uint64_t task, const std::string& text,
                                                                   const std::vector<std::uint32_t>& images,
                                                                   const Uploads& uploads, std::int64_t now);

// TaskEdit: the task's text and images (comment 0), or one of the person's
// comments. Nothing for the task, the thread after a comment edit.
Result<std::optional<std::vector<messages::TaskCommentInfo>>> edit_task_or_comment(
    const std::filesystem::path& project, std::uint64_t task, std::uint64_t comment, const std::string& text,
    const std::vector<std::string>& keep, const std::vector<std::uint32_t>& images, const Uploads& uploads,
    std::int64_t now);

// The tasks handed over with a turn move to Review, unless gone or moved
// by the user since; failures are logged and the others still move.
void mark_tasks_for_review(const std::filesystem::path& project, const std::vector<tasks::TaskQueueEntry>& entries,
                           std::int64_t now);

// One Review task of origin Plan per plan item; failures are logged.
void tasks_from_plan(const std::filesystem::path& project, const std::string& conversation,
                     const std::vector<std::string>& items, std::int64_t now);

// The watchdog's next text: up to five Todo tasks, the rest not queued.
std::optional<tasks::TasksPrompt> next_tasks_prompt(const std::filesystem::path& project, std::string_view language);

}  // namespace vemor::tasks_control
