// Process-wide metric counters shared by every scheduler, worker and client of the process:
// timers (total nanoseconds and number of observations) and plain counts, grouped as the
// module's `get_metrics` reports them. Producers add with single relaxed atomic additions and
// never lock; readers may see two halves of a timer from slightly different moments.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace velmor_core::metric_counters {

using Counter = std::atomic<uint64_t>;

inline void bump(Counter& c, uint64_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }

struct Timer {
  Counter total_ns{0};
  Counter count{0};

  // One observation of `ns`.
  void add(uint64_t ns) noexcept { add_n(ns, 1); }
  // `n` observations that took `ns` together (a batch of transitions).
  void add_n(uint64_t ns, uint64_t n) noexcept {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(n, std::memory_order_relaxed);
  }
  void reset() noexcept {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
  // Total in milliseconds, and the mean in microseconds (0 while nothing was counted).
  double total_ms() const noexcept;
  double mean_us() const noexcept;
};

struct SchedulerCounters {
  Timer transition_total;
  Timer handle_update_graph;
  Timer handle_task_finished;
  // Single transitions of one pair of states; reported as count and mean only.
  Timer transition_released_waiting;
  Timer transition_waiting_processing;
  Timer transition_processing_memory;
  Counter tasks_submitted{0};
  Counter tasks_completed{0};
  Counter messages_sent_to_workers{0};
  Counter messages_sent_to_clients{0};
  Counter messages_received{0};
  Counter batches_received{0};
  Counter wire_sends_to_workers{0};
  Counter wire_sends_to_clients{0};
  Counter wire_recv_from_workers{0};
  Counter wire_recv_from_clients{0};
};

struct WorkerCounters {
  Timer task_execute;
  // Phases of one Python task: waiting for the interpreter lock, unpickling function and
  // arguments, the call itself, pickling the result.
  Timer exec_acquire_gil;
  Timer exec_deserialize;
  Timer exec_call;
  Timer exec_serialize_result;
  Counter tasks_executed{0};
  Counter tasks_failed{0};
  Counter messages_sent{0};
  Counter messages_received{0};
  Counter wire_sends_to_scheduler{0};
  Counter wire_recv_from_scheduler{0};
  Counter wire_batches_recv_from_scheduler{0};
};

struct PythonCounters {
  Timer submit_total;
  Timer cloudpickle_dumps;
  Timer cloudpickle_loads;
  Timer future_result_wait;
  Counter submits{0};
  // The client's own wire counts, apart from the worker's counters of the same names.
  Counter wire_sends_to_scheduler{0};
  Counter wire_recv_from_scheduler{0};
  // Task-function pickles found in, and missing from, the process-wide cache.
  Counter func_cache_hits{0};
  Counter func_cache_misses{0};
};

inline SchedulerCounters scheduler;
inline WorkerCounters worker;
inline PythonCounters python;

// Report keys per group, in report order: each timer T as T_count, T_ms, T_us (a transition
// timer as T_count, T_us), then the counts under their own names.
inline constexpr size_t kSchedulerKeyCount = 25;
inline constexpr size_t kWorkerKeyCount = 22;
inline constexpr size_t kPythonKeyCount = 17;
extern const std::array<std::string_view, kSchedulerKeyCount> kSchedulerKeys;
extern const std::array<std::string_view, kWorkerKeyCount> kWorkerKeys;
extern const std::array<std::string_view, kPythonKeyCount> kPythonKeys;

// Every value once, as floating point, lined up with the key tables. Takes no lock.
struct MetricsSnapshot {
  std::array<double, kSchedulerKeyCount> scheduler{};
  std::array<double, kWorkerKeyCount> worker{};
  std::array<double, kPythonKeyCount> python{};
};
MetricsSnapshot read_metrics() noexcept;

// Stores 0 into every timer and counter above, and into the scheduler service's timing
// buckets, aggregate counters, progress figures and sender busy totals (timing_buckets.hpp).
void reset_metrics() noexcept;

}  // namespace velmor_core::metric_counters
