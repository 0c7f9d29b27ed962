// rt::Broadcast<T>: every value to every subscriber, with a bounded backlog.
//
//   rt::Broadcast<ServerMessage> updates(64);   // keeps the last 64 values
//   auto rx = updates.subscribe();              // sees what is sent from now on
//   updates.send(message);
//   for (;;) {
//     auto got = co_await rx.recv();
//     if (got) { forward(*got); continue; }
//     if (got.error().kind == rt::BroadcastError::lagged) { resync(got.error().skipped); continue; }
//     break;                                    // closed
//   }
//
// Each subscriber has its own cursor. One that falls more than `capacity`
// values behind gets a `lagged` result saying how many it missed and then
// continues from the oldest value still kept; send() never waits for slow
// subscribers. The Broadcast object is the sending side: copies share it, and
// close() or the last copy going away ends every subscriber once it has read
// what is kept. Values are copied to each subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/wait.h"

namespace vemor::rt {

struct BroadcastError {
  enum Kind { closed, lagged } kind;
  std::uint64_t skipped = 0;  // lagged: how many values this subscriber missed
};

template <class T>
class Broadcast {
  struct State;
  using Cursor = detail::NewsCursor<State>;  // position: the number of the value read next

  struct Unsubscribe {
    void operator()(std::shared_ptr<Cursor> cursor) const {
      auto& state = *cursor->state;
      std::deque<T> dropped;  // destroyed after the unlock
      std::lock_guard lock(state.mutex);
      if (--state.subscribers == 0) dropped.swap(state.kept);
    }
  };

 public:
  class Receiver;

  // capacity >= 1 (0 is taken as 1).
  explicit Broadcast(std::size_t capacity) : handle_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Returns how many subscribers will see the value (0 when closed or nobody
  // listens; the value is then dropped).
  std::size_t send(T value) const {
    auto& state = *handle_.state();
    std::optional<T> dropped;  // destroyed after the unlock
    detail::ReadyList ready;
    std::lock_guard lock(state.mutex);
    if (state.closed) return 0;
    if (state.subscribers == 0) {
      dropped.emplace(std::move(value));
    } else {
      state.kept.push_back(std::move(value));
      if (state.kept.size() > state.capacity) {
        dropped.emplace(std::move(state.kept.front()));
        state.kept.pop_front();
      }
    }
    state.publish_locked(ready);
    return state.subscribers;
  }

  Receiver subscribe() const {
    auto state = handle_.state();
    std::lock_guard lock(state->mutex);
    ++state->subscribers;
    return Receiver(std::make_shared<Cursor>(state, state->sent));
  }

  void close() const { handle_.state()->last_handle_gone(); }

  std::size_t subscriber_count() const {
    std::lock_guard lock(handle_.state()->mutex);
    return handle_.state()->subscribers;
  }

  class Receiver {
   public:
    Receiver() = default;

    // The next value, or how many were missed, or the end. One recv at a time.
    asio::awaitable<std::expected<T, BroadcastError>> recv() const { return recv_in(handle_.state()); }

    explicit operator bool() const { return bool(handle_); }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Cursor> cursor) : handle_(std::move(cursor)) {}

    detail::UniqueHandle<Cursor, Unsubscribe> handle_;
  };

 private:
  struct State final : detail::NewsState {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    std::deque<T> kept;  // the last values, oldest first; the newest is number sent - 1
    std::size_t subscribers = 0;

    std::uint64_t oldest() const { return sent - kept.size(); }
  };

  static std::optional<std::expected<T, BroadcastError>> poll_locked(State& state, Cursor& cursor) {
    if (cursor.position < state.oldest()) {
      auto skipped = state.oldest() - cursor.position;
      cursor.position = state.oldest();
      return std::unexpected(BroadcastError{BroadcastError::lagged, skipped});
    }
    if (cursor.position < state.sent) {
      return std::expected<T, BroadcastError>(state.kept[cursor.position++ - state.oldest()]);
    }
    if (state.closed) return std::unexpected(BroadcastError{BroadcastError::closed, 0});
    return std::nullopt;
  }

  static asio::awaitable<std::expected<T, BroadcastError>> recv_in(std::shared_ptr<Cursor> cursor) {
    auto state = cursor->state;
    for (;;) {
      std::uint64_t caught_up;
      {
        std::lock_guard lock(state->mutex);
        if (auto got = poll_locked(*state, *cursor)) co_return std::move(*got);
        caught_up = cursor->position;
      }
      co_await detail::NewsState::wait_for_news(state, caught_up);
    }
  }

  detail::CountedHandle<State> handle_;
};

}  // namespace vemor::rt
