#include "server/src/tasks/projection.h"

#include "platform/fs.h"
#include "platform/fs_beneath.h"
#include "server/src/tasks/store.h"

namespace vemor::tasks {

namespace {

constexpr std::string_view kHeader =
    "# Úkoly projektu\n"
    "\n"
    "Vypisuje aplikace vemor. **Jen ke čtení** — tenhle soubor se při každé\n"
    "změně přepisuje celý, takže úpravy v něm zmizí. Stavy posouvá uživatel\n"
    "v aplikaci, ne Agent.\n";

struct Section {
  TaskState state;
  std::string_view heading;
};

// The order of the file, not of the enumeration.
constexpr Section kSections[] = {
    {TaskState::Todo, "TODO"},       {TaskState::Review, "K ověření"}, {TaskState::Returned, "Vráceno"},
    {TaskState::Backlog, "Backlog"}, {TaskState::Done, "Hotovo"},
};

std::string indent_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

Result<RowsByTask> rows_by_task(TaskDb& db, std::string_view sql) {
  auto statement = TRY(db.conn.prepare(sql));
  RowsByTask out;
  while (TRY(statement.step())) {
    auto number = TRY(statement.integer(0));
    out[number].push_back(TRY(statement.text(1)));
  }
  return out;
}

Result<std::string> render_tasks_projection(TaskDb& db) {
  std::string text(kHeader);
  auto task_images = TRY(rows_by_task(db, "SELECT task, path FROM task_image ORDER BY task, ord"));
  auto comment_images = TRY(rows_by_task(db, "SELECT comment, path FROM comment_image ORDER BY comment, ord"));

  std::unordered_map<std::int64_t, std::vector<TaskComment>> comments;
  {
    auto statement = TRY(db.conn.prepare("SELECT id, author, text, at, task FROM task_comment ORDER BY task, id"));
    while (TRY(statement.step())) {
      TaskComment comment;
      comment.id = TRY(statement.integer(0));
      comment.author = TRY(statement.text(1)) == "user" ? CommentAuthor::User : CommentAuthor::Agent;
      comment.text = TRY(statement.text(2));
      comment.at = TRY(statement.integer(3));
      auto task = TRY(statement.integer(4));
      if (auto images = comment_images.find(comment.id); images != comment_images.end()) {
        comment.images = std::move(images->second);
      }
      comments[task].push_back(std::move(comment));
    }
  }

  std::vector<std::vector<TaskInfo>> sections;
  std::size_t count = 0;
  for (const auto& section : kSections) {
    sections.push_back(TRY(list_tasks_page(db, {section.state}, kAllTasks, std::nullopt)));
    count += sections.back().size();
  }
  // Room for a task line and its first image and comment, so that the text
  // is seldom moved while it grows.
  text.reserve(text.size() + count * 192);
  for (size_t s = 0; s < std::size(kSections); ++s) {
    const auto& section = kSections[s];
    const auto& tasks = sections[s];
    if (tasks.empty()) continue;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "\n## {} ({})\n\n", section.heading, tasks.size());
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
      if (task->label.empty()) {
        fmt::format_to(out, "- [{}] {}\n", task->id, task->text);
      } else {
        fmt::format_to(out, "- [{}] [{}] {}\n", task->id, task->label, task->text);
      }
      if (auto images = task_images.find(task->id); images != task_images.end()) {
        for (const auto& path : images->second) fmt::format_to(out, "  - obrázek: {}\n", path);
      }
      auto thread = comments.find(task->id);
      if (thread == comments.end()) continue;
      for (const auto& comment : thread->second) {
        auto author = comment.author == CommentAuthor::User ? "uživatel" : "agent";
        fmt::format_to(out, "  - {}: {}\n", author, indent_lines(comment.text));
        for (const auto& path : comment.images) fmt::format_to(out, "    - obrázek: {}\n", path);
      }
    }
  }
  return text;
}

void write_tasks_projection(TaskDb& db) {
  if (db.project.empty()) return;
  // Rendered and written holding the database's write lock, released when
  // `held` goes (it writes nothing): a change that commits meanwhile waits,
  // so the last file written shows every change, and two writes never mix.
  // Without the lock (it did not come in time) the file is written as well.
  auto held = Transaction::begin(db.conn);
  if (!held) logger().warn("projekce úkolů se píše bez zámku databáze: {}", held.error().joined());
  auto text = render_tasks_projection(db);
  if (!text) {
    logger().warn("projekci úkolů se nepodařilo sestavit: {}", text.error().joined());
    return;
  }
  // The file lies in the project, which may come from anywhere: it is
  // reached without following a link, and only a regular file is written.
  // It takes its name only whole: the Agent reads it at any moment, and a
  // write in place that a full disk or a kill stops part way would leave a
  // list empty or cut off (a task, or a character, in two) until the next
  // change.
  auto path = db.project / ".vemor" / "TASKS.md";
  auto written = [&]() -> Result<void> {
    auto root = TRY(fs::open_root(db.project));
    auto folder = TRY(fs::open_beneath(root, {".vemor"}));
    return fs::write_replacing(folder, "TASKS.md", *text);
  }();
  if (!written) logger().warn("{} nejde zapsat: {}", path.string(), written.error().joined());
}

void refresh_tasks_projection(const std::filesystem::path& project) {
  if (!fs::exists(project / ".vemor" / "tasks.db")) return;
  auto db = open_task_db(project);
  if (!db) {
    logger().warn("projekce úkolů: databázi nejde otevřít: {}", db.error().joined());
    return;
  }
  write_tasks_projection(*db);
}

}  // namespace vemor::tasks
