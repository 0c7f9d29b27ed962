#include "server/src/tasks/prompt.h"

#include <algorithm>

#include "kernel/src/frame.h"
#include "kernel/src/messages/fit.h"
#include "platform/text.h"
#include "server/src/cli/catalogue.h"
#include "server/src/tasks/tasks_control.h"

namespace vemor::tasks {

namespace {

// The most tasks one selection by state reads.
constexpr std::uint32_t kSelectionLimit = 500;

// The longest text: a frame's body, less room for the other fields of the
// event that logs the Prompt.
constexpr std::size_t kPromptTextLimit = frame::kMaxBody - 1024;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... F>
Overload(F...) -> Overload<F...>;

Result<std::vector<TaskInfo>> select(TaskDb& db, const TaskSelection& chosen) {
  return std::visit(
      Overload{
          [&](const selection::One& one) -> Result<std::vector<TaskInfo>> {
            std::vector<TaskInfo> out;
            if (auto task = TRY(get_task(db, one.id))) out.push_back(std::move(*task));
            return out;
          },
          [&](const selection::States& by_state) {
            auto states = by_state.states;
            if (states.empty()) states = {TaskState::Todo, TaskState::Returned};
            return list_tasks(db, states, kSelectionLimit, std::nullopt);
          },
          [&](const selection::AllTodo&) { return list_tasks(db, {TaskState::Todo}, kSelectionLimit, std::nullopt); },
          [&](const selection::Queue& queue) -> Result<std::vector<TaskInfo>> {
            // From the last entry to the first, so that after the reversal
            // below the tasks come in the queue's order. A task that is gone,
            // moved since, or unreadable drops out.
            std::vector<TaskInfo> out;
            for (auto entry = queue.entries.rbegin(); entry != queue.entries.rend(); ++entry) {
              auto task = get_task(db, entry->id);
              if (task && *task && (*task)->state == entry->state) out.push_back(std::move(**task));
            }
            return out;
          },
      },
      chosen);
}

std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

std::optional<TasksPrompt> build_tasks_prompt(const std::filesystem::path& project, const TaskSelection& chosen,
                                              std::string_view language) {
  const auto* table = catalogue::catalogue_for_language(language);
  auto db = tasks_control::open_task_db_logged(project);
  if (!db) return std::nullopt;
  auto selected = select(*db, chosen);
  if (!selected || selected->empty()) return std::nullopt;
  std::reverse(selected->begin(), selected->end());

  TasksPrompt prompt;
  auto batch_size = std::min(selected->size(), kBatchSize);
  for (size_t i = 0; i < selected->size(); ++i) {
    TaskQueueEntry entry{(*selected)[i].id, (*selected)[i].state};
    (i < batch_size ? prompt.batch : prompt.rest).push_back(entry);
  }

  // What the text shows of each task of the batch; a text cut to fit
  // below ends in "…".
  struct Shown {
    TaskInfo task;
    std::vector<TaskComment> comments;
  };
  std::vector<Shown> shown;
  for (size_t i = 0; i < batch_size; ++i) {
    Shown each{std::move((*selected)[i]), {}};
    if (auto comments = load_task_details(*db, each.task.id)) each.comments = std::move(*comments);
    for (auto& comment : each.comments) comment.text = one_line(comment.text);
    shown.push_back(std::move(each));
  }

  auto image = catalogue::translate_plain(table, "image");
  auto render = [&] {
    std::string text = catalogue::translate_plain(table, batch_size == 1 ? "Solve this task:" : "Do these tasks:");
    text += "\n\n";
    for (const auto& [task, comments] : shown) {
      if (task.label.empty()) {
        text += fmt::format("- [{}] {}\n", task.id, task.text);
      } else {
        text += fmt::format("- [{}] [{}] {}\n", task.id, task.label, task.text);
      }
      for (const auto& path : task.images) text += fmt::format("  - {}: {}\n", image, path);
      for (const auto& comment : comments) {
        auto author = catalogue::translate_plain(table, comment.author == CommentAuthor::User ? "user" : "agent");
        text += fmt::format("  - {}: {}\n", author, comment.text);
        for (const auto& path : comment.images) text += fmt::format("    - {}: {}\n", image, path);
      }
    }
    text += "\n";
    text += catalogue::translate_plain(
        table,
        "The full record of the tasks is in `.vemor/TASKS.md`; to reply to a task, run `vemor-server comment "
        "<number> \"text\"`.");
    text += "\n";
    // The tasks' texts are as they were stored (the comment command's as
    // typed); the Prompt goes into the Conversation's log, which holds UTF-8.
    if (!text::is_utf8(text)) text = text::to_valid_utf8(text);
    return text;
  };
  auto& text = prompt.text;
  // The Prompt is logged as one event, which a frame must hold: long texts
  // (the Agent's comments may be reports) are cut to one length, or else
  // the picture lines are, and the last line still points to the full record.
  std::vector<std::string*> texts;
  std::vector<std::vector<std::string>*> pictures;
  for (auto& [task, comments] : shown) {
    texts.push_back(&task.text);
    pictures.push_back(&task.images);
    for (auto& comment : comments) {
      texts.push_back(&comment.text);
      pictures.push_back(&comment.images);
    }
  }
  messages::shorten_texts_and_lists(texts, pictures, kPromptTextLimit, [&] {
    text = render();
    return text.size();
  });
  return prompt;
}

}  // namespace vemor::tasks
