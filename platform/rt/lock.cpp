#include "platform/rt/lock.h"

namespace vemor::rt::detail {

bool Semaphore::take_locked(std::size_t permits) {
  if (!waiters_.empty() || permits_ < permits) return false;
  permits_ -= permits;
  return true;
}

void Semaphore::grant_locked(ReadyList& ready) {
  while (auto waiter = waiters_.front()) {
    if (permits_ < waiter->payload) break;
    permits_ -= waiter->payload;
    waiter->result = true;
    ready.push(waiters_.pop_front());
  }
}

asio::awaitable<void> Semaphore::acquire(std::shared_ptr<Semaphore> semaphore, std::size_t permits) {
  {
    std::lock_guard lock(semaphore->mutex);
    if (semaphore->take_locked(permits)) co_return;
  }
  co_await park<bool>(semaphore, semaphore->waiters_, permits,
                      [](Semaphore& s, std::size_t& wanted, ReadyList&) -> std::optional<bool> {
                        if (s.take_locked(wanted)) return true;
                        return std::nullopt;
                      });
}

bool Semaphore::try_acquire(std::size_t permits) {
  std::lock_guard lock(mutex);
  return take_locked(permits);
}

void Semaphore::release(std::size_t permits) {
  ReadyList ready;
  std::lock_guard lock(mutex);
  permits_ += permits;
  grant_locked(ready);
}

}  // namespace vemor::rt::detail
