// The machinery under every rt primitive (Queue, Oneshot, Mutex, Broadcast,
// Watch): a coroutine that cannot go on parks a Waiter in a WaitList of the
// primitive's state; whoever makes progress possible unlinks it under the
// state's lock, fills in its result and posts its handler.
//
// The rules that keep this safe on a multi-threaded io_context:
// - A waiter is checked and linked under the same lock its wakers take, so a
//   wake-up is never lost between "nothing there" and "parked".
// - Exactly one party unlinks a waiter (waker, canceller or shutdown) and only
//   that party completes it; the handler always runs through its executor,
//   never inline, so a long run of ready operations does not grow the stack.
// - A parked waiter holds its state alive, and the state holds the waiter, so
//   a coroutine parked forever would be a reference cycle: every state with
//   parked waiters is known to a service of the io_context, whose shutdown
//   drops them (their coroutine frames are destroyed, nothing runs).
// - Cancellation (asio's per-operation cancellation slot, as used by
//   rt::timeout) removes a waiter that has not been granted anything yet; a
//   waiter already granted completes normally, so no value is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::rt::detail {

class WaitState;
class WaitListBase;

// Payload of a waiter that carries nothing in.
struct Nothing {};

class WaiterBase {
 public:
  WaiterBase() = default;
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;
  virtual ~WaiterBase() = default;

  // Posts the handler with `ec` and the result filled in by the waker. The
  // waiter must be unlinked; called without any state lock held.
  virtual void complete(std::error_code ec) = 0;

  // From the cancellation slot: unlinks the waiter if nobody has taken it yet
  // and completes it with operation_aborted.
  void cancel();

 protected:
  friend class WaitListBase;
  friend class WaitState;
  friend class ReadyList;
  template <class R, class Payload, class State, class TryNow>
  friend class ParkInitiation;

  // Appends to the chain from `head` to `tail`; the chain holds the reference.
  static void link_back(WaiterBase*& head, WaiterBase*& tail, std::shared_ptr<WaiterBase> waiter);

  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  WaitListBase* list_ = nullptr;        // set while linked
  std::shared_ptr<WaiterBase> self_;    // the list's reference while linked (and while ready)
  std::shared_ptr<WaitState> state_;
  asio::execution_context* context_ = nullptr;
};

// Waiters unlinked under a lock, completed (with success) once the lock is
// released: declare it before the lock guard so it runs after the unlock.
class ReadyList {
 public:
  ReadyList() = default;
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  ~ReadyList() { complete_all(); }

  void push(std::shared_ptr<WaiterBase> waiter);
  void complete_all();

 private:
  WaiterBase* head_ = nullptr;
  WaiterBase* tail_ = nullptr;
};

// An intrusive FIFO of parked waiters, guarded by its state's mutex.
class WaitListBase {
 public:
  explicit WaitListBase(WaitState& owner);
  WaitListBase(const WaitListBase&) = delete;
  WaitListBase& operator=(const WaitListBase&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  void push_back(std::shared_ptr<WaiterBase> waiter);
  // Unlinks and returns the list's reference; null when empty.
  std::shared_ptr<WaiterBase> pop_front();
  std::shared_ptr<WaiterBase> remove(WaiterBase* waiter);
  // Moves every waiter into `ready`.
  void take_all(ReadyList& ready);

 protected:
  WaiterBase* head_ = nullptr;

 private:
  friend class WaitState;
  WaiterBase* tail_ = nullptr;
  std::size_t size_ = 0;
  WaitListBase* next_list_ = nullptr;  // the owner's chain of lists
};

// The shared part of a primitive's state: its lock and its wait lists.
class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;
  virtual ~WaitState() = default;

  std::mutex mutex;

  // With the lock held, after a waiter left by cancellation: lets the waiters
  // behind it proceed where its leaving makes that possible.
  virtual void after_cancel_locked(ReadyList& /*ready*/) {}

  // Makes sure the io_context's shutdown will drop this state's waiters.
  void watch_context(asio::execution_context& context);

  // Shutdown of `context`: unlinks its waiters and destroys them unrun.
  void drop_waiters(asio::execution_context* context);

 private:
  friend class WaitListBase;
  WaitListBase* lists_ = nullptr;
  const void* watched_by_ = nullptr;  // the last registry this state joined
  unsigned long long watched_serial_ = 0;
};

template <class Payload, class R>
class Waiter : public WaiterBase {
 public:
  explicit Waiter(Payload payload) : payload(std::move(payload)) {}
  Payload payload;  // what the waiter brings (e.g. the value a sender waits to put)
  R result{};       // what the waker hands over
};

template <class Payload, class R>
class WaitList : public WaitListBase {
 public:
  using WaitListBase::WaitListBase;
  Waiter<Payload, R>* front() const { return static_cast<Waiter<Payload, R>*>(head_); }
};

template <class Payload, class R, class Handler>
class WaiterImpl final : public Waiter<Payload, R> {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

  WaiterImpl(Handler handler, Payload payload)
      : Waiter<Payload, R>(std::move(payload)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_, asio::system_executor()))) {}

  Executor executor() const { return work_.get_executor(); }

  void complete(std::error_code ec) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), ec, result = std::move(this->result)]() mutable {
      std::move(handler)(ec, std::move(result));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

struct CancelWaiter {
  std::weak_ptr<WaiterBase> waiter;
  void operator()(asio::cancellation_type_t) {
    if (auto w = waiter.lock()) w->cancel();
  }
};

template <class R, class Payload, class State, class TryNow>
class ParkInitiation {
 public:
  ParkInitiation(std::shared_ptr<State> state, WaitList<Payload, R>* list, TryNow try_now)
      : state_(std::move(state)), list_(list), try_now_(std::move(try_now)) {}

  template <class Handler>
  void operator()(Handler handler, Payload payload) {
    using Impl = WaiterImpl<Payload, R, Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Impl>(std::move(handler), std::move(payload));
    waiter->state_ = state_;
    auto& context = asio::query(waiter->executor(), asio::execution::context);
    waiter->context_ = &context;
    // Installed before anyone else can see the waiter: once it is linked a
    // waker on another thread may complete it and resume the coroutine.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{waiter});

    ReadyList ready;
    std::unique_lock lock(state_->mutex);
    if (std::optional<R> now = try_now_(*state_, waiter->payload, ready)) {
      lock.unlock();
      waiter->result = std::move(*now);
      waiter->complete({});
      return;
    }
    state_->watch_context(context);
    list_->push_back(std::move(waiter));
  }

 private:
  std::shared_ptr<State> state_;
  WaitList<Payload, R>* list_;
  TryNow try_now_;
};

// Parks the calling coroutine on `list` (a member of `*state`) and returns
// what its waker hands over. `try_now(State&, Payload&, ReadyList&)` runs under
// the state's lock right before parking and returns a result when the
// operation can complete at once; callers try the same themselves first, so
// this runs only for the rare race with a concurrent change.
template <class R, class Payload, class State, class TryNow>
asio::awaitable<R> park(std::shared_ptr<State> state, WaitList<Payload, R>& list, Payload payload, TryNow try_now) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      ParkInitiation<R, Payload, State, TryNow>(std::move(state), &list, std::move(try_now)), asio::use_awaitable,
      std::move(payload));
}

// A copyable handle on a primitive's state that counts its copies in
// `State::handles` (starting at 1) and calls `State::last_handle_gone()` when
// the last one goes: the senders of a Queue, Broadcast or Watch.
template <class State>
class CountedHandle {
 public:
  CountedHandle() = default;
  explicit CountedHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  CountedHandle(const CountedHandle& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->handles;
  }
  CountedHandle(CountedHandle&&) noexcept = default;
  CountedHandle& operator=(CountedHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedHandle() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->handles == 0;
    }
    if (last) state_->last_handle_gone();
  }

  const std::shared_ptr<State>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

// A move-only handle on a primitive's state that calls `Release{}(state)`
// when it lets go (destroyed, assigned over or reset): the receiving ends, and
// both ends of a Oneshot.
template <class State, class Release>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  UniqueHandle(UniqueHandle&&) noexcept = default;
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  void reset() {
    if (state_) Release{}(std::exchange(state_, nullptr));
  }
  const std::shared_ptr<State>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

// The state of a primitive whose receivers wait for news: Broadcast and Watch.
// `sent` counts the sends; a receiver remembers the count it has caught up
// with and waits until it moves on or the sending side closes.
class NewsState : public WaitState {
 public:
  std::uint64_t sent = 0;
  std::size_t handles = 1;  // sending handles (CountedHandle)
  bool closed = false;

  // With the lock held: counts a send and wakes every waiting receiver.
  void publish_locked(ReadyList& ready);
  void last_handle_gone();

  // Waits until `sent` differs from `seen` or the state is closed. Callers
  // look first themselves, under the lock.
  static asio::awaitable<void> wait_for_news(std::shared_ptr<NewsState> state, std::uint64_t seen);

 private:
  WaitList<std::uint64_t, bool> waiters_{*this};  // payload: the count the waiter has seen
};

// A receiver's place in a NewsState: how many sends it has caught up with.
template <class State>
struct NewsCursor {
  NewsCursor(std::shared_ptr<State> state, std::uint64_t position) : state(std::move(state)), position(position) {}
  std::shared_ptr<State> state;
  std::uint64_t position;  // guarded by the state's lock
};

}  // namespace vemor::rt::detail
