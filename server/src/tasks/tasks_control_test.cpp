#include "server/src/tasks/tasks_control.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kernel/src/frame.h"
#include "kernel/src/messages/fit.h"
#include "platform/fs.h"
#include "server/src/tasks/attachments.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace vemor::tasks_control {
namespace {

namespace m = messages;
using tasks::TaskState;
using testing::TempDir;

// The one reply of a request, decoded.
std::optional<m::ControlMessage> answer(const std::filesystem::path& project, m::ControlMessage request,
                                        std::int64_t now = 100) {
  auto frames = handle_task_request(project, request, now);
  EXPECT_TRUE(frames) << frames.error().joined();
  if (!frames || frames->empty()) return std::nullopt;
  EXPECT_EQ(frames->size(), 1u);
  auto parsed = frame::parse((*frames)[0]);
  EXPECT_TRUE(parsed && *parsed);
  auto message = m::decode_control((*parsed)->frame.type, (*parsed)->frame.body);
  EXPECT_TRUE(message) << message.error().joined();
  if (!message) return std::nullopt;
  return std::move(*message);
}

struct Project {
  TempDir dir;
  tasks::TaskDb db = tasks::open_task_db(dir.path()).value();

  std::int64_t add(std::string text, TaskState state = TaskState::Todo, std::vector<std::string> images = {}) {
    tasks::NewTask task;
    task.text = std::move(text);
    task.state = state;
    task.images = std::move(images);
    return tasks::insert_task(db, task, 1).value().id;
  }
  m::TasksPage page(m::TasksRequest request) {
    auto reply = answer(dir.path(), request);
    return reply ? std::get<m::TasksPage>(*reply) : m::TasksPage{};
  }
};

TEST(TasksControl, PagesAreClampedAndTellWhetherMoreFollow) {
  Project p;
  for (int i = 0; i < 203; ++i) p.add("t");
  p.add("hotovo", TaskState::Done);
  struct Case {
    std::uint32_t limit;
    std::uint64_t before;
    size_t size;
    bool more;
  };
  const Case cases[] = {
      {0, 0, 1, true},
      {500, 0, 200, true},
      {203, 0, 200, true},
      {3, 4, 3, false},
      {3, 5, 3, true},
      {1, 0, 1, true},
      {10, 0x8000000000000000ull, 10, true},  // beyond the signed range: from the top
  };
  for (const auto& c : cases) {
    auto page = p.page({{}, c.limit, c.before});
    EXPECT_EQ(page.tasks.size(), c.size) << c.limit << " before " << c.before;
    EXPECT_EQ(page.more, c.more) << c.limit << " before " << c.before;
    EXPECT_EQ(page.counts, (std::vector<m::TaskStateCount>{{TaskState::Done, 1}, {TaskState::Todo, 203}}));
  }
  // Every state but Done by default; the first page starts at the top with images.
  auto top = p.page({{}, 1, 0});
  EXPECT_EQ(top.tasks[0].id, 203u);
  EXPECT_EQ(p.page({{TaskState::Done}, 5, 0}).tasks.at(0).text, "hotovo");
}

// Tasks made from one long Prompt each carry it as their context: a page of
// them would be more than the Client reads in one frame. It holds the top
// tasks that fit, and the next page, asked for from the last of them, the rest.
TEST(TasksControl, APageTooLargeForOneFrameHoldsWhatFitsAndSaysMoreFollow) {
  Project p;
  const std::string context(64 * 1024, 'k');
  for (int i = 0; i < 40; ++i) {
    tasks::NewTask task;
    task.text = fmt::format("t{}", i);
    task.context = context;
    task.state = TaskState::Todo;
    ASSERT_TRUE(tasks::insert_task(p.db, task, 1));
  }
  std::vector<std::uint64_t> seen;
  std::uint64_t before = 0;
  for (int pages = 0; pages < 40; ++pages) {
    auto reply = handle_task_request(p.dir.path(), m::TasksRequest{{}, 200, before}, 100).value();
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_LE(messages::frame_body_size(reply[0]).value_or(0), frame::kMaxBody) << "page " << pages;
    auto page = p.page({{}, 200, before});
    ASSERT_FALSE(page.tasks.empty());
    for (const auto& task : page.tasks) seen.push_back(task.id);
    if (!page.more) break;
    before = page.tasks.back().ord;
  }
  std::vector<std::uint64_t> all;
  for (std::uint64_t id = 40; id >= 1; --id) all.push_back(id);
  EXPECT_EQ(seen, all);
}

// A thread of long Agent reports is more than one frame holds: the phone
// still gets the whole thread, every comment in its place, the long texts
// shortened and the short ones whole.
TEST(TasksControl, AThreadTooLongForOneFrameKeepsEveryCommentWithTheLongestShortened) {
  Project p;
  auto id = p.add("úkol");
  ASSERT_TRUE(tasks::add_comment(p.db, id, tasks::CommentAuthor::User, "krátký", {}, 2));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tasks::add_comment(p.db, id, tasks::CommentAuthor::Agent, std::string(128 * 1024, 'r'), {}, 3 + i));
  }
  auto frames = handle_task_request(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)}, 100);
  ASSERT_TRUE(frames) << frames.error().joined();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_LE(messages::frame_body_size((*frames)[0]).value_or(0), frame::kMaxBody);
  auto reply = answer(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)});
  ASSERT_TRUE(reply);
  const auto& items = std::get<m::TaskComments>(*reply).items;
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0].text, "krátký");
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_TRUE(items[i].text.starts_with("rrr")) << i;
    EXPECT_TRUE(items[i].text.ends_with("r…")) << i;
  }
}

// One task made from a Prompt longer than a frame carries it whole as its
// context: a page of it alone is still more than the Client reads. The page
// holds that task with its longest texts shortened, and says more follow.
TEST(TasksControl, ATopTaskTooLargeForOneFrameGoesOutWithItsLongestTextsShortened) {
  Project p;
  p.add("spodní");
  tasks::NewTask huge;
  huge.text = "horní";
  huge.context = std::string(frame::kMaxBody + 1000, 'k');
  huge.label = "štítek";
  huge.state = TaskState::Todo;
  auto top = tasks::insert_task(p.db, huge, 1).value().id;
  for (std::uint32_t limit : {1u, 200u}) {
    auto frames = handle_task_request(p.dir.path(), m::TasksRequest{{}, limit, 0}, 100);
    ASSERT_TRUE(frames) << frames.error().joined();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_LE(messages::frame_body_size((*frames)[0]).value_or(0), frame::kMaxBody) << limit;
    auto page = p.page({{}, limit, 0});
    ASSERT_EQ(page.tasks.size(), 1u) << limit;
    EXPECT_EQ(page.tasks[0].id, static_cast<std::uint64_t>(top));
    EXPECT_TRUE(page.more) << limit;
    EXPECT_EQ(page.tasks[0].text, "horní");
    EXPECT_EQ(page.tasks[0].label, "štítek");
    EXPECT_TRUE(page.tasks[0].context.starts_with("kkk"));
    EXPECT_TRUE(page.tasks[0].context.ends_with("k…"));
  }
}

// A phone may name one upload many times in one request (each names the
// same stored picture again), so a task or a comment can hold more picture
// paths than one frame carries. The page and the thread still go out, their
// texts whole and as many of the first paths as fit.
TEST(TasksControl, MorePicturesThanOneFrameHoldsGoOutAsManyAsFit) {
  Project p;
  const std::vector<std::string> many(30000, ".vemor/images/rucni-1765938782-1-1a2b3c4d5e6f7a8b.png");
  auto id = p.add("s obrázky", TaskState::Todo, many);
  ASSERT_TRUE(tasks::add_comment(p.db, id, tasks::CommentAuthor::User, "krátký", {"a.png"}, 2));
  ASSERT_TRUE(tasks::add_comment(p.db, id, tasks::CommentAuthor::User, "s obrázky", many, 3));
  const m::ControlMessage requests[] = {m::TasksRequest{{}, 1, 0}, m::TasksRequest{{}, 200, 0},
                                        m::TaskCommentsRequest{static_cast<std::uint64_t>(id)}};
  for (const auto& request : requests) {
    auto frames = handle_task_request(p.dir.path(), request, 100);
    ASSERT_TRUE(frames) << frames.error().joined();
    ASSERT_EQ(frames->size(), 1u) << m::describe(request);
    EXPECT_LE(messages::frame_body_size((*frames)[0]).value_or(0), frame::kMaxBody) << m::describe(request);
  }
  auto page = p.page({{}, 200, 0});
  ASSERT_EQ(page.tasks.size(), 1u);
  EXPECT_EQ(page.tasks[0].text, "s obrázky");
  EXPECT_GT(page.tasks[0].images.size(), 1000u);
  EXPECT_LT(page.tasks[0].images.size(), many.size());
  EXPECT_EQ(page.tasks[0].images[0], many[0]);

  auto reply = answer(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)});
  ASSERT_TRUE(reply);
  const auto& items = std::get<m::TaskComments>(*reply).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "krátký");
  EXPECT_EQ(items[0].images, std::vector<std::string>{"a.png"});
  EXPECT_EQ(items[1].text, "s obrázky");
  EXPECT_GT(items[1].images.size(), 1000u);
  EXPECT_LT(items[1].images.size(), many.size());
  // The reply the session sends after a comment is added carries the same.
  auto thread = comment_from_client(p.dir.path(), static_cast<std::uint64_t>(id), "", {}, {}, 4);
  ASSERT_TRUE(thread) << thread.error().joined();
  EXPECT_TRUE(messages::frame_fits(m::encode_control(comments_reply(static_cast<std::uint64_t>(id), *thread))));
}

// A thread of more comments than one frame holds even with every text and
// picture list cut to nothing (an Agent told to comment in a loop, or a
// cloned project's database): the phone gets its first comments whole, as
// many as fit, in the thread's order.
TEST(TasksControl, AThreadOfMoreCommentsThanOneFrameHoldsKeepsTheFirstWhole) {
  Project p;
  auto id = p.add("úkol");
  // About 16 bytes each: half again what a frame holds.
  constexpr std::uint64_t kComments = 100000;
  ASSERT_TRUE(p.db.conn.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO task_comment (task, author, text, at) SELECT {}, 'agent', 'komentář ' || i, i FROM n;",
      kComments, id)));
  // The frame is read as the phone reads it: one past the limit does not parse.
  testing::LogCapture log({"server::tasks"});
  auto reply = answer(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)});
  ASSERT_TRUE(reply);
  // The cut is told under the comments' own area.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("warning komentář: ")) << line;
  const auto& items = std::get<m::TaskComments>(*reply).items;
  ASSERT_GT(items.size(), 1000u);
  EXPECT_LT(items.size(), kComments);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].at, i + 1) << i;
    ASSERT_EQ(items[i].text, fmt::format("komentář {}", i + 1)) << i;
  }
  // The reply the session sends after a comment is added is the same thread.
  auto thread = comment_from_client(p.dir.path(), static_cast<std::uint64_t>(id), "další", {}, {}, 4);
  ASSERT_TRUE(thread) << thread.error().joined();
  auto added = comments_reply(static_cast<std::uint64_t>(id), *thread);
  EXPECT_TRUE(messages::frame_fits(m::encode_control(added)));
  ASSERT_FALSE(added.items.empty());
  EXPECT_EQ(added.items.front().text, "komentář 1");
}

// A task moved back and forth for long has more history than one frame
// holds: the phone gets its newest moves, as many as fit.
TEST(TasksControl, AHistoryTooLongForOneFrameKeepsTheNewestMoves) {
  Project p;
  auto id = p.add("úkol");
  // 200,000 moves, the newest at 200,000 seconds.
  ASSERT_TRUE(p.db.conn.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "INSERT INTO task_history (task, from_state, to_state, at) "
      "SELECT {}, CASE i % 2 WHEN 0 THEN 'review' ELSE 'returned' END, "
      "CASE i % 2 WHEN 0 THEN 'returned' ELSE 'review' END, i FROM n;",
      id)));
  auto frames = handle_task_request(p.dir.path(), m::TaskHistoryRequest{static_cast<std::uint64_t>(id)}, 100);
  ASSERT_TRUE(frames) << frames.error().joined();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_LE(messages::frame_body_size((*frames)[0]).value_or(0), frame::kMaxBody);
  auto reply = answer(p.dir.path(), m::TaskHistoryRequest{static_cast<std::uint64_t>(id)});
  ASSERT_TRUE(reply);
  const auto& history = std::get<m::TaskHistory>(*reply);
  EXPECT_EQ(history.id, static_cast<std::uint64_t>(id));
  ASSERT_GT(history.moves.size(), 1000u);
  EXPECT_LT(history.moves.size(), 200000u);
  for (std::size_t i = 0; i < history.moves.size(); ++i) {
    ASSERT_EQ(history.moves[i].at, 200000u - i) << i;
  }
}

TEST(TasksControl, NegativeNumbersFromTheDatabaseGoOutAsZero) {
  Project p;
  auto id = p.add("a");
  ASSERT_TRUE(p.db.conn.exec(fmt::format(
      "UPDATE task SET created_at = -5, updated_at = -6, ord = -7 WHERE id = {0};"
      "UPDATE task_history SET at = -8 WHERE task = {0};"
      "INSERT INTO task_comment (task, author, text, at) VALUES ({0}, 'agent', 'x', -9);",
      id)));
  auto task = p.page({{}, 10, 0}).tasks.at(0);
  EXPECT_EQ(task.created_at, 0u);
  EXPECT_EQ(task.updated_at, 0u);
  EXPECT_EQ(task.ord, 0u);
  auto comments = answer(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)});
  EXPECT_EQ(std::get<m::TaskComments>(comments.value()).items.at(0).at, 0u);
  auto history = answer(p.dir.path(), m::TaskHistoryRequest{static_cast<std::uint64_t>(id)});
  EXPECT_EQ(std::get<m::TaskHistory>(history.value()).moves.at(0).at, 0u);
}

// The comment command stores the text as typed, whatever its bytes, and a
// cloned project may bring its database along: the Client still gets replies
// it can read, each byte that is no UTF-8 shown as U+FFFD.
TEST(TasksControl, TextsThatAreNotUtf8GoOutReadable) {
  Project p;
  auto id = p.add("a");
  ASSERT_TRUE(tasks::comment_as_agent(p.dir.path(), id, "bad \xff byte", 5));
  ASSERT_TRUE(p.db.conn.exec(fmt::format(
      "UPDATE task SET text = CAST(X'61FE' AS TEXT), context = CAST(X'C0' AS TEXT), label = CAST(X'80' AS TEXT), "
      "conversation = CAST(X'FF' AS TEXT) WHERE id = {0};"
      "INSERT INTO task_image (task, ord, path) VALUES ({0}, 0, CAST(X'2EFF' AS TEXT));",
      id)));
  auto task = p.page({{}, 10, 0}).tasks.at(0);
  EXPECT_EQ(task.text, "a\uFFFD");
  EXPECT_EQ(task.context, "\uFFFD");
  EXPECT_EQ(task.label, "\uFFFD");
  EXPECT_EQ(task.conversation, "\uFFFD");
  EXPECT_EQ(task.images, (std::vector<std::string>{".\uFFFD"}));
  auto comments = answer(p.dir.path(), m::TaskCommentsRequest{static_cast<std::uint64_t>(id)});
  ASSERT_TRUE(comments);
  EXPECT_EQ(std::get<m::TaskComments>(*comments).items.at(0).text, "bad \uFFFD byte");
}

TEST(TasksControl, ChangesOfUnknownTasksAnswerAndChangeNothing) {
  Project p;
  auto id = p.add("a");
  const m::ControlMessage requests[] = {
      m::TaskUpdate{99, 5, "x"},
      m::TaskLabel{99, "bug"},
      m::TaskDelete{99},
      m::TaskReorder{99, 1},
      m::TaskUpdate{0x8000000000000000ull, 5, "x"},
      m::TaskDelete{0xffffffffffffffffull},
      m::TaskUpdate{static_cast<std::uint64_t>(id), 0, std::nullopt},
  };
  for (const auto& request : requests) {
    auto reply = answer(p.dir.path(), request);
    EXPECT_TRUE(reply && std::holds_alternative<m::TasksChanged>(*reply)) << m::describe(request);
  }
  auto task = tasks::get_task(p.db, id).value().value();
  EXPECT_EQ(task.text, "a");
  EXPECT_EQ(task.updated_at, 1);
}

TEST(TasksControl, UpdateCodesMapToStates) {
  Project p;
  auto id = static_cast<std::uint64_t>(p.add("a"));
  const std::pair<std::uint64_t, TaskState> codes[] = {{1, TaskState::Backlog},  {3, TaskState::Review},
                                                       {4, TaskState::Returned}, {5, TaskState::Done},
                                                       {9, TaskState::Todo},     {2, TaskState::Todo}};
  for (auto [code, state] : codes) {
    (void)answer(p.dir.path(), m::TaskUpdate{id, code, std::nullopt});
    EXPECT_EQ(tasks::get_task(p.db, static_cast<std::int64_t>(id)).value()->state, state) << code;
  }
  (void)answer(p.dir.path(), m::TaskUpdate{id, 0, " nový text "});
  EXPECT_EQ(tasks::get_task(p.db, static_cast<std::int64_t>(id)).value()->text, " nový text ");
  auto history = std::get<m::TaskHistory>(*answer(p.dir.path(), m::TaskHistoryRequest{id}));
  EXPECT_EQ(history.moves.size(), 6u);  // creation, then five real moves (code 2 after 9 is none)
  EXPECT_EQ(history.moves.front(), (m::TaskMove{TaskState::Done, TaskState::Todo, 100}));
}

TEST(TasksControl, NewTasksTakeUploadsAndPromptAttachments) {
  Project p;
  std::filesystem::create_directories(p.dir / "state");
  auto attachment = p.dir / "state" / "1-0.png";
  ASSERT_TRUE(fs::write_file(attachment, "\x89PNG\r\n\x1a\nX"));
  Uploads uploads{{5, to_bytes("GIF89a-data")}};
  std::vector<m::NewTaskInfo> items = {{"s obrázky", TaskState::Backlog, {5, 0, 1, 2}, " feature "},
                                       {"bez", TaskState::Todo, {}, ""}};
  ASSERT_TRUE(save_new_task_images(p.dir.path(), "c0ffee", "kontext", items, m::TaskOrigin::Prompt,
                                   {attachment.string()}, uploads, 1234));
  auto created = tasks::get_task(p.db, 1).value().value();
  EXPECT_EQ(created.images, (std::vector<std::string>{fmt::format(".vemor/images/rucni-1234-5-{:x}.gif",
                                                                  attachments::content_hash(uploads.at(5))),
                                                      ".vemor/images/1-0.png", ".vemor/images/1-0.png"}));
  EXPECT_EQ(created.label, "feature");
  EXPECT_EQ(created.context, "kontext");
  EXPECT_EQ(created.conversation, "c0ffee");
  EXPECT_EQ(created.origin, m::TaskOrigin::Prompt);
  EXPECT_EQ(created.state, TaskState::Backlog);
  EXPECT_EQ(tasks::get_task(p.db, 2).value()->ord, 2);
}

TEST(TasksControl, CommentsAndEdits) {
  Project p;
  auto id = p.add("a", TaskState::Todo, {"keep.png", "drop.png"});
  auto task = static_cast<std::uint64_t>(id);
  Uploads uploads{{1, to_bytes("\xff\xd8\xff jpeg")}};

  // Blank text and no stored image: no comment, the thread as it is.
  EXPECT_TRUE(comment_from_client(p.dir.path(), task, "   ", {7}, uploads, 10).value().empty());
  auto thread = comment_from_client(p.dir.path(), task, "  proč?  ", {1, 7}, uploads, 11).value();
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0].text, "proč?");
  EXPECT_TRUE(thread[0].by_user);
  EXPECT_EQ(thread[0].images.size(), 1u);
  EXPECT_TRUE(thread[0].images[0].starts_with(".vemor/images/rucni-11-0-"));
  EXPECT_FALSE(comment_from_client(p.dir.path(), 99, "x", {}, {}, 12));
  EXPECT_FALSE(comment_from_client(p.dir.path(), 0x8000000000000000ull, "x", {}, {}, 12));

  // The task: keep only what it has, once; blank text changes nothing.
  EXPECT_FALSE(edit_task_or_comment(p.dir.path(), task, 0, "  ", {}, {}, {}, 13).value());
  EXPECT_EQ(tasks::task_images(p.db, id).value().size(), 2u);
  EXPECT_FALSE(
      edit_task_or_comment(p.dir.path(), task, 0, " b ", {"keep.png", "other.png", "keep.png"}, {}, {}, 14).value());
  auto edited = tasks::get_task(p.db, id).value().value();
  EXPECT_EQ(edited.text, "b");
  EXPECT_EQ(edited.images, std::vector<std::string>{"keep.png"});

  // A comment: the thread comes back.
  auto comment = thread[0].id;
  auto after = edit_task_or_comment(p.dir.path(), task, comment, "jinak", {}, {}, {}, 15).value();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0).text, "jinak");
  EXPECT_TRUE(after->at(0).images.empty());
}

TEST(TasksControl, ADatabaseThatDoesNotOpenGetsEmptyAnswers) {
  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / ".vemor", "not a folder"));
  EXPECT_EQ(answer(dir.path(), m::TasksRequest{}), m::ControlMessage(m::TasksPage{}));
  EXPECT_EQ(answer(dir.path(), m::TaskCommentsRequest{4}), m::ControlMessage(m::TaskComments{4, {}}));
  EXPECT_EQ(answer(dir.path(), m::TaskHistoryRequest{4}), m::ControlMessage(m::TaskHistory{4, {}}));
  EXPECT_FALSE(answer(dir.path(), m::TaskDelete{4}));
  EXPECT_TRUE(comment_from_client(dir.path(), 4, "x", {}, {}, 1).value().empty());
  EXPECT_FALSE(edit_task_or_comment(dir.path(), 4, 1, "x", {}, {}, {}, 1).value());
  EXPECT_TRUE(save_new_task_images(dir.path(), "", "", {{"x"}}, m::TaskOrigin::Manual, {}, {}, 1));
}

TEST(TasksControl, ReviewAndPlan) {
  Project p;
  auto moved = p.add("a");
  auto done_meanwhile = p.add("b");
  ASSERT_TRUE(tasks::change_task_state(p.db, done_meanwhile, TaskState::Done, 2));
  mark_tasks_for_review(p.dir.path(),
                        {{moved, TaskState::Todo}, {done_meanwhile, TaskState::Todo}, {99, TaskState::Todo}}, 3);
  EXPECT_EQ(tasks::get_task(p.db, moved).value()->state, TaskState::Review);
  EXPECT_EQ(tasks::get_task(p.db, done_meanwhile).value()->state, TaskState::Done);

  tasks_from_plan(p.dir.path(), "00112233445566778899aabbccddeeff", {"krok 1", "krok 2"}, 4);
  auto page = tasks::list_tasks_page(p.db, {TaskState::Review}, 10, std::nullopt).value();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].text, "krok 2");
  EXPECT_EQ(page[0].origin, m::TaskOrigin::Plan);
  EXPECT_EQ(page[0].conversation, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(page[0].label, "");
}

// A phone's move commits at the moment the connection that `work` opens
// next begins its first writing transaction.
struct PhoneMove {
  tasks::TaskDb* phone = nullptr;
  std::int64_t task = 0;
  TaskState state = TaskState::Done;
  bool armed = false;
  bool made = false;
};

int move_on_first_write(unsigned, void* context, void* statement, void*) {
  auto* move = static_cast<PhoneMove*>(context);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (!move->armed || sql == nullptr || std::string_view(sql) != "BEGIN IMMEDIATE") return 0;
  move->armed = false;
  move->made = tasks::change_task_state(*move->phone, move->task, move->state, 3).value_or(false);
  return 0;
}

template <class Work>
void with_phone_move(const std::filesystem::path& project, PhoneMove* move, Work work) {
  {
    // The connection is kept for the next request to the file, which takes it.
    auto next = tasks::open_task_db(project).value();
    sqlite3_trace_v2(next.conn.handle(), SQLITE_TRACE_STMT, move_on_first_write, move);
  }
  move->armed = true;
  work();
  auto next = tasks::open_task_db(project).value();
  sqlite3_trace_v2(next.conn.handle(), 0, nullptr, nullptr);
}

// The turn's end moves a handed-over task to review only when it is still
// where it was handed over: a phone's move to Done that commits while the
// turn's end is at it (after the task was read) stands.
TEST(TasksControl, AMoveByAPhoneDuringTheMoveToReviewStands) {
  Project p;
  auto task = p.add("a");
  static PhoneMove move;
  move = PhoneMove{&p.db, task, TaskState::Done};
  with_phone_move(p.dir.path(), &move, [&] { mark_tasks_for_review(p.dir.path(), {{task, TaskState::Todo}}, 4); });
  ASSERT_TRUE(move.made);
  EXPECT_EQ(tasks::get_task(p.db, task).value()->state, TaskState::Done);
  auto history = tasks::task_history(p.db, task).value();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].to, TaskState::Done);
}

}  // namespace
}  // namespace vemor::tasks_control
