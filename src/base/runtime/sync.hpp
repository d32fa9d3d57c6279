// An async mutex held across suspensions and a closable counting semaphore. Both serve waiters
// first come, first served: a release hands the lock or permit to the oldest waiter directly.
#pragma once

#include <cstdint>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

namespace detail {
struct MutexState;
struct SemaphoreState;
}  // namespace detail

class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : s_(std::move(o.s_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }
  // Releases early; the guard then holds nothing.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::MutexState> s_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<AsyncMutexGuard> lock();
  // Takes the lock only when it is free and nobody waits for it.
  std::optional<AsyncMutexGuard> try_lock();
  // For threads that are not event loops (a loop thread would stall its own holders).
  AsyncMutexGuard lock_blocking();

 private:
  std::shared_ptr<detail::MutexState> s_;
};

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }
  void release();
  // Keeps the permit out of the semaphore for good.
  void forget() { s_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> s_;
};

class Semaphore {
 public:
  explicit Semaphore(uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit; none once the semaphore is closed (waiters then wake with none as well).
  Task<std::optional<SemaphorePermit>> acquire();
  // None when no permit is free, someone already waits, or the semaphore is closed.
  std::optional<SemaphorePermit> try_acquire();
  void add_permits(uint64_t n);
  void close();
  bool is_closed() const;
  uint64_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace velmor_base::rt
