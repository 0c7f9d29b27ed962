// One suspended caller of a transport operation: the completion handler of an
// awaitable read, write or accept that has to wait for the network.
//
// The transport's state lives on a strand; callers run anywhere. A Pending
// stores the caller's handler while the strand waits, and completes it by
// deferring to the handler's own executor, so a handler never runs inside the
// transport's code (ngtcp2 must not be re-entered from its callbacks).
// Cancellation through the handler's slot (for example the losing side of an
// `||`) completes the operation with the value the owner chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/any_io_executor.hpp>

namespace vemor::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool active() const { return static_cast<bool>(complete_); }

  // Stores `handler` (runs on the strand). `on_cancel` runs on the strand when
  // the handler's cancellation slot fires while this is still pending; it
  // usually completes the Pending with an "aborted" value; it should hold its
  // owner weakly (the caller's frame keeps it until the slot is cleared).
  // The handler's slot is the strand's own (see on_strand): it is emitted,
  // assigned and cleared on the strand only.
  template <class Handler>
  void set(Handler handler, const Strand& strand, std::function<void()> on_cancel = {}) {
    clear_slot();
    const std::uint64_t generation = ++generation_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::prefer(asio::get_associated_executor(handler, strand.get_inner_executor()),
                                 asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), executor](T value) mutable {
      // Deferred: from a worker thread, the caller resumes on that same
      // thread once the strand's turn is over, not on another woken for it.
      asio::defer(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    };
    if (slot.is_connected() && on_cancel) {
      // The decision is taken in a later turn of the strand, where a
      // completion that already happened is seen.
      std::weak_ptr<std::uint64_t> alive = alive_;
      slot.assign([strand, alive, generation, on_cancel = std::move(on_cancel)](asio::cancellation_type) {
        asio::post(strand, [alive, generation, on_cancel]() {
          if (auto owner = alive.lock(); owner && *owner == generation) on_cancel();
        });
      });
      slot_ = slot;
    }
    *generation_ptr() = generation;
  }

  // Destroys the stored handler without running it (the runtime is going
  // away: the caller's frame goes with it).
  void drop() {
    clear_slot();
    complete_ = nullptr;
    *generation_ptr() = 0;
  }

  // Completes the stored handler (if any) with `value`.
  void complete(T value) {
    if (!complete_) return;
    clear_slot();
    auto fn = std::move(complete_);
    complete_ = nullptr;
    *generation_ptr() = 0;
    fn(std::move(value));
  }

 private:
  std::uint64_t* generation_ptr() { return alive_.get(); }

  void clear_slot() {
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
  }

  std::move_only_function<void(T)> complete_;
  asio::cancellation_slot slot_;
  std::uint64_t generation_ = 0;
  // The generation currently pending (0: none), shared with cancellation
  // handlers so that a late cancellation of an earlier operation is ignored.
  std::shared_ptr<std::uint64_t> alive_ = std::make_shared<std::uint64_t>(0);
};

// Completes `handler` at once with `value`, on the handler's executor.
template <class T, class Handler>
void complete_now(Handler handler, const Strand& strand, T value) {
  Pending<T> pending;
  pending.set(std::move(handler), strand);
  pending.complete(std::move(value));
}

}  // namespace vemor::quic::detail
