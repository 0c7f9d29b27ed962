// rt::Mutex<T> and rt::RwLock<T>: locks that a task may hold across co_await.
//
//   rt::Mutex<std::vector<Client>> clients;
//   {
//     auto guard = co_await clients.lock();
//     guard->push_back(c);
//     co_await save(*guard);           // still held
//   }                                  // released here
//
//   rt::RwLock<Settings> settings;
//   auto r = co_await settings.read();    // shared: r->port
//   auto w = co_await settings.write();   // exclusive: w->port = 1
//
// Waiters are served in the order they came; a writer waiting behind readers
// holds back the readers that come after it, so writers are not starved.
// The lock object must outlive its guards. For state touched only briefly and
// never across co_await, a std::mutex is cheaper.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/rt/wait.h"

namespace vemor::rt {

namespace detail {

// A counting semaphore whose waiters are served first come, first served: a
// waiter at the front that needs more permits than are free holds back the
// ones behind it.
class Semaphore final : public WaitState {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}

  static asio::awaitable<void> acquire(std::shared_ptr<Semaphore> semaphore, std::size_t permits);
  bool try_acquire(std::size_t permits);
  void release(std::size_t permits);

  void after_cancel_locked(ReadyList& ready) override { grant_locked(ready); }

 private:
  bool take_locked(std::size_t permits);
  void grant_locked(ReadyList& ready);

  std::size_t permits_;
  WaitList<std::size_t, bool> waiters_{*this};
};

// What lock() and friends return: access to the value while held, release
// on destruction or unlock(). It keeps the lock's waiting machinery alive, so
// a guard released after its lock object is gone does no harm.
template <class Ref>
class LockGuard {
  using Pointer = std::add_pointer_t<std::remove_reference_t<Ref>>;

 public:
  LockGuard(LockGuard&& other) noexcept
      : semaphore_(std::move(other.semaphore_)), permits_(other.permits_), value_(other.value_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      semaphore_ = std::move(other.semaphore_);
      permits_ = other.permits_;
      value_ = other.value_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  // Takes over `permits` already acquired from `semaphore`.
  LockGuard(std::shared_ptr<Semaphore> semaphore, std::size_t permits, Pointer value)
      : semaphore_(std::move(semaphore)), permits_(permits), value_(value) {}

  Ref operator*() const { return *value_; }
  Pointer operator->() const { return value_; }

  void unlock() {
    if (semaphore_) std::exchange(semaphore_, nullptr)->release(permits_);
  }

 private:
  std::shared_ptr<Semaphore> semaphore_;
  std::size_t permits_;
  Pointer value_;
};

template <class Guard, class Pointer>
asio::awaitable<Guard> acquire_guard(std::shared_ptr<Semaphore> semaphore, std::size_t permits, Pointer value) {
  co_await Semaphore::acquire(semaphore, permits);
  co_return Guard(std::move(semaphore), permits, value);
}

template <class Guard, class Pointer>
std::optional<Guard> try_guard(const std::shared_ptr<Semaphore>& semaphore, std::size_t permits, Pointer value) {
  if (!semaphore->try_acquire(permits)) return std::nullopt;
  return Guard(semaphore, permits, value);
}

}  // namespace detail

template <class T>
class Mutex {
 public:
  using Guard = detail::LockGuard<T&>;

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock() { return detail::acquire_guard<Guard>(semaphore_, 1, &value_); }
  std::optional<Guard> try_lock() { return detail::try_guard<Guard>(semaphore_, 1, &value_); }

 private:
  std::shared_ptr<detail::Semaphore> semaphore_ = std::make_shared<detail::Semaphore>(1);
  T value_;
};

template <class T>
class RwLock {
  // A writer takes every permit, so it excludes all readers and other writers.
  static constexpr std::size_t kAll = std::size_t{1} << 30;

 public:
  using ReadGuard = detail::LockGuard<const T&>;
  using WriteGuard = detail::LockGuard<T&>;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read() { return detail::acquire_guard<ReadGuard>(semaphore_, 1, as_const()); }
  asio::awaitable<WriteGuard> write() { return detail::acquire_guard<WriteGuard>(semaphore_, kAll, &value_); }
  std::optional<ReadGuard> try_read() { return detail::try_guard<ReadGuard>(semaphore_, 1, as_const()); }
  std::optional<WriteGuard> try_write() { return detail::try_guard<WriteGuard>(semaphore_, kAll, &value_); }

 private:
  const T* as_const() const { return &value_; }

  std::shared_ptr<detail::Semaphore> semaphore_ = std::make_shared<detail::Semaphore>(kAll);
  T value_;
};

}  // namespace vemor::rt
