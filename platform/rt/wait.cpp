#include "platform/rt/wait.h"

#include <atomic>
#include <vector>

namespace vemor::rt::detail {

namespace {

// Knows every primitive state that has parked a waiter of this io_context,
// so that the context's shutdown can drop what is still parked there.
class Registry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context)
      : asio::execution_context::service(context), serial_(next_serial_.fetch_add(1) + 1) {}

  unsigned long long serial() const { return serial_; }

  void add(std::weak_ptr<WaitState> state) {
    std::lock_guard lock(mutex_);
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const std::weak_ptr<WaitState>& s) { return s.expired(); });
      prune_at_ = std::max<std::size_t>(64, states_.size() * 2);
    }
    states_.push_back(std::move(state));
  }

  void shutdown() override {
    std::vector<std::weak_ptr<WaitState>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& weak : states) {
      if (auto state = weak.lock()) state->drop_waiters(&context());
    }
  }

 private:
  static inline std::atomic<unsigned long long> next_serial_{0};
  const unsigned long long serial_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitState>> states_;
  std::size_t prune_at_ = 64;
};

}  // namespace

void WaiterBase::cancel() {
  auto state = state_;
  ReadyList ready;
  std::shared_ptr<WaiterBase> self;
  {
    std::lock_guard lock(state->mutex);
    if (list_ == nullptr) return;  // already granted, cancelled or dropped
    self = list_->remove(this);
    state->after_cancel_locked(ready);
  }
  self->complete(asio::error::operation_aborted);
}

void WaiterBase::link_back(WaiterBase*& head, WaiterBase*& tail, std::shared_ptr<WaiterBase> waiter) {
  WaiterBase* raw = waiter.get();
  raw->self_ = std::move(waiter);
  raw->prev_ = tail;
  raw->next_ = nullptr;
  if (tail != nullptr) {
    tail->next_ = raw;
  } else {
    head = raw;
  }
  tail = raw;
}

void ReadyList::push(std::shared_ptr<WaiterBase> waiter) {
  WaiterBase::link_back(head_, tail_, std::move(waiter));
}

void ReadyList::complete_all() {
  while (head_ != nullptr) {
    WaiterBase* raw = head_;
    head_ = raw->next_;
    raw->next_ = nullptr;
    raw->prev_ = nullptr;
    auto self = std::move(raw->self_);
    self->complete({});
  }
  tail_ = nullptr;
}

WaitListBase::WaitListBase(WaitState& owner) : next_list_(owner.lists_) { owner.lists_ = this; }

void WaitListBase::push_back(std::shared_ptr<WaiterBase> waiter) {
  waiter->list_ = this;
  WaiterBase::link_back(head_, tail_, std::move(waiter));
  ++size_;
}

std::shared_ptr<WaiterBase> WaitListBase::remove(WaiterBase* waiter) {
  if (waiter->prev_ != nullptr) {
    waiter->prev_->next_ = waiter->next_;
  } else {
    head_ = waiter->next_;
  }
  if (waiter->next_ != nullptr) {
    waiter->next_->prev_ = waiter->prev_;
  } else {
    tail_ = waiter->prev_;
  }
  waiter->prev_ = nullptr;
  waiter->next_ = nullptr;
  waiter->list_ = nullptr;
  --size_;
  return std::move(waiter->self_);
}

std::shared_ptr<WaiterBase> WaitListBase::pop_front() {
  if (head_ == nullptr) return nullptr;
  return remove(head_);
}

void WaitListBase::take_all(ReadyList& ready) {
  while (auto waiter = pop_front()) ready.push(std::move(waiter));
}

void WaitState::watch_context(asio::execution_context& context) {
  auto& registry = asio::use_service<Registry>(context);
  if (watched_by_ == &registry && watched_serial_ == registry.serial()) return;
  watched_by_ = &registry;
  watched_serial_ = registry.serial();
  registry.add(weak_from_this());
}

void WaitState::drop_waiters(asio::execution_context* context) {
  std::vector<std::shared_ptr<WaiterBase>> dropped;
  {
    std::lock_guard lock(mutex);
    for (WaitListBase* list = lists_; list != nullptr; list = list->next_list_) {
      for (WaiterBase* waiter = list->head_; waiter != nullptr;) {
        WaiterBase* next = waiter->next_;
        if (waiter->context_ == context) dropped.push_back(list->remove(waiter));
        waiter = next;
      }
    }
  }
  // Destroyed here, outside the lock: destroying a handler unwinds its
  // coroutine, whose destructors may use this very primitive.
}

void NewsState::publish_locked(ReadyList& ready) {
  ++sent;
  waiters_.take_all(ready);
}

void NewsState::last_handle_gone() {
  ReadyList ready;
  std::lock_guard lock(mutex);
  closed = true;
  waiters_.take_all(ready);
}

asio::awaitable<void> NewsState::wait_for_news(std::shared_ptr<NewsState> state, std::uint64_t seen) {
  auto news = [](NewsState& s, std::uint64_t& seen, ReadyList&) -> std::optional<bool> {
    if (s.sent != seen || s.closed) return true;
    return std::nullopt;
  };
  co_await park<bool>(state, state->waiters_, seen, news);
}

}  // namespace vemor::rt::detail
