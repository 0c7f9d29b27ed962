#include "server/src/tasks/tasks_control.h"

#include <algorithm>
#include <limits>

#include "kernel/src/messages/fit.h"
#include "platform/text.h"
#include "server/src/tasks/attachments.h"

namespace vemor::tasks_control {

namespace {

using messages::TaskState;
using tasks::logger;

constexpr std::uint32_t kLargestPage = 200;

std::uint64_t not_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::vector<std::string> valid_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& each : texts) out.push_back(text::to_valid_utf8(each));
  return out;
}

// The state of TaskUpdate's code: 1 to 5, 0 leaves it; any other value is Todo.
std::optional<TaskState> state_for_code(std::uint64_t code) {
  if (code == 0) return std::nullopt;
  if (code > 5) return TaskState::Todo;
  return static_cast<TaskState>(code - 1);
}

std::vector<messages::TaskCommentInfo> thread_to_wire(const std::vector<tasks::TaskComment>& comments) {
  std::vector<messages::TaskCommentInfo> out;
  out.reserve(comments.size());
  for (const auto& comment : comments) out.push_back(to_wire(comment));
  return out;
}

std::vector<Bytes> reply(messages::ControlMessage message) {
  std::vector<Bytes> frames;
  frames.push_back(messages::encode_control(message));
  return frames;
}

Result<std::vector<Bytes>> tasks_page(tasks::TaskDb& db, const messages::TasksRequest& request) {
  auto states = request.states;
  if (states.empty()) states = {TaskState::Backlog, TaskState::Todo, TaskState::Review, TaskState::Returned};
  auto size = std::clamp<std::uint32_t>(request.limit, 1, kLargestPage);
  // A cursor beyond the signed range lists from the top, as 0 does.
  std::optional<std::int64_t> before;
  if (request.before != 0) before = task_number(request.before);

  messages::TasksPage page;
  if (auto tasks = tasks::list_tasks(db, states, size + 1, before)) {
    if (tasks->size() > size) {
      tasks->resize(size);
      page.more = true;
    }
    for (const auto& task : *tasks) page.tasks.push_back(to_wire(task));
  } else {
    logger().warn("úkoly: čtení se nepovedlo, posílám prázdno — {}", tasks.error().joined());
  }
  if (auto counts = tasks::state_counts(db)) {
    for (const auto& [state, count] : *counts) page.counts.push_back({state, not_negative(count)});
  } else {
    logger().debug("počty úkolů: {}", counts.error().joined());
  }
  // Long tasks (each made from one long Prompt carries it as its context)
  // may not fit the Client's frame together: the page then holds the top
  // ones that do, and the Client goes on from the last of them. A single
  // task too large for a frame goes out alone with its longest texts
  // shortened, or its first pictures only, as a thread of comments does.
  auto all = std::move(page.tasks);
  auto more = page.more;
  auto encode = [&](std::size_t n) {
    page.tasks.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    page.more = more || n < all.size();
    return messages::encode_control(page);
  };
  auto fitted = messages::fit_frame(all.size(), encode);
  std::vector<Bytes> frames;
  if (fitted.kept > 0 || all.empty()) {
    frames.push_back(std::move(fitted.frame));
    return frames;
  }
  page.tasks.assign(all.begin(), all.begin() + 1);
  page.more = more || all.size() > 1;
  auto& top = page.tasks.front();
  messages::shorten_texts_and_lists({&top.text, &top.context, &top.label, &top.conversation}, {&top.images},
                                    frame::kMaxBody,
                                    [&] { return messages::body_size_or_max(messages::encode_control(page)); });
  frames.push_back(messages::encode_control(page));
  return frames;
}

template <class T>
T read_or_empty(Result<T> read) {
  if (read) return std::move(*read);
  logger().warn("úkoly: čtení se nepovedlo, posílám prázdno — {}", read.error().joined());
  return T{};
}

}  // namespace

std::optional<std::int64_t> task_number(std::uint64_t wire) {
  if (wire > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(wire);
}

// The database keeps texts as they came: the comment command's as typed,
// and a cloned project's whatever its bytes. The wire carries only UTF-8,
// which the Client checks.
messages::TaskInfo to_wire(const tasks::TaskInfo& task) {
  messages::TaskInfo out;
  out.id = not_negative(task.id);
  out.text = text::to_valid_utf8(task.text);
  out.state = task.state;
  out.context = text::to_valid_utf8(task.context);
  out.origin = task.origin;
  out.conversation = text::to_valid_utf8(task.conversation);
  out.created_at = not_negative(task.created_at);
  out.updated_at = not_negative(task.updated_at);
  out.ord = not_negative(task.ord);
  out.images = valid_texts(task.images);
  out.label = text::to_valid_utf8(task.label);
  return out;
}

messages::TaskCommentInfo to_wire(const tasks::TaskComment& comment) {
  return {not_negative(comment.id), valid_texts(comment.images), comment.author == tasks::CommentAuthor::User,
          text::to_valid_utf8(comment.text), not_negative(comment.at)};
}

messages::TaskComments comments_reply(std::uint64_t task, std::vector<messages::TaskCommentInfo> comments) {
  messages::ControlMessage reply = messages::TaskComments{task, std::move(comments)};
  auto& thread = std::get<messages::TaskComments>(reply);
  auto size = [&] { return messages::body_size_or_max(messages::encode_control(reply)); };
  if (size() <= frame::kMaxBody) return std::move(thread);
  // So many comments that they pass the frame even with every text and
  // list given way (an Agent told to comment in a loop): shortening could
  // not help, the thread keeps its first comments whole, as many as fit.
  {
    messages::TaskComments least{task, {}};
    least.items.reserve(thread.items.size());
    for (const auto& comment : thread.items) {
      least.items.push_back({comment.id, {}, comment.by_user, comment.text.empty() ? "" : "…", comment.at});
    }
    if (!messages::frame_fits(messages::encode_control(least))) {
      auto all = std::move(thread.items);
      auto fitted = messages::fit_frame(all.size(), [&](std::size_t n) {
        thread.items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        return messages::encode_control(reply);
      });
      // Not even the first fits whole: it goes alone, shortened below.
      auto kept = std::max<std::size_t>(fitted.kept, 1);
      logger().warn("komentář: do odpovědi se vejde {} z {}", kept, all.size());
      thread.items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept));
      if (fitted.kept > 0) return std::move(thread);
    }
  }
  std::vector<std::string*> texts;
  std::vector<std::vector<std::string>*> pictures;
  for (auto& comment : thread.items) {
    texts.push_back(&comment.text);
    pictures.push_back(&comment.images);
  }
  messages::shorten_texts_and_lists(texts, pictures, frame::kMaxBody, size);
  return std::move(thread);
}

messages::TaskMove to_wire(const tasks::TaskMove& move) { return {move.from, move.to, not_negative(move.at)}; }

std::optional<tasks::TaskDb> open_task_db_logged(const std::filesystem::path& project) {
  auto db = tasks::open_task_db(project);
  if (db) return std::move(*db);
  logger().warn("úkoly: databázi nejde otevřít — {}", db.error().joined());
  return std::nullopt;
}

Result<std::vector<Bytes>> handle_task_request(const std::filesystem::path& project,
                                               const messages::ControlMessage& message, std::int64_t now) {
  namespace m = messages;
  auto db = open_task_db_logged(project);
  if (!db) {
    if (std::holds_alternative<m::TasksRequest>(message)) return reply(m::TasksPage{});
    if (const auto* request = std::get_if<m::TaskCommentsRequest>(&message)) {
      return reply(m::TaskComments{request->task, {}});
    }
    if (const auto* request = std::get_if<m::TaskHistoryRequest>(&message)) {
      return reply(m::TaskHistory{request->id, {}});
    }
    return std::vector<Bytes>();
  }

  if (const auto* request = std::get_if<m::TasksRequest>(&message)) return tasks_page(*db, *request);
  if (const auto* label = std::get_if<m::TaskLabel>(&message)) {
    if (auto id = task_number(label->id)) TRY(tasks::set_task_label(*db, *id, label->label, now));
    return reply(m::TasksChanged{});
  }
  if (const auto* update = std::get_if<m::TaskUpdate>(&message)) {
    if (auto id = task_number(update->id)) {
      if (update->text) TRY(tasks::set_task_text(*db, *id, *update->text, now));
      if (auto state = state_for_code(update->state)) TRY(tasks::change_task_state(*db, *id, *state, now));
    }
    return reply(m::TasksChanged{});
  }
  if (const auto* deleted = std::get_if<m::TaskDelete>(&message)) {
    if (auto id = task_number(deleted->id)) TRY(tasks::delete_task(*db, *id));
    return reply(m::TasksChanged{});
  }
  if (const auto* reorder = std::get_if<m::TaskReorder>(&message)) {
    if (auto id = task_number(reorder->id)) {
      auto after = reorder->after == 0 ? std::nullopt : task_number(reorder->after);
      TRY(tasks::reorder_tasks(*db, *id, after, now));
    }
    return reply(m::TasksChanged{});
  }
  if (const auto* request = std::get_if<m::TaskCommentsRequest>(&message)) {
    std::vector<m::TaskCommentInfo> comments;
    if (auto id = task_number(request->task))
      comments = thread_to_wire(read_or_empty(tasks::load_task_details(*db, *id)));
    return reply(comments_reply(request->task, std::move(comments)));
  }
  if (const auto* request = std::get_if<m::TaskHistoryRequest>(&message)) {
    std::vector<m::TaskMove> moves;
    if (auto id = task_number(request->id)) {
      for (const auto& move : read_or_empty(tasks::task_history(*db, *id))) moves.push_back(to_wire(move));
    }
    // A task moved back and forth for long has more history than a frame
    // holds: the newest moves, which come first, as many as fit.
    m::TaskHistory history{request->id, {}};
    auto fitted = m::fit_frame(moves.size(), [&](std::size_t n) {
      history.moves.assign(moves.begin(), moves.begin() + static_cast<std::ptrdiff_t>(n));
      return m::encode_control(history);
    });
    std::vector<Bytes> frames;
    frames.push_back(std::move(fitted.frame));
    return frames;
  }
  return std::vector<Bytes>();
}

std::optional<std::string> save_task_image(const Uploads& uploads, const std::vector<std::string>& attachments,
                                           const std::filesystem::path& project, std::uint32_t reference,
                                           std::int64_t now) {
  if (auto upload = uploads.find(reference); upload != uploads.end()) {
    auto stored = attachments::store_image_file(project, reference, upload->second, now);
    if (stored) return std::move(*stored);
    logger().warn("úkoly: nahraný obrázek nejde uložit — {}", stored.error().joined());
    return std::nullopt;
  }
  auto index = static_cast<std::size_t>(std::max<std::uint32_t>(reference, 1) - 1);
  if (index >= attachments.size()) return std::nullopt;
  auto copied = attachments::image_file_name(project, attachments[index]);
  if (copied) return std::move(*copied);
  logger().warn("úkoly: přílohu {} nejde uložit k projektu — {}", attachments[index], copied.error().joined());
  return std::nullopt;
}

std::optional<std::string> save_comment_image(ByteView data, const std::filesystem::path& project, std::int64_t now) {
  auto stored = attachments::store_image_file(project, 0, data, now);
  if (stored) return std::move(*stored);
  logger().warn("komentář: obrázek nejde uložit — {}", stored.error().joined());
  return std::nullopt;
}

Result<void> save_new_task_images(const std::filesystem::path& project, const std::string& conversation,
                                  const std::string& context, const std::vector<messages::NewTaskInfo>& items,
                                  messages::TaskOrigin origin, const std::vector<std::string>& attachments,
                                  const Uploads& uploads, std::int64_t now) {
  auto db = open_task_db_logged(project);
  if (!db) return {};
  for (const auto& item : items) {
    tasks::NewTask task;
    task.text = item.text;
    task.context = context;
    task.conversation = conversation;
    task.label = item.label;
    task.origin = origin;
    task.state = item.state;
    for (auto reference : item.images) {
      if (auto path = save_task_image(uploads, attachments, project, reference, now)) {
        task.images.push_back(std::move(*path));
      }
    }
    TRY(tasks::insert_task(*db, task, now));
  }
  return {};
}

Result<std::vector<messages::TaskCommentInfo>> comment_from_client(const std::filesystem::path& project,
                                                                   std::uint64_t task, const std::string& text,
                                                                   const std::vector<std::uint32_t>& images,
                                                                   const Uploads& uploads, std::int64_t now) {
  auto db = open_task_db_logged(project);
  if (!db) return std::vector<messages::TaskCommentInfo>();
  auto id = task_number(task);
  auto trimmed = text::trim(text);
  if (!id) {
    // Nothing can be written under a number no task can have.
    bool any_image = std::any_of(images.begin(), images.end(), [&](auto n) { return uploads.contains(n); });
    if (!trimmed.empty() || any_image) return failf("úkol {} v tomhle projektu není", task);
    return std::vector<messages::TaskCommentInfo>();
  }
  std::vector<std::string> stored;
  for (auto number : images) {
    auto upload = uploads.find(number);
    if (upload == uploads.end()) continue;
    if (auto path = save_comment_image(upload->second, project, now)) stored.push_back(std::move(*path));
  }
  if (!trimmed.empty() || !stored.empty()) {
    TRY(tasks::add_comment(*db, *id, tasks::CommentAuthor::User, trimmed, stored, now));
  }
  return thread_to_wire(TRY(tasks::load_task_details(*db, *id)));
}

Result<std::optional<std::vector<messages::TaskCommentInfo>>> edit_task_or_comment(
    const std::filesystem::path& project, std::uint64_t task, std::uint64_t comment, const std::string& text,
    const std::vector<std::string>& keep, const std::vector<std::uint32_t>& images, const Uploads& uploads,
    std::int64_t now) {
  using Outcome = std::optional<std::vector<messages::TaskCommentInfo>>;
  auto db = open_task_db_logged(project);
  if (!db) return Outcome();
  auto task_id = task_number(task);
  auto comment_id = comment == 0 ? std::optional<std::int64_t>(0) : task_number(comment);

  std::vector<std::string> current;
  bool found = false;
  if (task_id && comment == 0) {
    if (auto existing = TRY(tasks::get_task(*db, *task_id))) {
      current = std::move(existing->images);
      found = true;
    }
  } else if (task_id && comment_id) {
    for (auto& entry : TRY(tasks::load_task_details(*db, *task_id))) {
      if (entry.id == *comment_id) {
        current = std::move(entry.images);
        found = true;
        break;
      }
    }
  }

  std::vector<std::string> next;
  for (const auto& path : keep) {
    bool had = std::find(current.begin(), current.end(), path) != current.end();
    bool listed = std::find(next.begin(), next.end(), path) != next.end();
    if (had && !listed) next.push_back(path);
  }
  for (auto number : images) {
    auto upload = uploads.find(number);
    if (upload == uploads.end()) continue;
    auto stored = attachments::store_image_file(project, number, upload->second, now);
    if (stored) {
      next.push_back(std::move(*stored));
    } else {
      logger().warn("úprava: obrázek nejde uložit — {}", stored.error().joined());
    }
  }
  auto trimmed = text::trim(text);

  if (comment == 0) {
    if (!trimmed.empty() && found) TRY(tasks::edit_task_text_images(*db, *task_id, trimmed, next, now));
    return Outcome();
  }
  if (!task_id) return Outcome(std::vector<messages::TaskCommentInfo>());
  if ((!trimmed.empty() || !next.empty()) && comment_id) {
    TRY(tasks::edit_comment(*db, *task_id, *comment_id, trimmed, next, now));
  }
  return Outcome(thread_to_wire(TRY(tasks::load_task_details(*db, *task_id))));
}

void mark_tasks_for_review(const std::filesystem::path& project, const std::vector<tasks::TaskQueueEntry>& entries,
                           std::int64_t now) {
  auto db = open_task_db_logged(project);
  if (!db) return;
  for (const auto& entry : entries) {
    // Only a task still where it was handed over; checked in the move's own
    // transaction, so that a phone's move committed after a separate read
    // (to Done, say) is not overwritten.
    auto moved = tasks::change_task_state(*db, entry.id, TaskState::Review, now, entry.state);
    if (!moved) logger().warn("úkoly: přesun {} do K ověření selhal — {}", entry.id, moved.error().joined());
  }
}

void tasks_from_plan(const std::filesystem::path& project, const std::string& conversation,
                     const std::vector<std::string>& items, std::int64_t now) {
  auto db = open_task_db_logged(project);
  if (!db) return;
  for (const auto& item : items) {
    tasks::NewTask task;
    task.text = item;
    task.conversation = conversation;
    task.origin = messages::TaskOrigin::Plan;
    task.state = TaskState::Review;
    if (auto inserted = tasks::insert_task(*db, task, now); !inserted) {
      logger().warn("úkoly: z plánu nejde založit {} — {}", item, inserted.error().joined());
    }
  }
}

std::optional<tasks::TasksPrompt> next_tasks_prompt(const std::filesystem::path& project, std::string_view language) {
  auto prompt = tasks::build_tasks_prompt(project, tasks::selection::AllTodo{}, language);
  if (prompt) prompt->rest.clear();
  return prompt;
}

}  // namespace vemor::tasks_control
