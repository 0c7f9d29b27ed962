#include "server/src/session/schedule_requests.h"

#include "kernel/src/messages/control.h"
#include "server/src/session/server_state.h"

namespace vemor::session {

namespace {

// What one request did: nothing, or the text of its failure.
asio::awaitable<std::optional<std::string>> carry_out(std::shared_ptr<SessionShared> shared,
                                                      schedules::Request request) {
  if (auto* save = std::get_if<schedules::request::Save>(&request)) {
    auto store = co_await shared->schedules.lock();
    auto saved = schedules::upsert_schedule(*store, std::move(save->item), unix_now());
    if (!saved) co_return saved.error().joined();
  } else if (auto* remove = std::get_if<schedules::request::Delete>(&request)) {
    auto store = co_await shared->schedules.lock();
    auto removed = schedules::delete_schedule(*store, remove->id);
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

Bytes schedules_state_frame(const schedules::ScheduleStore& store, std::uint64_t now,
                            std::optional<std::string> error) {
  schedules::ScheduleListReply reply{store.schedules, now, std::move(error)};
  auto text = schedules::write_list_reply(reply);
  if (!text) {
    // Unreachable with texts that all came in as UTF-8; the Client still
    // gets its one answer, saying why the list is missing.
    schedules::ScheduleListReply failed{{}, now, text.error().joined()};
    text = schedules::write_list_reply(failed);
  }
  return messages::encode_control(messages::SchedulesState{text.value_or(std::string())});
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
