// Process-wide byte counters of the stream connections and the gauge of received
// data-transfer bytes not yet taken over by the receiving worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmor_comm {

// Bytes delivered to frame readers and bytes fully written, over every stream
// connection (Unix-domain ones included). Only ever increased.
inline std::atomic<std::uint64_t> BYTES_READ{0};
inline std::atomic<std::uint64_t> BYTES_WRITTEN{0};
// The Unix-domain share of the traffic, counted as bytes come off and go onto the socket.
inline std::atomic<std::uint64_t> UNIX_BYTES_READ{0};
inline std::atomic<std::uint64_t> UNIX_BYTES_WRITTEN{0};

// Sum of the positive `nbytes` of data-transfer keys read (or being read) and not yet
// given back by the receiver. May fall below zero when a receiver gives back bytes no
// stream connection counted; readers of the gauge count a negative value as 0.
inline std::atomic<std::int64_t> INBOUND_IN_FLIGHT_BYTES{0};

// Adds `n` (>= 0) to the gauge, saturating at the largest i64; returns what was added.
inline std::int64_t inbound_add(std::int64_t n) {
  if (n <= 0) return 0;
  std::int64_t cur = INBOUND_IN_FLIGHT_BYTES.load(std::memory_order_relaxed);
  for (;;) {
    std::int64_t next = cur > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                           : cur + n;
    if (INBOUND_IN_FLIGHT_BYTES.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next - cur;
  }
}

// Subtracts `n` (>= 0) from the gauge, saturating at the smallest i64.
inline void inbound_give_back(std::int64_t n) {
  if (n <= 0) return;
  std::int64_t cur = INBOUND_IN_FLIGHT_BYTES.load(std::memory_order_relaxed);
  for (;;) {
    std::int64_t next = cur < std::numeric_limits<std::int64_t>::min() + n ? std::numeric_limits<std::int64_t>::min()
                                                                           : cur - n;
    if (INBOUND_IN_FLIGHT_BYTES.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

// Bytes counted in the gauge on behalf of one read or record. Gives them back exactly
// once when destroyed, unless handed over first (the receiver then owns the give-back).
class InflightBytes {
 public:
  InflightBytes() = default;
  InflightBytes(InflightBytes&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  InflightBytes& operator=(InflightBytes&& o) noexcept {
    if (this != &o) {
      inbound_give_back(n_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  InflightBytes(const InflightBytes&) = delete;
  InflightBytes& operator=(const InflightBytes&) = delete;
  ~InflightBytes() { inbound_give_back(n_); }

  // Counts a key's `nbytes` (nothing for 0 or less).
  void add(std::int64_t nbytes) { n_ += inbound_add(nbytes); }
  std::int64_t counted() const { return n_; }
  // The bytes stay in the gauge; whoever takes the record over gives them back.
  std::int64_t hand_over() { return std::exchange(n_, 0); }

 private:
  std::int64_t n_ = 0;
};

}  // namespace velmor_comm
