// One sender, many receivers, a bounded ring of recent values. Each receiver sees every value sent
// after it subscribed, unless it falls more than the ring's size behind: it is then told how many
// it missed and goes on from the oldest value still held.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/runtime/queue.hpp"

namespace velmor_base::rt {

struct BroadcastLagged {
  uint64_t missed = 0;
  bool operator==(const BroadcastLagged&) const = default;
};
struct BroadcastClosed {
  bool operator==(const BroadcastClosed&) const = default;
};

template <typename T>
using BroadcastRecv = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(size_t cap) : slots(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::vector<std::optional<T>> slots;
  uint64_t tail = 0;  // position of the next value sent
  size_t receivers = 0;
  bool sender_gone = false;
  WaitList waiters;

  // With m held: what a receiver at `next` gets now, or none when it must wait.
  std::optional<BroadcastRecv<T>> poll_locked(uint64_t& next) {
    if (next < tail) {
      uint64_t oldest = tail > slots.size() ? tail - slots.size() : 0;
      if (next < oldest) {
        uint64_t missed = oldest - next;
        next = oldest;
        return BroadcastRecv<T>(BroadcastLagged{missed});
      }
      return BroadcastRecv<T>(std::in_place_index<0>, *slots[next++ % slots.size()]);
    }
    if (sender_gone) return BroadcastRecv<T>(BroadcastClosed{});
    return std::nullopt;
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    --s_->receivers;
  }

  // The next value (a copy), the number missed, or the end once the sender is gone and every
  // value was seen.
  Task<BroadcastRecv<T>> recv() {
    auto s = s_;
    for (;;) {
      detail::WaiterPtr w;
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (auto r = s->poll_locked(next_)) co_return std::move(*r);
        w = detail::make_waiter();
        s->waiters.push(w);
      }
      co_await detail::wait(std::move(w));
    }
  }

  // Like recv without waiting; none when nothing new is there.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->poll_locked(next_);
  }

 private:
  template <typename U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_;
};

template <typename T>
class BroadcastSender {
 public:
  // A ring of `capacity` values (0 counts as 1).
  explicit BroadcastSender(size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    s_->sender_gone = true;
    s_->waiters.wake_all();
  }

  // Stores `v` in the next slot (over the oldest value) and wakes the receivers. With no receiver
  // the value is dropped. Returns the number of receivers it was sent to.
  size_t send(T v) {
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->receivers == 0) return 0;
    s_->slots[s_->tail % s_->slots.size()] = std::move(v);
    ++s_->tail;
    s_->waiters.wake_all();
    return s_->receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }

  size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace velmor_base::rt
