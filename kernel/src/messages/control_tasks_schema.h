// The wire tables of the task messages (included by the Control codec).
// Nothing in them is required: every task message reads, with defaults.
#pragma once

#include "kernel/src/messages/control_tasks.h"
#include "kernel/src/messages/wire.h"

namespace vemor::messages {

inline constexpr std::int64_t kTodo = static_cast<std::int64_t>(TaskState::Todo);
inline constexpr std::int64_t kManual = static_cast<std::int64_t>(TaskOrigin::Manual);

// `images` and `ord` swap places on the wire.
RECORD(TaskInfo,
       FIELD(id, 0, .required = true),
       FIELD(text, 1, .required = true),
       FIELD(state, 2, .def = kTodo),
       FIELD(context, 3),
       FIELD(origin, 4, .def = kManual),
       FIELD(conversation, 5),
       FIELD(created_at, 6),
       FIELD(updated_at, 7),
       FIELD(ord, 9),
       FIELD(images, 8),
       FIELD(label, 10));
// Upload numbers: only integers that fit 32 bits are kept.
RECORD(NewTaskInfo,
       FIELD(text, 0, .required = true),
       FIELD(state, 1, .def = kTodo),
       FIELD(images, 2, .exact = true),
       FIELD(label, 3));
// `from` 0 is none; states above 5 read as Todo.
RECORD(TaskMove,
       FIELD(from, 0, .unknown = kTodo),
       FIELD(to, 1, .required = true, .unknown = kTodo),
       FIELD(at, 2));
RECORD(TaskCommentInfo,
       FIELD(id, 0, .required = true),
       FIELD(images, 4),
       FIELD(by_user, 1, .as_int = true),
       FIELD(text, 2, .required = true),
       FIELD(at, 3));
// Only the five states count; other entries are skipped.
RECORD(TaskStateCount,
       FIELD(state, 0, .required = true),
       FIELD(count, 1, .required = true));

// In `states` lists other values than 1 to 5 read as Todo.
MESSAGE(TasksRequest, 23,
        FIELD(states, 1, .unknown = kTodo),
        FIELD(limit, 2),
        FIELD(before, 3));
MESSAGE(TasksPage, 24,
        FIELD(tasks, 1),
        FIELD(more, 2, .as_int = true),
        FIELD(counts, 3));
MESSAGE(TaskLabel, 37, FIELD(id, 1), FIELD(label, 2));
// Absent origin is a Prompt's; an unknown one Manual.
MESSAGE(TasksCreate, 25,
        FIELD(conversation, 1),
        FIELD(context, 2),
        FIELD(items, 3),
        FIELD(origin, 4, .unknown = kManual));
MESSAGE(TaskUpdate, 26,
        FIELD(id, 1),
        FIELD(state, 2),
        FIELD(text, 3));
MESSAGE(TaskDelete, 27, FIELD(id, 1));
MESSAGE(TaskReorder, 32, FIELD(id, 1), FIELD(after, 2));
MESSAGE(TaskCommentAdd, 33,
        FIELD(task, 1),
        FIELD(text, 2),
        FIELD(images, 3, .exact = true));
MESSAGE(TaskCommentsRequest, 34, FIELD(task, 1));
MESSAGE(TaskEdit, 40,
        FIELD(task, 1),
        FIELD(comment, 2),
        FIELD(text, 3),
        FIELD(keep, 4),
        FIELD(images, 5, .exact = true));
MESSAGE(TaskUploadChunk, 36,
        FIELD(upload, 1),
        FIELD(order, 2),
        FIELD(data, 3),
        FIELD(end, 4, .as_int = true));
MESSAGE(TaskComments, 35, FIELD(task, 1), FIELD(items, 2));
UNIT(TasksChanged, 28);
MESSAGE(TaskHistoryRequest, 29, FIELD(id, 1));
MESSAGE(TaskHistory, 30, FIELD(id, 1), FIELD(moves, 2));
MESSAGE(TasksDispatch, 31,
        FIELD(conversation, 1),
        FIELD(task, 2),
        FIELD(states, 3, .unknown = kTodo));

}  // namespace vemor::messages
