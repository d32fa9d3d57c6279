#include "base/runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmor_base::rt {

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

Task<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

namespace detail {

void make_adaptive(std::mutex& m) noexcept {
#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return;
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
    pthread_mutex_destroy(m.native_handle());
    pthread_mutex_init(m.native_handle(), &attr);
  }
  pthread_mutexattr_destroy(&attr);
#else
  (void)m;
#endif
}

class WaitService;

struct Waiter {
  enum class State { Pending, Woken, Cancelled, Dropped };
  Waiter() { make_adaptive(m); }

  std::mutex m;
  State state = State::Pending;
  bool blocking = false;
  std::condition_variable cv;  // blocking waiters only
  // Set once the awaiting coroutine has suspended.
  std::optional<asio::any_completion_handler<void(bool)>> handler;
  Executor work;  // the handler's executor, counting as outstanding work while suspended
  asio::cancellation_slot slot;
  WaitService* service = nullptr;
  std::function<void()> on_abandon;
};

// Holds every suspended waiter of one loop, so that destroying the loop destroys their coroutines
// (as it does for Asio's own pending operations) instead of leaving them to be woken later.
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) { make_adaptive(m_); }

  void add(Waiter* w) {
    std::lock_guard<std::mutex> lock(m_);
    live_.insert(w);
  }
  // Takes `w` out and posts its completion to this loop; false (nothing posted) when the loop's
  // destruction has already taken it. A post from another thread may wake the loop with a
  // system call: it is made under a shared hold, never under the mutex the loop itself takes
  // to register a waiter, so the woken loop does not at once block on a waker still in that
  // call. `shutdown` takes the hold exclusively, so nothing posts into a loop being freed.
  template <typename Post>
  bool remove_and_post(Waiter* w, Post&& post) {
    std::shared_lock<std::shared_mutex> posting(posting_);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (live_.erase(w) == 0) return false;
    }
    post();
    return true;
  }

 private:
  void shutdown() override {
    std::unordered_set<Waiter*> live;
    {
      std::unique_lock<std::shared_mutex> posting(posting_);
      std::lock_guard<std::mutex> lock(m_);
      live.swap(live_);
    }
    // A waiter cannot be freed while registered here: its handler owns the coroutine that owns it.
    std::vector<asio::any_completion_handler<void(bool)>> doomed;
    // Woken but not yet posted (a deferred wake): the wake it carried is handed back.
    std::vector<std::function<void()>> abandoned;
    for (Waiter* w : live) {
      std::lock_guard<std::mutex> lock(w->m);
      const bool woken = w->state == Waiter::State::Woken;
      // A handler still held was never posted: pending, woken, or cancelled as the loop went.
      if (!w->handler) continue;
      w->state = Waiter::State::Dropped;
      doomed.push_back(std::move(*w->handler));
      w->handler.reset();
      w->work = Executor();
      w->service = nullptr;
      if (woken && w->on_abandon) abandoned.push_back(w->on_abandon);
    }
    doomed.clear();  // destroys the coroutines, outside every lock
    for (auto& f : abandoned) f();
  }

  std::shared_mutex posting_;
  std::mutex m_;  // guards live_ only, held for one insertion or removal
  std::unordered_set<Waiter*> live_;
};

namespace {

// Runs a waiter's handler on its own loop. Dropped un-run after a wake (the loop was destroyed
// first), it hands the wake back through `on_abandon`.
struct Completion {
  asio::any_completion_handler<void(bool)> handler;
  asio::cancellation_slot slot;
  bool woken;
  WaiterPtr owner;

  // Released on the loop's own thread, with the handler: a waker on another thread must not
  // touch the loop once the handler may have run.
  Executor work;

  Completion(asio::any_completion_handler<void(bool)> h, asio::cancellation_slot s, bool v, WaiterPtr w,
             Executor tracked)
      : handler(std::move(h)), slot(s), woken(v), owner(std::move(w)), work(std::move(tracked)) {}
  Completion(Completion&& o) noexcept
      : handler(std::move(o.handler)),
        slot(o.slot),
        woken(o.woken),
        owner(std::move(o.owner)),
        work(std::move(o.work)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (owner && woken && owner->on_abandon) owner->on_abandon();
  }

  void operator()() {
    WaiterPtr w = std::move(owner);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(woken);
  }
};

// With w->m held: completes a suspended waiter by posting its handler to its loop.
void complete_locked(const WaiterPtr& w, bool woken) {
  Executor target = asio::prefer(w->work, asio::execution::outstanding_work.untracked);
  auto post = [&] {
    asio::post(target, Completion(std::move(*w->handler), w->slot, woken, woken ? w : nullptr, std::move(w->work)));
  };
  if (WaitService* service = std::exchange(w->service, nullptr)) {
    // Taken by the loop's destruction, which holds waiting for w->m: it drops the handler
    // (handing a wake back) as it does for a wake not yet posted.
    if (!service->remove_and_post(w.get(), post)) return;
  } else {
    // Never registered: the wake came before the coroutine suspended, and this runs on its loop.
    post();
  }
  w->handler.reset();
}

}  // namespace

WaiterPtr make_waiter(std::function<void()> on_abandon) {
  auto w = std::make_shared<Waiter>();
  w->on_abandon = std::move(on_abandon);
  return w;
}

WaiterPtr make_blocking_waiter() {
  auto w = std::make_shared<Waiter>();
  w->blocking = true;
  return w;
}

bool wake(const WaiterPtr& w) {
  std::lock_guard<std::mutex> lock(w->m);
  if (w->state != Waiter::State::Pending) return false;
  w->state = Waiter::State::Woken;
  if (w->blocking) {
    w->cv.notify_all();
  } else if (w->handler) {
    complete_locked(w, true);
  }
  // Otherwise the coroutine has not suspended yet and will find itself woken when it does.
  return true;
}

bool wake_deferred(const WaiterPtr& w, WaiterPtr& notify) {
  std::lock_guard<std::mutex> lock(w->m);
  if (w->state != Waiter::State::Pending) return false;
  w->state = Waiter::State::Woken;
  notify = w;
  return true;
}

void notify_woken(const WaiterPtr& w) {
  if (!w) return;
  if (w->blocking) {
    w->cv.notify_all();
    return;
  }
  // Posting may take the target loop's own lock and wake it with a system call: done here,
  // after the waker let go of the mutex that guards its queue, so the woken loop does not at
  // once block on that mutex. A coroutine that has not suspended yet finds itself woken when
  // it does; one whose loop was destroyed meanwhile was dropped with it.
  std::lock_guard<std::mutex> lock(w->m);
  if (w->state == Waiter::State::Woken && w->handler) complete_locked(w, true);
}

bool is_pending(const WaiterPtr& w) {
  std::lock_guard<std::mutex> lock(w->m);
  return w->state == Waiter::State::Pending;
}

Task<void> wait(WaiterPtr w) {
  auto init = [w](auto handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    Executor ex = asio::get_associated_executor(handler);
    std::lock_guard<std::mutex> lock(w->m);
    w->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    w->slot = slot;
    w->handler.emplace(std::move(handler));
    if (w->state == Waiter::State::Woken) {
      complete_locked(w, true);
      return;
    }
    w->service = &asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
    w->service->add(w.get());
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        WaiterPtr self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> guard(self->m);
        if (self->state != Waiter::State::Pending || !self->handler) return;
        self->state = Waiter::State::Cancelled;
        complete_locked(self, false);
      });
    }
  };
  bool woken = false;
  try {
    woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        std::move(init), asio::use_awaitable);
  } catch (...) {
    // Cancelled before suspending: retire the waiter, or hand back a wake it already got.
    bool was_woken;
    {
      std::lock_guard<std::mutex> lock(w->m);
      was_woken = w->state == Waiter::State::Woken;
      if (w->state == Waiter::State::Pending) w->state = Waiter::State::Cancelled;
    }
    if (was_woken && w->on_abandon) w->on_abandon();
    throw;
  }
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  // Woken and cancelled at once: the caller will not use the wake, so it goes back.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    if (w->on_abandon) w->on_abandon();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void wait_blocking(std::unique_lock<std::mutex>& lock, const WaiterPtr& w) {
  w->cv.wait(lock, [&] {
    std::lock_guard<std::mutex> g(w->m);
    return w->state == Waiter::State::Woken;
  });
}

bool wait_blocking_until(std::unique_lock<std::mutex>& lock, const WaiterPtr& w, Clock::time_point deadline) {
  bool woken = w->cv.wait_until(lock, deadline, [&] {
    std::lock_guard<std::mutex> g(w->m);
    return w->state == Waiter::State::Woken;
  });
  if (woken) return true;
  std::lock_guard<std::mutex> g(w->m);
  if (w->state == Waiter::State::Woken) return true;
  w->state = Waiter::State::Cancelled;
  return false;
}

void WaitList::push(WaiterPtr w) {
  // Cancelled waiters stay queued until swept, so a loop of timed-out waits cannot grow this.
  if (waiters_.size() >= sweep_at_) {
    std::erase_if(waiters_, [](const WaiterPtr& x) { return !is_pending(x); });
    sweep_at_ = std::max<size_t>(16, waiters_.size() * 2);
  }
  waiters_.push_back(std::move(w));
}

bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    WaiterPtr w = std::move(waiters_.front());
    waiters_.pop_front();
    if (wake(w)) return true;
  }
  return false;
}

bool WaitList::wake_one_deferred(WaiterPtr& notify) {
  while (!waiters_.empty()) {
    WaiterPtr w = std::move(waiters_.front());
    waiters_.pop_front();
    if (wake_deferred(w, notify)) return true;
  }
  return false;
}

void WaitList::wake_all() {
  std::deque<WaiterPtr> all;
  all.swap(waiters_);
  for (const WaiterPtr& w : all) wake(w);
}

}  // namespace detail
}  // namespace velmor_base::rt
