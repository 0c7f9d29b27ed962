// rt::Watch<T>: the latest value of something, for whoever follows it.
//
//   rt::Watch<std::shared_ptr<const Tree>> published(initial);
//   auto rx = published.subscribe();        // the current value counts as seen
//   published.send(next_tree);              // replaces the value, wakes followers
//   for (;;) {
//     bool changed = co_await rx.changed();  // not `while (co_await ...)`: see task.h
//     if (!changed) break;
//     show(rx.get());
//   }
//
// A follower sees the newest value, not every value: several sends between
// two looks are one change. changed() waits until there is a value the
// receiver has not seen and marks it seen; get() returns a copy of the
// current value and marks it seen too. The Watch object is the sending side:
// copies share it, and close() or the last copy going away makes changed()
// return false once the newest value has been seen. Receivers are copyable; a
// copy starts from what its original had seen. Keep T cheap to copy (wrap big
// values in a shared_ptr to const).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/rt/wait.h"

namespace vemor::rt {

template <class T>
class Watch {
  struct State;
  using Cursor = detail::NewsCursor<State>;  // position: the sends seen

 public:
  class Receiver;

  explicit Watch(T initial) : handle_(std::make_shared<State>(std::move(initial))) {}

  void send(T value) const {
    auto& state = *handle_.state();
    detail::ReadyList ready;
    std::lock_guard lock(state.mutex);
    std::swap(state.value, value);  // the old value is destroyed after the unlock
    state.publish_locked(ready);
  }

  T get() const {
    std::lock_guard lock(handle_.state()->mutex);
    return handle_.state()->value;
  }

  Receiver subscribe() const {
    auto state = handle_.state();
    std::lock_guard lock(state->mutex);
    return Receiver(std::make_shared<Cursor>(state, state->sent));
  }

  void close() const { handle_.state()->last_handle_gone(); }

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& other) {
      if (!other.cursor_) return;
      std::lock_guard lock(other.cursor_->state->mutex);
      cursor_ = std::make_shared<Cursor>(*other.cursor_);
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(cursor_, other.cursor_);
      return *this;
    }

    // Waits for a value not seen yet and marks it seen; false once the
    // sending side is gone and the newest value has been seen.
    asio::awaitable<bool> changed() const { return changed_in(cursor_); }

    // The current value, marked seen.
    T get() const {
      auto& state = *cursor_->state;
      std::lock_guard lock(state.mutex);
      cursor_->position = state.sent;
      return state.value;
    }

    explicit operator bool() const { return cursor_ != nullptr; }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
    std::shared_ptr<Cursor> cursor_;
  };

 private:
  struct State final : detail::NewsState {
    explicit State(T value) : value(std::move(value)) {}
    T value;
  };

  static asio::awaitable<bool> changed_in(std::shared_ptr<Cursor> cursor) {
    auto state = cursor->state;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(state->mutex);
        if (state->sent != cursor->position) {
          cursor->position = state->sent;
          co_return true;
        }
        if (state->closed) co_return false;
        seen = cursor->position;
      }
      co_await detail::NewsState::wait_for_news(state, seen);
    }
  }

  detail::CountedHandle<State> handle_;
};

}  // namespace vemor::rt
