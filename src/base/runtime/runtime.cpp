#include "base/runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <system_error>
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

// A completion waiting in a loop's inbox for the loop to post it to its executor.
struct Inbound {
  Executor target;
  Completion completion;
};

}  // namespace

// Holds every suspended waiter of one loop, so that destroying the loop destroys their coroutines
// (as it does for Asio's own pending operations) instead of leaving them to be woken later.
//
// A completion from another thread goes into the loop's own inbox, and the loop is woken through
// an eventfd written after every lock is let go: Asio's own post makes its wake-up call with the
// loop's scheduler lock held, so the woken loop would at once sleep again on that lock. The loop
// watches the eventfd only while it has suspended waiters (each of which keeps it running anyway),
// so a loop with nothing left to wait for still runs out of work.
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) { make_adaptive(m_); }

  // On the loop's thread. `loop` is the io_context behind the waiter's executor, or null for
  // another kind of executor (whose completions then go through asio::post).
  void add(Waiter* w, asio::io_context* loop) {
    bool arm = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (loop && !loop_ && !bell_failed_) open_bell(*loop);
      live_.insert(w);
      arm = loop_ && !std::exchange(armed_, true);
    }
    if (arm) listen();
  }

  // Takes `w` out and posts the completion `make()` builds to `target` on this loop; false
  // (nothing built or posted) when the loop's destruction has already taken `w`. `shutdown`
  // takes the posting hold exclusively, so nothing posts into a loop being freed.
  template <typename Make>
  bool remove_and_post(Waiter* w, const Executor& target, Make&& make) {
    std::shared_lock<std::shared_mutex> posting(posting_);
    bool here;
    bool ring = false;
    bool disarm = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (live_.erase(w) == 0) return false;
      here = !loop_ || loop_->get_executor().running_in_this_thread();
      if (!here) {
        inbox_.push_back(Inbound{target, make()});
        ring = !std::exchange(rung_, true);
      } else {
        // The last waiter leaving on the loop's own thread: stop watching, unless a ring is on
        // its way (its handler then finds nothing live and stops).
        disarm = loop_ && armed_ && live_.empty() && !rung_ && !cancelling_;
        if (disarm) cancelling_ = true;
      }
    }
    if (here) {
      asio::post(target, make());
      if (disarm) {
        boost::system::error_code ec;
        bell_->cancel(ec);
      }
    } else if (ring) {
      const std::uint64_t one = 1;
      // Fails only when the count would overflow, which one write per wake-up cannot reach.
      [[maybe_unused]] ssize_t n = ::write(bell_->native_handle(), &one, sizeof one);
    }
    return true;
  }

 private:
  // With m_ held, once.
  void open_bell(asio::io_context& loop) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
      if (fd < 0) throw std::system_error(errno, std::generic_category());
      bell_.emplace(loop, fd);
      loop_ = &loop;
    } catch (...) {
      if (fd >= 0 && !bell_) ::close(fd);
      bell_failed_ = true;  // without it, asio::post still wakes the loop
    }
  }

  // On the loop's thread, with armed_ set.
  void listen() {
    bell_->async_read_some(asio::buffer(&count_, sizeof count_),
                           [this](const boost::system::error_code&, std::size_t) { on_bell(); });
  }

  // On the loop's thread: a ring, or the watch cancelled. Never run once shutdown has begun:
  // the loop's destruction drops pending handlers un-run.
  void on_bell() {
    std::vector<Inbound> batch;
    bool again;
    {
      std::lock_guard<std::mutex> lock(m_);
      batch.swap(inbox_);
      rung_ = false;
      cancelling_ = false;
      again = !live_.empty();
      armed_ = again;
    }
    for (Inbound& in : batch) asio::post(in.target, std::move(in.completion));
    if (again) listen();
  }

  void shutdown() override {
    std::unordered_set<Waiter*> live;
    std::vector<Inbound> inbox;
    {
      std::unique_lock<std::shared_mutex> posting(posting_);
      std::lock_guard<std::mutex> lock(m_);
      live.swap(live_);
      inbox.swap(inbox_);
    }
    if (bell_) {
      boost::system::error_code ec;
      bell_->close(ec);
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
    inbox.clear();   // completions never run hand their wakes back
    for (auto& f : abandoned) f();
  }

  std::shared_mutex posting_;
  std::mutex m_;  // guards what follows, held for a few instructions at a time
  std::unordered_set<Waiter*> live_;
  std::vector<Inbound> inbox_;
  bool rung_ = false;        // the eventfd was written since the inbox was last taken
  bool armed_ = false;       // a read of the eventfd is pending, or its handler is due
  bool cancelling_ = false;  // that read was cancelled and its handler is due
  bool bell_failed_ = false;
  asio::io_context* loop_ = nullptr;
  std::optional<asio::posix::stream_descriptor> bell_;
  std::uint64_t count_ = 0;
};

namespace {

// With w->m held: completes a suspended waiter by posting its handler to its loop.
void complete_locked(const WaiterPtr& w, bool woken) {
  Executor target = asio::prefer(w->work, asio::execution::outstanding_work.untracked);
  auto make = [&] {
    return Completion(std::move(*w->handler), w->slot, woken, woken ? w : nullptr, std::move(w->work));
  };
  if (WaitService* service = std::exchange(w->service, nullptr)) {
    // Taken by the loop's destruction, which holds waiting for w->m: it drops the handler
    // (handing a wake back) as it does for a wake not yet posted.
    if (!service->remove_and_post(w.get(), target, make)) return;
  } else {
    // Never registered: the wake came before the coroutine suspended, and this runs on its loop.
    asio::post(target, make());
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
    auto* on_io = ex.target<asio::io_context::executor_type>();
    w->service->add(w.get(), on_io ? &on_io->context() : nullptr);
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
