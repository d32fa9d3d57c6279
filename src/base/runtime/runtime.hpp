// The async runtime layer: single-threaded event loops (one Asio io_context per service thread,
// concurrency hint 1) running C++20 coroutines, plus the primitives services share.
//
// Cancellation follows Asio's own operations: an awaited wait that is cancelled (a lost race, an
// aborted task) throws boost::system::system_error with asio::error::operation_aborted. Every
// other outcome is a value.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velmor_base::rt {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Lets the other ready tasks of the loop run before continuing.
Task<void> yield_now();

// Suspends for `d` on the loop's timer.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Throws operation_aborted when the awaiting coroutine has been asked to cancel.
Task<void> throw_if_cancelled();

// A move-only `void()` callable (std::function needs copyable targets).
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {

// Makes `m` (not yet used) spin briefly before it puts a contending thread to sleep. The
// runtime's queues and waiters hold their mutexes for a few instructions only, so a thread
// that collides with another for a moment would otherwise pay a context switch for it.
void make_adaptive(std::mutex& m) noexcept;

// One suspended wait. It is completed at most once: woken (from any thread), cancelled (through
// the awaiting coroutine's cancellation slot) or dropped when its loop is destroyed.
struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// `on_abandon` runs if the waiter is woken but its coroutine is destroyed before resuming (its
// loop went away), so a wake that carried something (a lock, a permit) is not lost.
WaiterPtr make_waiter(std::function<void()> on_abandon = {});
// A waiter for a thread that blocks instead of awaiting.
WaiterPtr make_blocking_waiter();

// Wakes `w`; false when it was already completed, cancelled or dropped.
bool wake(const WaiterPtr& w);
// Like wake, but the waiter is only marked woken and handed back in `notify`: the caller
// completes the wake through notify_woken after letting go of the mutex that guards its
// decision, so the woken thread or loop does not at once block again on that mutex.
bool wake_deferred(const WaiterPtr& w, WaiterPtr& notify);
void notify_woken(const WaiterPtr& w);
bool is_pending(const WaiterPtr& w);

// Suspends until `w` is woken. Throws operation_aborted when cancelled first.
Task<void> wait(WaiterPtr w);

// Blocks until `w` is woken. `lock` holds the mutex that guards the waker's decision; it is
// released while blocking and held again on return.
void wait_blocking(std::unique_lock<std::mutex>& lock, const WaiterPtr& w);
// Like wait_blocking with a deadline; false (and the waiter is retired) when it passes first.
bool wait_blocking_until(std::unique_lock<std::mutex>& lock, const WaiterPtr& w, Clock::time_point deadline);

// Waiters in arrival order. Not synchronised itself: every member is called with the owning
// primitive's mutex held.
class WaitList {
 public:
  void push(WaiterPtr w);
  // Wakes the oldest waiter still pending; false when there is none.
  bool wake_one();
  // wake_one through wake_deferred.
  bool wake_one_deferred(WaiterPtr& notify);
  void wake_all();

 private:
  std::deque<WaiterPtr> waiters_;
  size_t sweep_at_ = 16;
};

}  // namespace detail
}  // namespace velmor_base::rt
