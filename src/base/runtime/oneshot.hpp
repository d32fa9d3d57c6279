// One value handed once from any thread to one receiver, which awaits it on a loop or blocks for
// it on a plain thread.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "base/runtime/queue.hpp"

namespace velmor_base::rt {

namespace detail {
// State shared by the two halves of a one-value channel, read and written under `m`. Sending
// stores the value and sets `sender_gone` under one lock, then wakes the waiters; destroying an
// unsent sender sets the flag alone. The receiving calls look at `value` first and at
// `sender_gone` second, and the waiting ones otherwise register a waiter and look again after each
// wake.
template <typename T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  // The replaced state leaves with `o`, whose destructor releases it, so a receiver waiting there
  // is woken.
  OneshotSender& operator=(OneshotSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands `v` over; false (and `v` dropped) when the receiver is gone. A sender sends once.
  bool send(T v) && {
    // Emptying `s_` turns the destructor's release into a no-op; a second send would dereference
    // null. Declared before the lock, `s` outlives it, so the mutex is unlocked before its state
    // can be freed.
    auto s = std::move(s_);
    std::lock_guard<std::mutex> lock(s->m);
    s->sender_gone = true;
    if (s->receiver_gone) {
      // A recv() coroutine holds its own reference and may still be waiting after its receiver is
      // destroyed; this wake lets it end with none.
      s->waiters.wake_all();
      return false;
    }
    s->value.emplace(std::move(v));
    s->waiters.wake_all();
    return true;
  }

  // False is a snapshot: the receiver may go right after. Not to be called once sent or moved
  // from, as `s_` is null then.
  bool is_closed() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    s_->sender_gone = true;
    s_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!s_) return;
    // Declared before the lock so that an unreceived value is destroyed after the mutex is
    // released.
    std::optional<T> dropped;
    std::lock_guard<std::mutex> lock(s_->m);
    s_->receiver_gone = true;
    dropped.swap(s_->value);
  }

  // The value; none when the sender was released without sending (or it was already taken).
  Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard<std::mutex> lock(s->m);
        // Checked before `sender_gone`, which is also set after a successful send.
        if (s->value) co_return take_locked(*s);
        if (s->sender_gone) co_return std::nullopt;
        w = detail::make_waiter();
        // Registered under the same lock as the checks, so a send cannot slip in between
        // unnoticed.
        s->waiters.push(w);
      }
      co_await detail::wait(std::move(w));
    }
  }

  // For threads that are not event loops.
  std::optional<T> recv_blocking() {
    std::unique_lock<std::mutex> lock(s_->m);
    for (;;) {
      if (s_->value) return take_locked(*s_);
      if (s_->sender_gone) return std::nullopt;
      detail::WaiterPtr w = detail::make_blocking_waiter();
      s_->waiters.push(w);
      detail::wait_blocking(lock, w);
    }
  }

  // Like recv_blocking, giving up at `deadline` (Empty).
  Result<T, TryRecvError> recv_blocking_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(s_->m);
    for (;;) {
      if (s_->value) return take_locked(*s_);
      if (s_->sender_gone) return Err(TryRecvError::Closed);
      detail::WaiterPtr w = detail::make_blocking_waiter();
      s_->waiters.push(w);
      if (!detail::wait_blocking_until(lock, w, deadline)) {
        // A value sent just as the deadline passed is still returned. After Empty the receiver
        // stays usable.
        if (s_->value) return take_locked(*s_);
        return Err(s_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
      }
    }
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->value) return take_locked(*s_);
    return Err(s_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  static T take_locked(detail::OneshotState<T>& s) {
    T v = std::move(*s.value);
    // Moving out leaves the optional engaged; without the reset a second receive would return the
    // moved-from value instead of Closed or none.
    s.value.reset();
    return v;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace velmor_base::rt
