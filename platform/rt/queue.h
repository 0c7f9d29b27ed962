// rt::Queue<T>: a multi-producer queue between tasks, unbounded or bounded.
//
//   auto [tx, rx] = rt::Queue<Message>::bounded(256);   // or ::unbounded()
//   co_await tx.send(std::move(m));     // false once the queue is closed
//   while (auto m = co_await rx.recv()) handle(*m);     // nullopt: closed and drained
//
// - Sender is copyable (one per producer). A bounded send waits while the
//   queue holds `capacity` items; try_send never waits and reports `full`.
//   Waiting senders are admitted in the order they came.
// - Either side closes: Sender::close() or the last Sender going away ends
//   the queue for the receiver once it has drained what is queued;
//   Receiver::close() or the Receiver going away makes every send fail (a
//   dropped Receiver also drops what was still queued).
// - Values come out in the order they went in (per producer, and in the
//   order the sends completed across producers).
// - A queue made with a weight function (the size of a frame in bytes) keeps
//   the total weight of what it holds, for producers that hold back while
//   the consumer is behind: `tx.queued_weight()`.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/wait.h"

namespace vemor::rt {

enum class TrySend { sent, full, closed };

template <class T>
class Queue {
  struct State;
  struct CloseAndDrop {
    void operator()(std::shared_ptr<State> state) const { state->close(true); }
  };

 public:
  class Sender;
  class Receiver;

  using Weight = std::size_t (*)(const T&);

  static std::pair<Sender, Receiver> unbounded(Weight weight = nullptr) { return make(0, weight); }
  // capacity >= 1 (0 is taken as 1).
  static std::pair<Sender, Receiver> bounded(std::size_t capacity, Weight weight = nullptr) {
    return make(capacity == 0 ? 1 : capacity, weight);
  }

  class Sender {
   public:
    Sender() = default;

    // Waits for room in a bounded queue; true once queued (or handed straight
    // to a waiting receiver), false when the queue is closed.
    asio::awaitable<bool> send(T value) const { return send_in(handle_.state(), std::move(value)); }

    // Never waits. Moves from `value` only when it returns `sent`.
    TrySend try_send(T&& value) const {
      auto& state = *handle_.state();
      detail::ReadyList ready;
      std::lock_guard lock(state.mutex);
      auto sent = state.try_send_locked(value, ready);
      if (!sent) return TrySend::full;
      return *sent ? TrySend::sent : TrySend::closed;
    }
    TrySend try_send(const T& value) const {
      T copy(value);
      return try_send(std::move(copy));
    }

    // Ends the queue for everyone: the receiver drains what is queued, then sees
    // the end; sends fail from now on.
    void close() const { handle_.state()->close(false); }
    bool is_closed() const {
      std::lock_guard lock(handle_.state()->mutex);
      return handle_.state()->closed;
    }
    // The total weight of the values queued and not yet received (0 for a
    // queue made without a weight function).
    std::size_t queued_weight() const {
      std::lock_guard lock(handle_.state()->mutex);
      return handle_.state()->weight_total;
    }
    explicit operator bool() const { return bool(handle_); }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> state) : handle_(std::move(state)) {}

    detail::CountedHandle<State> handle_;
  };

  class Receiver {
   public:
    Receiver() = default;

    // The next value; nullopt once the queue is closed and empty.
    asio::awaitable<std::optional<T>> recv() const { return recv_in(handle_.state()); }

    // The next value if one is queued now.
    std::optional<T> try_recv() const {
      auto& state = *handle_.state();
      detail::ReadyList ready;
      std::lock_guard lock(state.mutex);
      return state.take_locked(ready);
    }

    // Refuses further sends; what is queued can still be received.
    void close() const { handle_.state()->close(false); }
    std::size_t size() const {
      std::lock_guard lock(handle_.state()->mutex);
      return handle_.state()->items.size();
    }
    explicit operator bool() const { return bool(handle_); }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> state) : handle_(std::move(state)) {}

    detail::UniqueHandle<State, CloseAndDrop> handle_;
  };

 private:
  struct State final : detail::WaitState {
    State(std::size_t capacity, Weight weight) : capacity(capacity), weight(weight) {}

    std::deque<T> items;
    const std::size_t capacity;  // 0: unbounded
    const Weight weight;
    std::size_t weight_total = 0;  // of `items`
    std::size_t handles = 1;  // senders
    bool closed = false;
    detail::WaitList<detail::Nothing, std::optional<T>> receivers{*this};
    detail::WaitList<T, bool> blocked_senders{*this};

    // true: taken (handed over or queued); false: closed; nullopt: full.
    std::optional<bool> try_send_locked(T& value, detail::ReadyList& ready) {
      if (closed) return false;
      if (auto receiver = receivers.front()) {
        receiver->result = std::move(value);
        ready.push(receivers.pop_front());
        return true;
      }
      if (capacity != 0 && (items.size() >= capacity || !blocked_senders.empty())) return std::nullopt;
      push_locked(std::move(value));
      return true;
    }

    void push_locked(T&& value) {
      if (weight) weight_total += weight(value);
      items.push_back(std::move(value));
    }

    std::optional<T> take_locked(detail::ReadyList& ready) {
      if (items.empty()) return std::nullopt;
      std::optional<T> value(std::move(items.front()));
      items.pop_front();
      if (weight) weight_total -= weight(*value);
      if (auto sender = blocked_senders.front()) {
        push_locked(std::move(sender->payload));
        sender->result = true;
        ready.push(blocked_senders.pop_front());
      }
      return value;
    }

    void last_handle_gone() { close(false); }

    void close(bool drop_items) {
      std::deque<T> dropped;
      detail::ReadyList ready;
      std::lock_guard lock(mutex);
      closed = true;
      blocked_senders.take_all(ready);  // they complete with false
      if (items.empty()) receivers.take_all(ready);  // they complete with nullopt
      if (drop_items) {
        dropped.swap(items);
        weight_total = 0;
      }
    }
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity, Weight weight) {
    auto state = std::make_shared<State>(capacity, weight);
    return {Sender(state), Receiver(state)};
  }

  static asio::awaitable<bool> send_in(std::shared_ptr<State> state, T value) {
    {
      detail::ReadyList ready;
      std::lock_guard lock(state->mutex);
      if (auto sent = state->try_send_locked(value, ready)) co_return *sent;
    }
    co_return co_await detail::park<bool>(state, state->blocked_senders, std::move(value),
                                          [](State& s, T& v, detail::ReadyList& ready) {
                                            return s.try_send_locked(v, ready);
                                          });
  }

  static asio::awaitable<std::optional<T>> recv_in(std::shared_ptr<State> state) {
    auto try_now = [](State& s, detail::Nothing&, detail::ReadyList& ready) -> std::optional<std::optional<T>> {
      if (auto value = s.take_locked(ready)) return value;
      if (s.closed) return std::optional<T>();
      return std::nullopt;
    };
    {
      detail::ReadyList ready;
      std::lock_guard lock(state->mutex);
      detail::Nothing nothing;
      if (auto now = try_now(*state, nothing, ready)) co_return std::move(*now);
    }
    co_return co_await detail::park<std::optional<T>>(state, state->receivers, detail::Nothing{}, try_now);
  }
};

}  // namespace vemor::rt
