#include "server/src/session/task_requests.h"

#include "platform/rt/task.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/server_state.h"
#include "server/src/session/task_handover.h"
#include "server/src/state/store.h"
#include "server/src/tasks/skills.h"
#include "server/src/tasks/tasks_control.h"

namespace vemor::session {

namespace {

namespace m = messages;
using tasks_control::Uploads;



// Takes every pending upload, leaving the table empty for everybody.
asio::awaitable<Uploads> take_uploads(std::shared_ptr<SessionShared> shared) {
  auto uploads = co_await shared->task_uploads.lock();
  Uploads taken = std::move(*uploads);
  uploads->clear();
  co_return taken;
}

asio::awaitable<void> serve_skills(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                                   m::SkillsRequest request) {
  auto project = shared->settings->working_dir;
  auto work = [project, request] {
    if (request.install) {
      auto installed = skills::install_skills(project, request.overwrite_changed);
      if (installed) return std::move(*installed);
      logger().warn("skills: installing failed — {}", installed.error().joined());
    }
    return skills::skill_states(project);
  };
  auto states = co_await rt::blocking(std::move(work));
  send_control(outgoing, m::SkillsState{std::move(states)});
}

asio::awaitable<void> serve_plain(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                                  m::ControlMessage message) {
  auto project = shared->settings->working_dir;
  auto now = static_cast<std::int64_t>(unix_now());
  auto work = [project, message = std::move(message), now] {
    return tasks_control::handle_task_request(project, message, now);
  };
  auto frames = co_await rt::blocking(std::move(work));
  if (!frames) {
    logger().warn("úkoly: {}", frames.error().joined());
    co_return;
  }
  for (auto& frame : *frames) queue_frame(outgoing, std::move(frame));
}

asio::awaitable<void> serve_create(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                                   m::TasksCreate create) {
  auto conversation = optional_conversation_id(create.conversation);
  if (create.origin == m::TaskOrigin::Prompt && conversation) {
    // The Client turned this turn's Prompt into tasks: the Agent's plan of
    // the turn becomes none. Only a Conversation that exists has a turn
    // whose end removes the mark; one for any other would stay for good.
    bool exists = false;
    {
      auto store = co_await shared->store.lock();
      exists = store->conversation(*conversation) != nullptr;
    }
    if (exists) {
      auto plans = co_await shared->turn_plans.lock();
      (*plans)[*conversation].tasks_made = true;
    }
  }
  auto now = static_cast<std::int64_t>(unix_now());
  std::vector<std::string> attachments;
  if (conversation) {
    auto latest = co_await shared->prompt_attachments.lock();
    if (auto found = latest->find(*conversation); found != latest->end()) attachments = found->second;
  }
  Uploads uploads;
  if (create.origin == m::TaskOrigin::Manual) uploads = co_await take_uploads(shared);

  auto project = shared->settings->working_dir;
  auto work = [project, create = std::move(create), attachments = std::move(attachments), uploads = std::move(uploads),
               now] {
    return tasks_control::save_new_task_images(project, create.conversation, create.context, create.items,
                                               create.origin, attachments, uploads, now);
  };
  auto saved = co_await rt::blocking(std::move(work));
  if (!saved) {
    logger().warn("úkoly: {}", saved.error().joined());
    co_return;
  }
  send_control(outgoing, m::TasksChanged{});
}

asio::awaitable<void> serve_comment(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing,
                                    m::TaskCommentAdd add) {
  auto now = static_cast<std::int64_t>(unix_now());
  Uploads uploads;
  if (!add.images.empty()) uploads = co_await take_uploads(shared);
  auto project = shared->settings->working_dir;
  auto task = add.task;
  auto work = [project, add = std::move(add), uploads = std::move(uploads), now] {
    return tasks_control::comment_from_client(project, add.task, add.text, add.images, uploads, now);
  };
  auto comments = co_await rt::blocking(std::move(work));
  if (!comments) {
    logger().warn("komentář: {}", comments.error().joined());
    co_return;
  }
  send_control(outgoing, tasks_control::comments_reply(task, std::move(*comments)));
}

asio::awaitable<void> serve_edit(std::shared_ptr<SessionShared> shared, OutgoingSender outgoing, m::TaskEdit edit) {
  auto now = static_cast<std::int64_t>(unix_now());
  Uploads uploads;
  if (!edit.images.empty()) uploads = co_await take_uploads(shared);
  auto project = shared->settings->working_dir;
  auto task = edit.task;
  auto work = [project, edit = std::move(edit), uploads = std::move(uploads), now] {
    return tasks_control::edit_task_or_comment(project, edit.task, edit.comment, edit.text, edit.keep, edit.images,
                                               uploads, now);
  };
  auto edited = co_await rt::blocking(std::move(work));
  if (!edited) {
    logger().warn("úprava úkolu: {}", edited.error().joined());
    co_return;
  }
  if (*edited) send_control(outgoing, tasks_control::comments_reply(task, std::move(**edited)));
  send_control(outgoing, m::TasksChanged{});
}

asio::awaitable<void> serve_upload(std::shared_ptr<SessionShared> shared, m::TaskUploadChunk chunk) {
  auto uploads = co_await shared->task_uploads.lock();
  add_upload_chunk(*uploads, std::move(chunk));
}

}  // namespace

void add_upload_chunk(std::unordered_map<std::uint32_t, Bytes>& uploads, messages::TaskUploadChunk chunk) {
  if (!uploads.contains(chunk.upload) && uploads.size() >= kTaskUploadsCountLimit) {
    logger().warn("úkoly: obrázek {} je přes mez, zahazuju", chunk.upload);
    return;
  }
  auto& entry = uploads[chunk.upload];
  // A fresh buffer: a cleared one would keep the room of what came before,
  // which the bound below counts no more.
  if (chunk.order == 0) entry = Bytes();
  std::size_t total = 0;
  for (const auto& [number, data] : uploads) total += data.size();
  if (entry.size() + chunk.data.size() > tasks_control::kUploadLimit ||
      total + chunk.data.size() > kTaskUploadsTotalLimit) {
    logger().warn("úkoly: obrázek {} je přes mez, zahazuju", chunk.upload);
    uploads.erase(chunk.upload);
    return;
  }
  entry.insert(entry.end(), chunk.data.begin(), chunk.data.end());
  if (chunk.end) logger().debug("úkoly: obrázek {} má {} B", chunk.upload, entry.size());
}

bool is_task_request(const messages::ControlMessage& message) {
  return std::visit(
      [](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        return std::is_same_v<T, m::SkillsRequest> || std::is_same_v<T, m::TasksRequest> ||
               std::is_same_v<T, m::TaskLabel> || std::is_same_v<T, m::TaskUpdate> ||
               std::is_same_v<T, m::TaskDelete> || std::is_same_v<T, m::TaskReorder> ||
               std::is_same_v<T, m::TaskCommentsRequest> || std::is_same_v<T, m::TaskHistoryRequest> ||
               std::is_same_v<T, m::TasksCreate> || std::is_same_v<T, m::TaskCommentAdd> ||
               std::is_same_v<T, m::TaskEdit> || std::is_same_v<T, m::TaskUploadChunk> ||
               std::is_same_v<T, m::TasksDispatch>;
      },
      message);
}

asio::awaitable<Result<void>> serve_task_request(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                                 OutgoingSender outgoing, messages::ControlMessage message) {
  if (auto* dispatch = std::get_if<m::TasksDispatch>(&message)) {
    // A hand-over that cannot be placed (its Conversation deleted by another
    // phone meanwhile) fails this request alone; the stream goes on.
    auto handed = co_await dispatch_tasks(shared, std::move(fingerprint), std::move(*dispatch));
    if (!handed) logger().warn("úkoly: {}", handed.error().joined());
    co_return Result<void>();
  }
  if (auto* request = std::get_if<m::SkillsRequest>(&message)) {
    co_await serve_skills(shared, outgoing, *request);
  } else if (auto* create = std::get_if<m::TasksCreate>(&message)) {
    co_await serve_create(shared, outgoing, std::move(*create));
  } else if (auto* add = std::get_if<m::TaskCommentAdd>(&message)) {
    co_await serve_comment(shared, outgoing, std::move(*add));
  } else if (auto* edit = std::get_if<m::TaskEdit>(&message)) {
    co_await serve_edit(shared, outgoing, std::move(*edit));
  } else if (auto* chunk = std::get_if<m::TaskUploadChunk>(&message)) {
    co_await serve_upload(shared, std::move(*chunk));
  } else {
    co_await serve_plain(shared, outgoing, std::move(message));
  }
  co_return Result<void>();
}

}  // namespace vemor::session
