// Multi-producer queue with one receiving end, unbounded or bounded, usable across threads: a push
// from any thread wakes a receiver awaiting on another thread's loop.
//
// The queue ends for the receiver (after it has drained what is queued) when it is closed or when
// every sender is released. Releasing the receiver closes the queue and discards what is queued;
// pushes fail from then on.
//
// A receiver may instead have pushed items handed straight to a sink (`deliver_to`): each push
// then calls the sink on the pushing thread, in push order, with the queue's mutex held; nothing
// is queued and no receiver is woken. The queue still ends as above.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

enum class PushStatus { Ok, Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap == 0 ? 1 : cap) { make_adaptive(m); }

  std::mutex m;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 1;
  bool closed = false;
  WaitList receivers;  // waiting for an item
  WaitList senders_waiting;  // waiting for room
  // Takes pushed items (moving from them); false refuses them and closes the queue.
  std::function<bool(std::span<T>)> sink;

  bool ended() const { return closed || senders == 0; }

  void close_locked() {
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
  }

  // A waiter woken but unable to act on it (cancelled, or its loop destroyed) passes the wake on.
  static std::function<void()> pass_on(const std::shared_ptr<QueueState>& s, WaitList QueueState::*list) {
    return [weak = std::weak_ptr<QueueState>(s), list] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->m);
        ((*self).*list).wake_one();
      }
    };
  }

  // With m held: hands items to the sink; a refusal closes the queue.
  PushStatus sink_locked(std::span<T> vs) {
    if (sink(vs)) return PushStatus::Ok;
    close_locked();
    return PushStatus::Closed;
  }

  // With m held: takes the oldest item and lets one waiting sender in.
  T pop_locked() {
    T v = std::move(items.front());
    items.pop_front();
    if (capacity != kUnbounded) senders_waiting.wake_one();
    return v;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending end. Copies share the queue; the queue ends for the receiver when the last is released.
template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard<std::mutex> lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    if (--s_->senders == 0) s_->receivers.wake_all();
  }

  // Queues `v` without waiting. Full (bounded queue at capacity) or Closed: `v` is dropped.
  PushStatus try_push(T v) {
    detail::WaiterPtr blocked;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      if (s_->closed) return PushStatus::Closed;
      if (s_->sink) return s_->sink_locked(std::span<T>(&v, 1));
      if (s_->items.size() >= s_->capacity) return PushStatus::Full;
      s_->items.push_back(std::move(v));
      s_->receivers.wake_one_deferred(blocked);
    }
    // A receiving thread is signalled once the queue's mutex is free for it to take.
    detail::notify_woken(blocked);
    return PushStatus::Ok;
  }

  // Queues all of `vs`, in order, with one wake of the receiver; none of them when they do not
  // all fit (Full) or the queue is closed. `merge(last, next)` may fold an item into the last one
  // still queued (returning true) instead of queueing it.
  template <typename Merge>
  PushStatus try_push_all(std::vector<T>&& vs, Merge&& merge) {
    if (vs.empty()) return PushStatus::Ok;
    detail::WaiterPtr blocked;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      if (s_->closed) return PushStatus::Closed;
      if (s_->sink) return s_->sink_locked(std::span<T>(vs));
      if (s_->capacity != kUnbounded && s_->items.size() + vs.size() > s_->capacity) return PushStatus::Full;
      for (T& v : vs) {
        if (!s_->items.empty() && merge(s_->items.back(), v)) continue;
        s_->items.push_back(std::move(v));
      }
      s_->receivers.wake_one_deferred(blocked);
    }
    detail::notify_woken(blocked);
    return PushStatus::Ok;
  }
  PushStatus try_push_all(std::vector<T>&& vs) {
    return try_push_all(std::move(vs), [](T&, T&) { return false; });
  }

  // try_push for callers that only need to know whether `v` was queued.
  bool push(T v) { return try_push(std::move(v)) == PushStatus::Ok; }

  // try_push_all for an unbounded queue whose caller keeps its list for the next batch: the list
  // is left empty. False when the queue is closed (items dropped).
  bool push_many(std::vector<T>& vs) {
    const bool ok = try_push_all(std::move(vs)) == PushStatus::Ok;
    vs.clear();
    return ok;
  }

  // Queues `v`, waiting for room in a bounded queue; false when the queue is closed (`v` dropped).
  Task<bool> send(T v) {
    auto s = s_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->closed) co_return false;
        if (s->sink) co_return s->sink_locked(std::span<T>(&v, 1)) == PushStatus::Ok;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(v));
          s->receivers.wake_one();
          co_return true;
        }
        w = detail::make_waiter(detail::QueueState<T>::pass_on(s, &detail::QueueState<T>::senders_waiting));
        s->senders_waiting.push(w);
      }
      co_await detail::wait(std::move(w));
    }
  }

  // Closes the queue for everyone: pushes fail, the receiver drains what is queued.
  void close() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->closed;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> s_;
};

// The receiving end. One coroutine or thread receives at a time in the intended use, but
// concurrent receivers are served in arrival order.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;
    std::function<bool(std::span<T>)> sink;
    std::lock_guard<std::mutex> lock(s_->m);
    s_->close_locked();
    dropped.swap(s_->items);
    sink.swap(s_->sink);
  }

  // The next item; none once the queue has ended and is drained.
  Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (!s->items.empty()) co_return s->pop_locked();
        if (s->ended()) co_return std::nullopt;
        w = detail::make_waiter(detail::QueueState<T>::pass_on(s, &detail::QueueState<T>::receivers));
        s->receivers.push(w);
      }
      co_await detail::wait(std::move(w));
    }
  }

  // Waits for one item, then takes those already queued while fewer than `max` are collected
  // (`max` 0 counts as 1). Empty only once the queue has ended and is drained.
  Task<std::vector<T>> recv_many(size_t max) {
    auto s = s_;
    std::vector<T> out;
    std::optional<T> first = co_await recv();
    if (!first) co_return out;
    out.push_back(std::move(*first));
    std::lock_guard<std::mutex> lock(s->m);
    while (out.size() < max && !s->items.empty()) out.push_back(s->pop_locked());
    co_return out;
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard<std::mutex> lock(s_->m);
    if (!s_->items.empty()) return s_->pop_locked();
    return Err(s_->ended() ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // For threads that are not event loops: blocks for the next item; none once ended and drained.
  std::optional<T> recv_blocking() {
    std::unique_lock<std::mutex> lock(s_->m);
    for (;;) {
      if (!s_->items.empty()) return s_->pop_locked();
      if (s_->ended()) return std::nullopt;
      detail::WaiterPtr w = detail::make_blocking_waiter();
      s_->receivers.push(w);
      detail::wait_blocking(lock, w);
    }
  }

  // Closes the queue: pushes fail from now on; what is queued can still be received.
  void close() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->close_locked();
  }

  // From now on pushed items go to `sink` (see the top of this file); those already queued go
  // to it first. A sink refusing them closes the queue.
  void deliver_to(std::function<bool(std::span<T>)> sink) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->sink = std::move(sink);
    if (s_->items.empty() || s_->closed) return;
    std::vector<T> queued(std::make_move_iterator(s_->items.begin()), std::make_move_iterator(s_->items.end()));
    s_->items.clear();
    s_->sink_locked(std::span<T>(queued));
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue holding at most `capacity` items (kUnbounded: no limit; 0 counts as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity = kUnbounded) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmor_base::rt
