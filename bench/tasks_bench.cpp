// Figures of the task list with 10,000 tasks, each with one comment and one
// image, against the running Server and a phone on loopback: pages of 200
// (first and last) beside a Ping and sqlite3 running the same query; a
// change with its TASKS.md rewrite; a move in the list; the `comment`
// command beside sqlite3 running the same INSERT; the Server's memory
// before and after 1,000 page requests.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "server/src/tasks/projection.h"
#include "server/src/tasks/tasks_control.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace {

using namespace vemor;
using namespace vemor::testing;
namespace m = vemor::messages;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class F>
double timed_ms(F&& step) {
  auto start = Clock::now();
  step();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request and its answer; Server-wide notices in between are skipped.
int skipped = 0;
void exchange(Phone& phone, const m::ControlMessage& request) {
  if (!phone.control->send(request)) std::abort();
  while (true) {
    auto reply = phone.control->recv(std::chrono::seconds(30));
    if (!reply || !*reply) {
      std::fprintf(stderr, "no answer to %s\n", m::describe(request).c_str());
      std::abort();
    }
    if (std::holds_alternative<m::ServerState>(**reply) || std::holds_alternative<m::AgentInfo>(**reply)) {
      ++skipped;
      continue;
    }
    return;
  }
}

// Processor time (user and system) of the finished child processes so far, in ms.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long rss_kb(pid_t pid) {
  auto status = fs::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
  std::smatch match;
  if (std::regex_search(status, match, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return std::stol(match[1]);
  return -1;
}

// sqlite3's own timing of a statement (".timer on"), in milliseconds.
double sqlite_ms(const std::filesystem::path& db, const std::string& statement) {
  RunOptions script;
  script.stdin_text = ".timer on\n" + statement + "\n";
  auto result = run_program({"sqlite3", db.string()}, script);
  std::smatch match;
  if (!std::regex_search(result.out, match, std::regex(R"(Run Time: real ([0-9.]+))"))) return -1;
  return std::stod(match[1]) * 1e3;
}

}  // namespace

int main() {
  TempDir dir;
  auto project = dir / "project";
  auto db = project / ".vemor" / "tasks.db";
  std::filesystem::create_directories(project / ".vemor");

  // The schema comes from the Server's own first open; the rows from sqlite3.
  run_server({"comment", "1", "x", "--dir", project.string()});
  auto seeded = run_program(
      {"sqlite3", db.string(),
       fmt::format(
           "BEGIN;"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
           " INSERT INTO task (id, text, state, origin, created_at, updated_at, ord, label)"
           " SELECT i, 'Úkol číslo ' || i || ' s trochou textu, aby byl jako skutečný', "
           " CASE i % 5 WHEN 0 THEN 'done' WHEN 1 THEN 'review' ELSE 'todo' END,"
           " 'manual', 1700000000, 1700000000, i, CASE i % 3 WHEN 0 THEN 'bug' ELSE '' END FROM n;"
           "INSERT INTO task_history (task, from_state, to_state, at) SELECT id, NULL, state, 1700000000 FROM task;"
           "INSERT INTO task_image (task, ord, path) SELECT id, 0, '.vemor/images/rucni-1700000000-' || id || "
           "'-abcdef.png' FROM task;"
           "INSERT INTO task_comment (task, author, text, at) SELECT id, 'user', 'Komentář k úkolu ' || id, "
           "1700000001 FROM task;"
           "INSERT INTO comment_image (comment, ord, path) SELECT id, 0, '.vemor/images/rucni-1-0-1.png' FROM "
           "task_comment;"
           "COMMIT;",
           kTasks)});
  if (seeded.status != 0) {
    std::fprintf(stderr, "seeding failed: %s\n", seeded.err.c_str());
    return 1;
  }

  {
    auto handle = tasks::open_task_db(project).value();
    std::vector<double> render;
    for (int i = 0; i < 10; ++i) render.push_back(timed_ms([&] { (void)tasks::render_tasks_projection(handle); }));
    std::vector<double> write;
    for (int i = 0; i < 10; ++i) write.push_back(timed_ms([&] { tasks::write_tasks_projection(handle); }));
    std::printf("TASKS.md built in process / written  : %7.2f ms / %.2f ms median of 10\n", median_ms(render),
                median_ms(write));
    // The rewrite as the Server makes it (the project's folder descriptor,
    // each step opened without following a link) beside the plain write by
    // path it replaced, of the same text.
    auto text = tasks::render_tasks_projection(handle).value();
    auto path = project / ".vemor" / "TASKS.md";
    std::vector<double> by_descriptor, by_path;
    for (int i = 0; i < 21; ++i) {
      by_descriptor.push_back(timed_ms([&] { tasks::write_tasks_projection(handle); }));
      by_path.push_back(timed_ms([&] {
        auto rendered = tasks::render_tasks_projection(handle);
        (void)fs::write_file(path, rendered.value_or(text));
      }));
    }
    std::printf("TASKS.md change, through the descriptor / by path: %7.2f ms / %.2f ms median of 21, ratio %.2f\n",
                median_ms(by_descriptor), median_ms(by_path), median_ms(by_path) / median_ms(by_descriptor));
    std::vector<double> page, opened;
    m::ControlMessage request = m::TasksRequest{{}, 200, 0};
    for (int i = 0; i < 50; ++i) {
      page.push_back(timed_ms([&] { (void)tasks_control::handle_task_request(project, request, 1); }));
      opened.push_back(timed_ms([&] { (void)tasks::open_task_db(project); }));
    }
    std::printf("first page in process / open alone   : %7.2f ms / %.2f ms median of 50\n", median_ms(page),
                median_ms(opened));
    // A page of one task: what every page costs whatever its size (the
    // open, the counts of all states).
    std::vector<double> tiny;
    m::ControlMessage one = m::TasksRequest{{}, 1, 0};
    for (int i = 0; i < 50; ++i) {
      tiny.push_back(timed_ms([&] { (void)tasks_control::handle_task_request(project, one, 1); }));
    }
    std::printf("page of 1 in process                 : %7.2f ms median of 50\n", median_ms(tiny));
  }

  if (std::getenv("TASKS_BENCH_RENDER_ONLY")) return 0;
  // An agent host that cannot start: nothing of a host reaches the phone.
  ServerProcess server(start_args(project, dir / "state"));
  // The phone keeps a thread per processor: its own layout is not measured.
  rt::Runtime rt(0);
  auto phone_id = identity::generate("phone").value();
  auto phone =
      connect_phone(rt, server.port(), server.fingerprint(), phone_id, pairing_token(server.pairing_code().value()));
  if (!phone.control) return 1;
  // Whatever the Server sends a new phone besides the greeting.
  while (true) {
    auto extra = phone.control->recv(std::chrono::milliseconds(500));
    if (!extra || !*extra) break;
    std::printf("(after Hello: %s)\n", m::describe(**extra).c_str());
  }

  constexpr int kSamples = 200;
  std::vector<double> ping, first, last, small;
  m::TasksRequest first_page{{}, 200, 0};
  m::TasksRequest one_task{{}, 1, 0};
  // The last page of the default states: the 200 lowest ords among them.
  auto cursor = std::stoull(run_program({"sqlite3", db.string(),
                                         "SELECT ord FROM task WHERE state != 'done' ORDER BY ord LIMIT 1 OFFSET 200"})
                                .out);
  m::TasksRequest last_page{{}, 200, cursor};
  for (int i = 0; i < kSamples; ++i) {
    ping.push_back(timed_ms([&] { exchange(phone, m::Ping{}); }));
    first.push_back(timed_ms([&] { exchange(phone, first_page); }));
    last.push_back(timed_ms([&] { exchange(phone, last_page); }));
    small.push_back(timed_ms([&] { exchange(phone, one_task); }));
  }
  // The page as the Server reads it (one index walk per state, merged) and
  // as one statement over all the states.
  constexpr const char* kColumns =
      "SELECT id, text, state, context, origin, conversation, created_at, updated_at, ord, label FROM task";
  auto page_sql = [&](const std::string& cursor_text) {
    std::string sql;
    for (const char* state : {"backlog", "todo", "review", "returned"}) {
      if (!sql.empty()) sql += " UNION ALL ";
      sql += fmt::format("SELECT * FROM ({} WHERE state = '{}' AND ({} IS NULL OR ord < {}) ORDER BY ord DESC LIMIT 201)",
                         kColumns, state, cursor_text, cursor_text);
    }
    return sql + " ORDER BY ord DESC LIMIT 201;";
  };
  auto single_sql = [&](const std::string& cursor_text) {
    return fmt::format(
        "{} WHERE state IN ('backlog','todo','review','returned') AND ({} IS NULL OR ord < {}) ORDER BY ord DESC "
        "LIMIT 201;",
        kColumns, cursor_text, cursor_text);
  };
  std::printf("tasks: %d, each with one comment and one image; load average %s", kTasks,
              fs::read_file("/proc/loadavg").value_or("?\n").c_str());
  std::printf("Ping round trip (reference)          : %7.2f ms median of %d\n", median_ms(ping), kSamples);
  std::printf("TasksRequest 1 (a page of one task)   : %7.2f ms median of %d\n", median_ms(small), kSamples);
  std::printf(
      "TasksRequest 200, first page         : %7.2f ms median of %d   sqlite3 same query: %.2f ms (one IN statement: "
      "%.2f ms)\n",
      median_ms(first), kSamples, sqlite_ms(db, page_sql("NULL")), sqlite_ms(db, single_sql("NULL")));
  std::printf(
      "TasksRequest 200, last page          : %7.2f ms median of %d   sqlite3 same query: %.2f ms (one IN statement: "
      "%.2f ms)\n",
      median_ms(last), kSamples, sqlite_ms(db, page_sql(std::to_string(cursor))),
      sqlite_ms(db, single_sql(std::to_string(cursor))));

  std::vector<double> update, reorder;
  for (int i = 0; i < 20; ++i) {
    update.push_back(timed_ms([&] {
      exchange(phone, m::TaskUpdate{static_cast<std::uint64_t>(100 + i), 0, fmt::format("Nový text {}", i)});
    }));
    reorder.push_back(timed_ms([&] { exchange(phone, m::TaskReorder{static_cast<std::uint64_t>(200 + i), 5000}); }));
  }
  auto md_size = std::filesystem::file_size(project / ".vemor" / "TASKS.md");
  std::printf("TaskUpdate with the TASKS.md rewrite : %7.2f ms median of 20 (TASKS.md %.1f MB)\n", median_ms(update),
              md_size / 1e6);
  std::printf("TaskReorder (renumbers every task)   : %7.2f ms median of 20\n", median_ms(reorder));

  std::vector<double> comment, insert, comment_cpu, insert_cpu;
  for (int i = 0; i < 10; ++i) {
    auto cpu = children_cpu_ms();
    comment.push_back(timed_ms([&] {
      auto r = run_server({"comment", std::to_string(300 + i), "Hotovo.", "--dir", project.string()});
      if (r.status != 0) std::fprintf(stderr, "comment failed: %s\n", r.err.c_str());
    }));
    comment_cpu.push_back(children_cpu_ms() - cpu);
    cpu = children_cpu_ms();
    insert.push_back(timed_ms([&] {
      run_program({"sqlite3", db.string(),
                   fmt::format("INSERT INTO task_comment (task, author, text, at) VALUES ({}, 'agent', 'Hotovo.', 1)",
                               400 + i)});
    }));
    insert_cpu.push_back(children_cpu_ms() - cpu);
  }
  std::printf(
      "vemor-server comment (a process)     : %7.2f ms median of 10 (%.1f ms processor)   sqlite3 same INSERT: "
      "%.2f ms (%.1f ms processor)\n",
      median_ms(comment), median_ms(comment_cpu), median_ms(insert), median_ms(insert_cpu));

  // Memory: the first pages settle the allocator, then 1,000 more.
  for (int i = 0; i < 50; ++i) exchange(phone, first_page);
  auto before = rss_kb(server.pid());
  for (int i = 0; i < 1000; ++i) exchange(phone, i % 2 ? first_page : last_page);
  auto after = rss_kb(server.pid());
  if (skipped > 0) std::printf("(%d Server-wide notices skipped)\n", skipped);
  std::printf("Server RSS before / after 1,000 pages: %ld kB / %ld kB (%+ld kB)\n", before, after, after - before);

  server.signal(SIGTERM);
  server.wait_exit();
  return 0;
}
