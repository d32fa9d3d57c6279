// Process-wide counters of Python task execution and of the task-function pickle cache,
// read by the module's metric functions and the worker heartbeat. Each pair is a total
// in nanoseconds and a count; a reader may see the two from different moments.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor_core::exec_counters {

struct TimedCounter {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};

  void add(uint64_t ns) noexcept {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void reset() noexcept {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
  // Total in milliseconds, and the mean in microseconds (0 while nothing was counted).
  double total_ms() const noexcept {
    return static_cast<double>(total_ns.load(std::memory_order_relaxed)) / 1e6;
  }
  double mean_us() const noexcept {
    uint64_t n = count.load(std::memory_order_relaxed);
    return n == 0 ? 0.0 : static_cast<double>(total_ns.load(std::memory_order_relaxed)) / n / 1000.0;
  }
};

// Waiting for the interpreter lock, unpickling function and arguments, calling the function.
inline TimedCounter acquire_gil;
inline TimedCounter deserialize;
inline TimedCounter call;

// Task-function pickles found in, and missing from, the process-wide cache.
inline std::atomic<uint64_t> func_cache_hits{0};
inline std::atomic<uint64_t> func_cache_misses{0};

inline void reset_all() noexcept {
  acquire_gil.reset();
  deserialize.reset();
  call.reset();
  func_cache_hits.store(0, std::memory_order_relaxed);
  func_cache_misses.store(0, std::memory_order_relaxed);
}

}  // namespace velmor_core::exec_counters
