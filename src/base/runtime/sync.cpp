/*
 * Lock and acquire calls take the std::mutex of a shared state briefly, then either settle at once
 * or queue a Waiter there. A release wakes the oldest pending Waiter without clearing `locked` or
 * raising `permits`, so no newcomer can slip in between. Guards and permits share ownership of
 * that state and may outlive the object that issued them.
 */
#include "base/runtime/sync.hpp"

#include <limits>

namespace velmor_base::rt {
namespace detail {

// While waiters exist the mutex stays locked: unlocking hands it to the oldest one.
struct MutexState {
  std::mutex m;
  bool locked = false;
  WaitList waiters;
};

// Permits are only counted while nobody waits; a release with waiters hands its permit over.
struct SemaphoreState {
  mutable std::mutex m;
  uint64_t permits = 0;
  bool closed = false;
  WaitList waiters;
};

namespace {

void unlock_state(MutexState& s) {
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.waiters.wake_one()) s.locked = false;
}

void release_permit(SemaphoreState& s) {
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.closed && s.waiters.wake_one()) return;
  if (s.permits < std::numeric_limits<uint64_t>::max()) ++s.permits;
}

}  // namespace
}  // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  // Moving `s_` out first makes a second unlock a no-op, and the local keeps the state alive while
  // its mutex is held.
  if (auto s = std::move(s_)) detail::unlock_state(*s);
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<detail::MutexState>()) {}

Task<AsyncMutexGuard> AsyncMutex::lock() {
  // The task starts lazily, so the AsyncMutex must exist until this copy is made; the wait then no
  // longer needs it.
  auto s = s_;
  detail::WaiterPtr w;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (!s->locked) {
      s->locked = true;
      co_return AsyncMutexGuard(s);
    }
    // Woken means handed the lock; a waiter that cannot take it passes it on.
    w = detail::make_waiter([weak = std::weak_ptr<detail::MutexState>(s)] {
      // Weak, because the state's queue owns the waiter that owns this callback: a shared_ptr
      // would form a cycle.
      if (auto st = weak.lock()) detail::unlock_state(*st);
    });
    // Queued under the same hold that saw `locked`, so an unlock cannot fall in between and miss
    // this waiter.
    s->waiters.push(w);
  }
  co_await detail::wait(std::move(w));
  co_return AsyncMutexGuard(s);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lock(s_->m);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return AsyncMutexGuard(s_);
}

AsyncMutexGuard AsyncMutex::lock_blocking() {
  std::unique_lock<std::mutex> lock(s_->m);
  if (!s_->locked) {
    s_->locked = true;
    return AsyncMutexGuard(s_);
  }
  detail::WaiterPtr w = detail::make_blocking_waiter();
  s_->waiters.push(w);
  detail::wait_blocking(lock, w);
  return AsyncMutexGuard(s_);
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto s = std::move(s_)) detail::release_permit(*s);
}

Semaphore::Semaphore(uint64_t permits) : s_(std::make_shared<detail::SemaphoreState>()) {
  s_->permits = permits;
}

Task<std::optional<SemaphorePermit>> Semaphore::acquire() {
  auto s = s_;
  detail::WaiterPtr w;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->closed) co_return std::nullopt;
    if (s->permits > 0) {
      --s->permits;
      co_return SemaphorePermit(s);
    }
    w = detail::make_waiter([weak = std::weak_ptr<detail::SemaphoreState>(s)] {
      if (auto st = weak.lock()) detail::release_permit(*st);
    });
    s->waiters.push(w);
  }
  co_await detail::wait(std::move(w));
  // A permit and a close wake alike, so `closed` tells them apart. A handed permit was never
  // counted, so nothing is subtracted here.
  std::lock_guard<std::mutex> lock(s->m);
  if (s->closed) co_return std::nullopt;
  co_return SemaphorePermit(s);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(s_->m);
  if (s_->closed || s_->permits == 0) return std::nullopt;
  --s_->permits;
  return SemaphorePermit(s_);
}

// Pending waiters are served first: 5 permits with 3 waiting wake 3 and add 2. The count saturates
// at its maximum instead of wrapping.
void Semaphore::add_permits(uint64_t n) {
  std::lock_guard<std::mutex> lock(s_->m);
  while (n > 0 && !s_->closed && s_->waiters.wake_one()) --n;
  uint64_t room = std::numeric_limits<uint64_t>::max() - s_->permits;
  s_->permits += n < room ? n : room;
}

void Semaphore::close() {
  std::lock_guard<std::mutex> lock(s_->m);
  s_->closed = true;
  // `closed` is set under the same hold, so an acquire that resumes from this wake finds it set
  // and returns none.
  s_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->closed;
}

uint64_t Semaphore::available_permits() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->permits;
}

}  // namespace velmor_base::rt
