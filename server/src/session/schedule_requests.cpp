#include "server/src/session/schedule_requests.h"

#include <algorithm>

#include "kernel/src/messages/control.h"
#include "kernel/src/messages/fit.h"
#include "kernel/src/messages/text_frame.h"
#include "platform/log.h"
#include "platform/rt/task.h"
#include "server/src/schedules/list_text.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {

// What one request did: nothing, or the text of its failure.
asio::awaitable<std::optional<std::string>> carry_out(std::shared_ptr<SessionShared> shared,
                                                      schedules::Request request) {
  if (auto* save = std::get_if<schedules::request::Save>(&request)) {
    auto store = co_await shared->schedules.lock();
    schedules::ScheduleStore* held = &*store;
    auto upsert = [held, save] { return schedules::upsert_schedule(*held, std::move(save->item), unix_now()); };
    auto saved = co_await rt::blocking(std::move(upsert));
    if (!saved) co_return saved.error().joined();
  } else if (auto* remove = std::get_if<schedules::request::Delete>(&request)) {
    auto store = co_await shared->schedules.lock();
    schedules::ScheduleStore* held = &*store;
    auto erase = [held, remove] { return schedules::delete_schedule(*held, remove->id); };
    auto removed = co_await rt::blocking(std::move(erase));
    if (!removed) co_return removed.error().joined();
  } else if (auto* run = std::get_if<schedules::request::Run>(&request)) {
    bool known = false;
    {
      auto store = co_await shared->schedules.lock();
      known = schedules::find_schedule(*store, run->id) != nullptr;
    }
    if (!known) co_return std::string("plán neexistuje");
    {
      auto queue = co_await shared->schedule_requests.lock();
      queue->push_back(run->id);
    }
    shared->schedules_changed.notify();
  }
  co_return std::nullopt;
}

}  // namespace

namespace {

// What an error that has to give way keeps when even the schedules without
// their runs fill the frame.
constexpr std::size_t kShortError = 1024;

// The reply with each schedule's newest `runs` runs, and the outputs of its
// newest `outputs` runs among them. The list's text is written straight into
// the frame: a list of hundreds of kilobytes is neither copied into the
// message nor from there into the frame.
Bytes encode_reply(std::span<const schedules::Schedule> items, std::uint64_t now,
                   const std::optional<std::string>& error, std::size_t runs, std::size_t outputs) {
  Bytes frame(messages::kTextFrameHeadroom);
  auto written = schedules::append_list_text(frame, items, now, error, runs, outputs);
  if (!written) {
    // Unreachable with texts that all came in as UTF-8; the Client still
    // gets its one answer, saying why the list is missing.
    std::optional<std::string> why = written.error().joined();
    (void)schedules::append_list_text(frame, {}, now, why, 0, 0);
  }
  messages::finish_text_frame(frame, messages::control_code(messages::SchedulesState{}), {});
  return frame;
}

}  // namespace

Bytes schedules_state_frame(const schedules::ScheduleStore& store, std::uint64_t now,
                            std::optional<std::string> error) {
  const auto& items = store.schedules;
  if (error) {
    // A request the reader refused can have an error that echoes what was
    // sent (an unknown op, a value of the wrong type), as long as the request
    // itself. It is cut to leave room for the schedules, else the answer
    // would not fit any frame and would not be sent at all.
    auto bare = [&] { return messages::body_size_or_max(encode_reply(items, now, error, 0, 0)); };
    if (bare() > frame::kMaxBody) {
      std::string whole = *error;
      messages::shorten_longest({&*error}, frame::kMaxBody, bare);
      if (bare() > frame::kMaxBody) {
        // The schedules alone are over the limit: the error keeps a line.
        *error = std::move(whole);
        messages::shorten_longest({&*error}, kShortError, [&] { return error->size(); });
      }
    }
  }
  std::size_t deepest = 0;
  for (const auto& item : items) deepest = std::max(deepest, item.history.size());
  // What gives way first when the list is too large for one frame: the
  // outputs of the oldest runs, then the oldest runs, then the last schedules.
  auto with_outputs = [&](std::size_t n) { return encode_reply(items, now, error, deepest, n); };
  auto fitted = messages::fit_frame(deepest, with_outputs);
  // Schedules that never ran have no runs to give way: their list is "all
  // of none" however large their own texts make it.
  if (fitted.kept == deepest && messages::frame_fits(fitted.frame)) return std::move(fitted.frame);
  if (deepest > 0) {
    logger().warn("plány: the list keeps the outputs of the last {} runs of each schedule to fit its frame",
                  fitted.kept);
    if (fitted.kept > 0 || messages::frame_fits(fitted.frame)) return std::move(fitted.frame);
    auto with_runs = [&](std::size_t n) { return encode_reply(items, now, error, n, 0); };
    fitted = messages::fit_frame(deepest, with_runs);
    logger().warn("plány: the list keeps the last {} runs of each schedule to fit its frame", fitted.kept);
    if (fitted.kept > 0 || messages::frame_fits(fitted.frame)) return std::move(fitted.frame);
  }
  auto with_items = [&](std::size_t n) {
    return encode_reply(std::span<const schedules::Schedule>(items.data(), n), now, error, 0, 0);
  };
  fitted = messages::fit_frame(items.size(), with_items);
  logger().warn("plány: {} of {} schedules fit the list", fitted.kept, items.size());
  return std::move(fitted.frame);
}

asio::awaitable<void> handle_schedules_request(std::shared_ptr<SessionShared> shared, std::string request,
                                               OutgoingSender outgoing) {
  std::optional<std::string> error;
  auto parsed = schedules::read_request(request);
  if (!parsed) {
    error = "nesrozumitelná žádost: " + parsed.error().joined();
  } else {
    error = co_await carry_out(shared, std::move(*parsed));
  }
  Bytes frame;
  {
    auto store = co_await shared->schedules.lock();
    frame = schedules_state_frame(*store, unix_now(), std::move(error));
  }
  queue_frame(outgoing, std::move(frame));
}

asio::awaitable<void> send_schedules_list(std::shared_ptr<SessionShared> shared) {
  Bytes frame;
  {
    auto store = co_await shared->schedules.lock();
    frame = schedules_state_frame(*store, unix_now(), std::nullopt);
  }
  (void)shared->server_messages.send(std::move(frame));
}

}  // namespace vemor::session
