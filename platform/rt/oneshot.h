// rt::Oneshot<T>: one value from one task to another (a reply, a result).
//
//   auto [tx, rx] = rt::Oneshot<Reply>::make();
//   spawn(ex, work(std::move(tx)));          // the worker calls tx.send(reply)
//   auto reply = co_await rx.recv();         // nullopt: tx went away unsent
//
// Both ends are move-only. send() succeeds once and reports false when the
// receiver is gone (the value is then dropped); recv() hands the value over
// once (a second recv sees nullopt).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/wait.h"

namespace vemor::rt {

template <class T>
class Oneshot {
  struct State;

  struct SenderGone {
    void operator()(std::shared_ptr<State> state) const {
      detail::ReadyList ready;
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      state->waiters.take_all(ready);  // they complete with nullopt
    }
  };
  struct ReceiverGone {
    void operator()(std::shared_ptr<State> state) const {
      std::optional<T> dropped;  // destroyed after the unlock
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      dropped.swap(state->value);
    }
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

  class Sender {
   public:
    Sender() = default;

    // Delivers the value; false when the receiver is gone or it was sent before.
    bool send(T value) const {
      auto& state = *handle_.state();
      detail::ReadyList ready;
      std::lock_guard lock(state.mutex);
      if (state.sender_done || state.receiver_gone) return false;
      state.sender_done = true;
      if (auto waiter = state.waiters.front()) {
        waiter->result = std::move(value);
        ready.push(state.waiters.pop_front());
      } else {
        state.value = std::move(value);
      }
      return true;
    }

    // True when the receiver is gone: nobody will see a value.
    bool is_closed() const {
      std::lock_guard lock(handle_.state()->mutex);
      return handle_.state()->receiver_gone;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : handle_(std::move(state)) {}
    detail::UniqueHandle<State, SenderGone> handle_;
  };

  class Receiver {
   public:
    Receiver() = default;

    // The value; nullopt when the sender went away without sending.
    asio::awaitable<std::optional<T>> recv() const { return recv_in(handle_.state()); }

    // The value if it is there now.
    std::optional<T> try_recv() const {
      std::lock_guard lock(handle_.state()->mutex);
      return take_locked(*handle_.state());
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : handle_(std::move(state)) {}
    detail::UniqueHandle<State, ReceiverGone> handle_;
  };

 private:
  struct State final : detail::WaitState {
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    detail::WaitList<detail::Nothing, std::optional<T>> waiters{*this};
  };

  static std::optional<T> take_locked(State& state) {
    std::optional<T> value;
    value.swap(state.value);
    return value;
  }

  static asio::awaitable<std::optional<T>> recv_in(std::shared_ptr<State> state) {
    auto try_now = [](State& s, detail::Nothing&, detail::ReadyList&) -> std::optional<std::optional<T>> {
      if (s.value || s.sender_done) return take_locked(s);
      return std::nullopt;
    };
    {
      std::lock_guard lock(state->mutex);
      detail::Nothing nothing;
      detail::ReadyList ready;
      if (auto now = try_now(*state, nothing, ready)) co_return std::move(*now);
    }
    co_return co_await detail::park<std::optional<T>>(state, state->waiters, detail::Nothing{}, try_now);
  }
};

}  // namespace vemor::rt
